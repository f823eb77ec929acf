#pragma once
// The Kyber1024 KEM object for C++ callers: freed on every path out.

#include <memory>

#include "oqs/oqs.h"

struct KemFree {
    void operator()(OQS_KEM* kem) const { OQS_KEM_free(kem); }
};
using KemHandle = std::unique_ptr<OQS_KEM, KemFree>;

// Empty when the KEM cannot be made.
inline KemHandle new_kyber_kem() { return KemHandle(OQS_KEM_new(OQS_KEM_alg_kyber_1024)); }
