#pragma once
// Key encapsulation with liboqs's names and C shapes, for the one algorithm
// both programs use, "Kyber1024" (CRYSTALS-Kyber round 3, level 5). No type
// of the library underneath appears here.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { OQS_ERROR = -1, OQS_SUCCESS = 0 } OQS_STATUS;

#define OQS_KEM_alg_kyber_1024 "Kyber1024"

typedef struct OQS_KEM {
    const char* method_name;
    size_t length_public_key;
    size_t length_secret_key;
    size_t length_ciphertext;
    size_t length_shared_secret;
} OQS_KEM;

// An object for "Kyber1024"; NULL for any other name or when memory runs out.
OQS_KEM* OQS_KEM_new(const char* method_name);
OQS_STATUS OQS_KEM_keypair(const OQS_KEM* kem, uint8_t* public_key, uint8_t* secret_key);
OQS_STATUS OQS_KEM_encaps(const OQS_KEM* kem, uint8_t* ciphertext, uint8_t* shared_secret, const uint8_t* public_key);
OQS_STATUS OQS_KEM_decaps(const OQS_KEM* kem, uint8_t* shared_secret, const uint8_t* ciphertext,
                          const uint8_t* secret_key);
void OQS_KEM_free(OQS_KEM* kem);

// Replaces the operating system as the source of random bytes (NULL restores
// it). Known-answer tests use this to drive the KEM from a fixed generator.
void OQS_randombytes_custom_algorithm(void (*algorithm_ptr)(uint8_t* random_array, size_t bytes_to_read));

#ifdef __cplusplus
}
#endif
