// Placeholder until the KEM layer is written: every call fails.
#include "oqs.h"

extern "C" {
OQS_KEM* OQS_KEM_new(const char*) { return nullptr; }
OQS_STATUS OQS_KEM_keypair(const OQS_KEM*, uint8_t*, uint8_t*) { return OQS_ERROR; }
OQS_STATUS OQS_KEM_encaps(const OQS_KEM*, uint8_t*, uint8_t*, const uint8_t*) { return OQS_ERROR; }
OQS_STATUS OQS_KEM_decaps(const OQS_KEM*, uint8_t*, const uint8_t*, const uint8_t*) { return OQS_ERROR; }
void OQS_KEM_free(OQS_KEM*) {}
void OQS_randombytes_custom_algorithm(void (*)(uint8_t*, size_t)) {}
}
