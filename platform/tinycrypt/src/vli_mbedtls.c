/* The big-number helpers and the point arithmetic SPAKE2+ needs, over mbedTLS. */
#include <string.h>

#include "mbedtls/bignum.h"
#include "mbedtls/ecp.h"
#include "tinycrypt/constants.h"
#include "tinycrypt/ecc.h"

/* Computes on native words by turning them into mbedTLS numbers and back. The modular helpers load
   their operands, compute at full width, reduce and store; the point calls also check each input
   against the curve on loading, and report the point at infinity as 0 with the result words
   cleared. Inputs are read before the result is written, so a modular or point call may be given
   the same array as input and result. mpi_load and mpi_store are the crossing between the two
   number forms, and their buffers set the largest sizes allowed. */
void uECC_vli_clear(uECC_word_t* vli, wordcount_t num_words) {
    for(wordcount_t i = 0; i < num_words; i++) vli[i] = 0;
}

uECC_word_t uECC_vli_isZero(const uECC_word_t* vli, wordcount_t num_words) {
    uECC_word_t bits = 0;
    /* Reads every word instead of stopping at the first non-zero one, so the time doesn't depend
       on the value. */
    for(wordcount_t i = 0; i < num_words; i++) bits |= vli[i];
    return bits == 0;
}

void uECC_vli_set(uECC_word_t* dest, const uECC_word_t* src, wordcount_t num_words) {
    for(wordcount_t i = 0; i < num_words; i++) dest[i] = src[i];
}

int8_t uECC_vli_cmp_unsafe(const uECC_word_t* left, const uECC_word_t* right, wordcount_t num_words) {
    /* Starts at the most significant word, since the first difference from there decides. The
       index is signed, so the loop can end below 0. The early return makes the time depend on the
       values, unlike in uECC_vli_equal. */
    for(wordcount_t i = (wordcount_t)(num_words - 1); i >= 0; i--) {
        if(left[i] > right[i]) return 1;
        if(left[i] < right[i]) return -1;
    }
    return 0;
}

uECC_word_t uECC_vli_equal(const uECC_word_t* left, const uECC_word_t* right, wordcount_t num_words) {
    uECC_word_t diff = 0;
    /* XOR leaves a bit set wherever the two differ, and OR collects them. The result is 1 for
       equal numbers, where uECC_vli_cmp_unsafe gives 0. */
    for(wordcount_t i = 0; i < num_words; i++) diff |= left[i] ^ right[i];
    return diff == 0;
}

static void mpi_load(mbedtls_mpi* x, const uECC_word_t* native, wordcount_t num_words) {
    /* 64 bytes hold 16 words, the double-width product that uECC_vli_mmod passes; the other
       callers load 8 words or fewer. */
    uint8_t bytes[2 * NUM_ECC_BYTES];
    uECC_vli_nativeToBytes(bytes, num_words * uECC_WORD_SIZE, native);
    mbedtls_mpi_read_binary(x, bytes, (size_t)num_words * uECC_WORD_SIZE);
    memset(bytes, 0, sizeof(bytes));
}

/* `x` must be non-negative and fit in num_words words, at most 8. Callers store only remainders,
   inverses mod `mod` and affine coordinates, which do. */
static void mpi_store(uECC_word_t* native, const mbedtls_mpi* x, wordcount_t num_words) {
    uint8_t bytes[NUM_ECC_BYTES];
    mbedtls_mpi_write_binary(x, bytes, (size_t)num_words * uECC_WORD_SIZE);
    uECC_vli_bytesToNative(native, bytes, num_words * uECC_WORD_SIZE);
    memset(bytes, 0, sizeof(bytes));
}

/* The shape shared by mbedTLS's add, subtract and multiply, so that mod_op can take each of them;
   a null mpi_op means reduction alone. */
typedef int (*mpi_op)(mbedtls_mpi* x, const mbedtls_mpi* a, const mbedtls_mpi* b);

/* result = op(left, right) mod mod. */
static void mod_op(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right, const uECC_word_t* mod,
                   wordcount_t num_words, wordcount_t left_words, mpi_op op) {
    mbedtls_mpi a, b, m, x;
    mbedtls_mpi_init(&a);
    mbedtls_mpi_init(&b);
    mbedtls_mpi_init(&m);
    mbedtls_mpi_init(&x);
    mpi_load(&a, left, left_words);
    /* `right` is null only for uECC_vli_mmod, which has one operand and a null `op`. */
    if(right != 0) mpi_load(&b, right, num_words);
    mpi_load(&m, mod, num_words);
    if(op != 0) {
        op(&x, &a, &b);
    } else {
        mbedtls_mpi_copy(&x, &a);
    }
    /* The one place where results come into range. With mod 7: 5 + 4 = 9 gives 2, 2 - 5 = -3 gives
       4, and 5 * 4 = 20 gives 6. */
    mbedtls_mpi_mod_mpi(&x, &x, &m);
    mpi_store(result, &x, num_words);
    mbedtls_mpi_free(&x);
    mbedtls_mpi_free(&m);
    mbedtls_mpi_free(&b);
    mbedtls_mpi_free(&a);
}

void uECC_vli_modAdd(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right, const uECC_word_t* mod,
                     wordcount_t num_words) {
    /* mbedTLS numbers grow as needed, so a carry out of the top word is still there for the
       reduction. */
    mod_op(result, left, right, mod, num_words, num_words, mbedtls_mpi_add_mpi);
}

void uECC_vli_modSub(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right, const uECC_word_t* mod,
                     wordcount_t num_words) {
    /* mbedtls_mpi_mod_mpi gives a non-negative remainder, so a negative difference wraps. */
    mod_op(result, left, right, mod, num_words, num_words, mbedtls_mpi_sub_mpi);
}

void uECC_vli_modMult(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right,
                      const uECC_word_t* mod, wordcount_t num_words) {
    mod_op(result, left, right, mod, num_words, num_words, mbedtls_mpi_mul_mpi);
}

void uECC_vli_mmod(uECC_word_t* result, uECC_word_t* product, const uECC_word_t* mod, wordcount_t num_words) {
    /* Only the left operand is double width: for 8-word moduli 16 words are read from `product`,
       which stays unchanged. */
    mod_op(result, product, 0, mod, num_words, (wordcount_t)(2 * num_words), 0);
}

/* Has its own sequence instead of mod_op because a failed inversion must turn into 0. For example,
   the inverse of 3 mod 7 is 5, as 15 = 2 * 7 + 1. */
void uECC_vli_modInv(uECC_word_t* result, const uECC_word_t* input, const uECC_word_t* mod, wordcount_t num_words) {
    mbedtls_mpi a, m, x;
    mbedtls_mpi_init(&a);
    mbedtls_mpi_init(&m);
    mbedtls_mpi_init(&x);
    mpi_load(&a, input, num_words);
    mpi_load(&m, mod, num_words);
    /* No inverse (input 0): the result is 0, as micro-ECC gives. */
    if(mbedtls_mpi_inv_mod(&x, &a, &m) != 0) mbedtls_mpi_lset(&x, 0);
    mpi_store(result, &x, num_words);
    mbedtls_mpi_free(&x);
    mbedtls_mpi_free(&m);
    mbedtls_mpi_free(&a);
}

/* ---- points ---- */

static int point_load(const mbedtls_ecp_group* grp, mbedtls_ecp_point* p, const uECC_word_t* native) {
    mpi_load(&p->X, native, NUM_ECC_WORDS);
    mpi_load(&p->Y, native + NUM_ECC_WORDS, NUM_ECC_WORDS);
    /* Z = 1 marks X and Y as affine coordinates. After the init Z is 0, which means infinity, and
       the check below would refuse the point. */
    mbedtls_mpi_lset(&p->Z, 1);
    /* The all-zero words that point_store leaves for infinity fail here, as (0, 0) is not on
       P-256. A cleared result passed on to another point call therefore gives 0 again. */
    return mbedtls_ecp_check_pubkey(grp, p);
}

/* 1 with the point stored, 0 for the point at infinity. */
static int point_store(uECC_word_t* native, const mbedtls_ecp_point* p) {
    /* X and Y can be stored directly only because the mbedTLS calls used here return normalised
       points. The cast drops const for a function that takes a plain pointer. */
    if(mbedtls_ecp_is_zero((mbedtls_ecp_point*)p)) {
        uECC_vli_clear(native, 2 * NUM_ECC_WORDS);
        return 0;
    }
    mpi_store(native, &p->X, NUM_ECC_WORDS);
    mpi_store(native + NUM_ECC_WORDS, &p->Y, NUM_ECC_WORDS);
    return 1;
}

int uECC_valid_point(const uECC_word_t* point, uECC_Curve curve) {
    (void)curve;
    mbedtls_ecp_group grp;
    mbedtls_ecp_point p;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&p);
    int ok = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 && point_load(&grp, &p, point) == 0;
    mbedtls_ecp_point_free(&p);
    mbedtls_ecp_group_free(&grp);
    return ok ? 1 : 0;
}

int uECC_point_mult(uECC_word_t* result, const uECC_word_t* point, const uECC_word_t* scalar, uECC_Curve curve) {
    (void)curve;
    mbedtls_ecp_group grp;
    mbedtls_ecp_point p, r;
    mbedtls_mpi k;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&p);
    mbedtls_ecp_point_init(&r);
    mbedtls_mpi_init(&k);
    int ok = 0;
    if(mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 && point_load(&grp, &p, point) == 0) {
        /* mbedTLS takes only scalars in [1, n): reduce, and 0 gives the point at infinity. */
        mpi_load(&k, scalar, NUM_ECC_WORDS);
        /* Every valid point of P-256 has order n, so the reduction doesn't change the product: n +
           1 becomes 1 and gives the point itself. */
        mbedtls_mpi_mod_mpi(&k, &k, &grp.N);
        if(mbedtls_mpi_cmp_int(&k, 0) != 0 && mbedtls_ecp_mul(&grp, &r, &k, &p, 0, 0) == 0) {
            ok = point_store(result, &r);
        }
    }
    /* Covers the exits that never reach point_store, so that a failed call leaves no old point in
       `result`. */
    if(!ok) uECC_vli_clear(result, 2 * NUM_ECC_WORDS);
    mbedtls_mpi_free(&k);
    mbedtls_ecp_point_free(&r);
    mbedtls_ecp_point_free(&p);
    mbedtls_ecp_group_free(&grp);
    return ok;
}

int uECC_point_add(uECC_word_t* result, const uECC_word_t* left, const uECC_word_t* right, uECC_Curve curve) {
    (void)curve;
    mbedtls_ecp_group grp;
    mbedtls_ecp_point p, q, r;
    mbedtls_mpi one;
    mbedtls_ecp_group_init(&grp);
    mbedtls_ecp_point_init(&p);
    mbedtls_ecp_point_init(&q);
    mbedtls_ecp_point_init(&r);
    mbedtls_mpi_init(&one);
    int ok = 0;
    /* The sum is computed as 1 * left + 1 * right. Equal inputs give the doubled point; opposite
       ones give infinity, and so 0. */
    if(mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) == 0 && point_load(&grp, &p, left) == 0 &&
       point_load(&grp, &q, right) == 0 && mbedtls_mpi_lset(&one, 1) == 0 &&
       mbedtls_ecp_muladd(&grp, &r, &one, &p, &one, &q) == 0) {
        ok = point_store(result, &r);
    }
    if(!ok) uECC_vli_clear(result, 2 * NUM_ECC_WORDS);
    mbedtls_mpi_free(&one);
    mbedtls_ecp_point_free(&r);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_point_free(&p);
    mbedtls_ecp_group_free(&grp);
    return ok;
}

int uECC_point_negate(uECC_word_t* result, const uECC_word_t* point, uECC_Curve curve) {
    if(!uECC_valid_point(point, curve)) {
        uECC_vli_clear(result, 2 * NUM_ECC_WORDS);
        return 0;
    }
    uECC_word_t zero[NUM_ECC_WORDS] = {0};
    uECC_vli_set(result, point, NUM_ECC_WORDS);
    /* The negative of (X, Y) is (X, p - Y): with p = 23, Y = 5 would become 18. This reads the
       curve's own p, so `curve` must come from uECC_secp256r1. */
    uECC_vli_modSub(result + NUM_ECC_WORDS, zero, point + NUM_ECC_WORDS, curve->p, NUM_ECC_WORDS);
    return 1;
}
