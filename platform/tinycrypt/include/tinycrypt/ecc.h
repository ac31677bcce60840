/* micro-ECC as TinyCrypt gives it, on P-256 only, computed by mbedTLS.
 *
 * Keys and signatures are big-endian byte strings: a private key is 32 bytes, a public key 64
 * (X then Y, no leading 0x04), a signature 64 (r then s). Big numbers for the curve arithmetic
 * are arrays of NUM_ECC_WORDS 32-bit words, least significant word first ("native"); a point
 * is X then Y, 2 * NUM_ECC_WORDS words. The random callback (uECC_set_rng) supplies every
 * random number; without one, key generation and signing fail. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t uECC_word_t;
typedef int8_t wordcount_t;
typedef int16_t bitcount_t;

#define uECC_WORD_SIZE 4
#define NUM_ECC_WORDS 8
#define NUM_ECC_BYTES (uECC_WORD_SIZE * NUM_ECC_WORDS)
#define NUM_ECC_DIGITS NUM_ECC_WORDS

/* The curve's parameters, native words. */
struct uECC_Curve_t {
    wordcount_t num_words;
    wordcount_t num_bytes;
    bitcount_t num_n_bits;
    uECC_word_t p[NUM_ECC_WORDS];
    uECC_word_t n[NUM_ECC_WORDS];
    uECC_word_t G[NUM_ECC_WORDS * 2];
    uECC_word_t b[NUM_ECC_WORDS];
};
typedef const struct uECC_Curve_t* uECC_Curve;

uECC_Curve uECC_secp256r1(void);

/* Fills `dest` with `size` random bytes; returns non-zero on success (1, or the byte count),
 * 0 on failure. */
typedef int (*uECC_RNG_Function)(uint8_t* dest, unsigned int size);
void uECC_set_rng(uECC_RNG_Function rng_function);
uECC_RNG_Function uECC_get_rng(void);

int uECC_curve_private_key_size(uECC_Curve curve);
int uECC_curve_public_key_size(uECC_Curve curve);

/* 0 when the public key is a point of the curve (not the point at infinity), -1 otherwise. */
int uECC_valid_public_key(const uint8_t* public_key, uECC_Curve curve);
/* 1 and the public key of `private_key`; 0 for a scalar that is 0 or not below the order. */
int uECC_compute_public_key(const uint8_t* private_key, uint8_t* public_key, uECC_Curve curve);

/* Big-number helpers on native words (num_words <= NUM_ECC_WORDS). */
void uECC_vli_nativeToBytes(uint8_t* bytes, int num_bytes, const uECC_word_t* native);
void uECC_vli_bytesToNative(uECC_word_t* native, const uint8_t* bytes, int num_bytes);
void uECC_vli_clear(uECC_word_t* vli, wordcount_t num_words);
uECC_word_t uECC_vli_isZero(const uECC_word_t* vli, wordcount_t num_words);
void uECC_vli_set(uECC_word_t* dest, const uECC_word_t* src, wordcount_t num_words);
/* -1, 0 or 1 as left is below, equal to or above right. */
int8_t uECC_vli_cmp_unsafe(const uECC_word_t* left, const uECC_word_t* right, wordcount_t num_words);
uECC_word_t uECC_vli_equal(const uECC_word_t* left, const uECC_word_t* right, wordcount_t num_words);
/* result = (left + right) mod mod, (left - right) mod mod, (left * right) mod mod, input^-1 mod
 * mod; inputs below mod. */
void uECC_vli_modAdd(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right,
                     const uECC_word_t* mod, wordcount_t num_words);
void uECC_vli_modSub(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right,
                     const uECC_word_t* mod, wordcount_t num_words);
void uECC_vli_modMult(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right,
                      const uECC_word_t* mod, wordcount_t num_words);
void uECC_vli_modInv(uECC_word_t* result, const uECC_word_t* input, const uECC_word_t* mod,
                     wordcount_t num_words);
/* result = product mod mod, `product` of 2 * num_words words. */
void uECC_vli_mmod(uECC_word_t* result, uECC_word_t* product, const uECC_word_t* mod, wordcount_t num_words);

/* Point arithmetic (SPAKE2+). Each returns 1 with a finite result point, 0 when the result is
 * the point at infinity or an input is not a point of the curve. */
int uECC_valid_point(const uECC_word_t* point, uECC_Curve curve);
/* result = scalar * point (any scalar; reduced mod the order). */
int uECC_point_mult(uECC_word_t* result, const uECC_word_t* point, const uECC_word_t* scalar, uECC_Curve curve);
/* result = left + right. */
int uECC_point_add(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right, uECC_Curve curve);
/* result = -point. */
int uECC_point_negate(uECC_word_t* result, const uECC_word_t* point, uECC_Curve curve);

#ifdef __cplusplus
}
#endif
