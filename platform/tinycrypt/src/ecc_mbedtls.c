/* micro-ECC on P-256 over mbedTLS's elliptic-curve and big-number code.
 *
 * Every call builds its mbedTLS objects on the stack, works, and frees them, so the calls
 * keep no state beyond the curve's parameters and the random callback; mbedTLS allocates its
 * numbers from the firmware heap. Secret scalars are wiped by mbedtls_mpi_free. */
#include <string.h>

#include "mbedtls/bignum.h"
#include "mbedtls/ecdh.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/ecp.h"
#include "tinycrypt/constants.h"
#include "tinycrypt/ecc.h"
#include "tinycrypt/ecc_dh.h"
#include "tinycrypt/ecc_dsa.h"

/* Carries keys, hashes and signatures between byte strings and mbedTLS numbers for P-256. A
   typical call loads the group, reads its inputs, computes and writes its output as a chain on
   `ret`: a step runs only while `ret` is still 0, and the frees at the end run either way. The
   curve's fields are filled by the first uECC_secp256r1 call, so callers get their curve there
   before reading them; the key, ECDH and ECDSA calls load a group of their own instead. Random
   bytes reach mbedTLS through mbedtls_rng, which turns the callback's result into mbedTLS's
   convention. */
static uECC_RNG_Function g_rng_function = 0;
static struct uECC_Curve_t g_curve_secp256r1;
/* Set only after every parameter has been converted, so a failed load is tried again on the next
   uECC_secp256r1 call. */
static int g_curve_ready = 0;

/* Tries at drawing a private key below the order before giving up (each fails with
 * probability below 2^-32). */
#define MAKE_KEY_TRIES 64

void uECC_set_rng(uECC_RNG_Function rng_function) {
    g_rng_function = rng_function;
}

uECC_RNG_Function uECC_get_rng(void) {
    return g_rng_function;
}

/* mbedTLS's random callback over ours: 0 on success. */
static int mbedtls_rng(void* context, unsigned char* output, size_t length) {
    (void)context;
    /* The two conventions are opposite: the callback's 32 or 1 (success) becomes 0 here, and its 0
       (failure) becomes an mbedTLS error. */
    if(g_rng_function == 0 || g_rng_function(output, (unsigned int)length) == 0) {
        return MBEDTLS_ERR_ECP_RANDOM_FAILED;
    }
    return 0;
}

/* Point arithmetic needs no secret randomness; mbedTLS blinds from its own generator when
 * none is given. */
static int (*blinding_rng(void))(void*, unsigned char*, size_t) {
    /* Null rather than mbedtls_rng when no callback is set, since mbedtls_rng would then fail
       every draw, and public keys and ECDH would fail with it. */
    return g_rng_function != 0 ? mbedtls_rng : 0;
}

void uECC_vli_nativeToBytes(uint8_t* bytes, int num_bytes, const uECC_word_t* native) {
    for(int i = 0; i < num_bytes; i++) {
        /* i counts from the least significant byte. For 32 bytes, i = 5 takes bits 8 to 15 of word
           1 and puts them in bytes[26]. */
        bytes[num_bytes - 1 - i] = (uint8_t)(native[i / uECC_WORD_SIZE] >> (8 * (i % uECC_WORD_SIZE)));
    }
}

void uECC_vli_bytesToNative(uECC_word_t* native, const uint8_t* bytes, int num_bytes) {
    /* The loop only ORs bytes in, so the words must start at 0. The count rounds up: 30 bytes
       clear 8 words, which leaves the top half of the last word 0. */
    uECC_vli_clear(native, (wordcount_t)((num_bytes + uECC_WORD_SIZE - 1) / uECC_WORD_SIZE));
    for(int i = 0; i < num_bytes; i++) {
        /* The cast comes before the shift: a byte of 0x80 or more shifted by 24 as a plain int
           would overflow the sign bit. */
        native[i / uECC_WORD_SIZE] |= (uECC_word_t)bytes[num_bytes - 1 - i] << (8 * (i % uECC_WORD_SIZE));
    }
}

/* Goes through big-endian bytes, so the result doesn't depend on mbedTLS's limb size. Small
   numbers are padded with zeros; one too big for num_words gives an error and leaves `native`
   untouched. num_words is at most NUM_ECC_WORDS, the size of the buffer. */
static int mpi_to_native(uECC_word_t* native, const mbedtls_mpi* x, wordcount_t num_words) {
    uint8_t bytes[NUM_ECC_BYTES];
    int ret = mbedtls_mpi_write_binary(x, bytes, (size_t)num_words * uECC_WORD_SIZE);
    if(ret == 0) uECC_vli_bytesToNative(native, bytes, num_words * uECC_WORD_SIZE);
    memset(bytes, 0, sizeof(bytes));
    return ret;
}

/* The init comes first so that the group can be freed even when the load fails; callers free it
   whatever this returns. */
static int load_group(mbedtls_ecp_group* grp) {
    mbedtls_ecp_group_init(grp);
    return mbedtls_ecp_group_load(grp, MBEDTLS_ECP_DP_SECP256R1);
}

/* Returns the address of the same static curve each time, so the pointer stays valid for the life
   of the program. */
uECC_Curve uECC_secp256r1(void) {
    if(!g_curve_ready) {
        mbedtls_ecp_group grp;
        if(load_group(&grp) == 0) {
            struct uECC_Curve_t* c = &g_curve_secp256r1;
            c->num_words = NUM_ECC_WORDS;
            c->num_bytes = NUM_ECC_BYTES;
            c->num_n_bits = (bitcount_t)grp.nbits;
            /* The generator is stored in two halves, X in G[0] to G[7] and Y in G[8] to G[15]. */
            if(mpi_to_native(c->p, &grp.P, NUM_ECC_WORDS) == 0 && mpi_to_native(c->n, &grp.N, NUM_ECC_WORDS) == 0 &&
               mpi_to_native(c->G, &grp.G.X, NUM_ECC_WORDS) == 0 &&
               mpi_to_native(c->G + NUM_ECC_WORDS, &grp.G.Y, NUM_ECC_WORDS) == 0 &&
               mpi_to_native(c->b, &grp.B, NUM_ECC_WORDS) == 0) {
                g_curve_ready = 1;
            }
        }
        mbedtls_ecp_group_free(&grp);
    }
    return &g_curve_secp256r1;
}

int uECC_curve_private_key_size(uECC_Curve curve) {
    return curve->num_bytes;
}

int uECC_curve_public_key_size(uECC_Curve curve) {
    return 2 * curve->num_bytes;
}

/* A public key (X || Y) as an mbedTLS point; checked to be on the curve. */
static int read_public_key(const mbedtls_ecp_group* grp, mbedtls_ecp_point* q, const uint8_t* public_key) {
    uint8_t encoded[1 + 2 * NUM_ECC_BYTES];
    /* 0x04 marks an uncompressed point, the form mbedTLS parses; our keys come without it. */
    encoded[0] = 0x04;
    memcpy(encoded + 1, public_key, 2 * NUM_ECC_BYTES);
    int ret = mbedtls_ecp_point_read_binary(grp, q, encoded, sizeof(encoded));
    /* Reading only parses the coordinates; this call tests that they are in range and satisfy the
       curve equation. */
    if(ret == 0) ret = mbedtls_ecp_check_pubkey(grp, q);
    return ret;
}

/* Each coordinate is padded to 32 bytes, so Y starts at offset 32 even when X has leading zeros.
   The point must be normalised (Z = 1), as mbedtls_ecp_mul leaves it. */
static int write_public_key(const mbedtls_ecp_point* q, uint8_t* public_key) {
    int ret = mbedtls_mpi_write_binary(&q->X, public_key, NUM_ECC_BYTES);
    if(ret == 0) ret = mbedtls_mpi_write_binary(&q->Y, public_key + NUM_ECC_BYTES, NUM_ECC_BYTES);
    return ret;
}

int uECC_valid_public_key(const uint8_t* public_key, uECC_Curve curve) {
    (void)curve;
    mbedtls_ecp_group grp;
    mbedtls_ecp_point q;
    mbedtls_ecp_point_init(&q);
    int ret = load_group(&grp);
    if(ret == 0) ret = read_public_key(&grp, &q, public_key);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&grp);
    /* 0 means valid here, unlike the calls that return TC_CRYPTO_SUCCESS (1). A failure to load
       the group also counts as -1. */
    return ret == 0 ? 0 : -1;
}

int uECC_compute_public_key(const uint8_t* private_key, uint8_t* public_key, uECC_Curve curve) {
    (void)curve;
    mbedtls_ecp_group grp;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&q);
    int ret = load_group(&grp);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&d, private_key, NUM_ECC_BYTES);
    /* Refuses 0 and scalars from the order upwards before the multiplication, so `public_key` is
       not written for them. */
    if(ret == 0) ret = mbedtls_ecp_check_privkey(&grp, &d);
    if(ret == 0) ret = mbedtls_ecp_mul(&grp, &q, &d, &grp.G, blinding_rng(), 0);
    if(ret == 0) ret = write_public_key(&q, public_key);
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&grp);
    return ret == 0 ? TC_CRYPTO_SUCCESS : TC_CRYPTO_FAIL;
}

int uECC_make_key(uint8_t* p_public_key, uint8_t* p_private_key, uECC_Curve curve) {
    if(g_rng_function == 0) return TC_CRYPTO_FAIL;
    mbedtls_ecp_group grp;
    mbedtls_mpi d;
    mbedtls_mpi_init(&d);
    int result = TC_CRYPTO_FAIL;
    if(load_group(&grp) == 0) {
        /* A candidate outside the range is drawn again rather than reduced mod the order, which
           would make some keys likelier than others. */
        for(int attempt = 0; attempt < MAKE_KEY_TRIES; attempt++) {
            uint8_t candidate[NUM_ECC_BYTES];
            /* A failing callback ends the loop at once; only an unusable candidate earns another
               try. */
            if(g_rng_function(candidate, sizeof(candidate)) == 0) break;
            int ok = mbedtls_mpi_read_binary(&d, candidate, sizeof(candidate)) == 0 &&
                     mbedtls_ecp_check_privkey(&grp, &d) == 0;
            if(ok && uECC_compute_public_key(candidate, p_public_key, curve) == TC_CRYPTO_SUCCESS) {
                /* The private key is handed out only once its public key has been computed. */
                memcpy(p_private_key, candidate, sizeof(candidate));
                result = TC_CRYPTO_SUCCESS;
            }
            memset(candidate, 0, sizeof(candidate));
            if(result == TC_CRYPTO_SUCCESS) break;
        }
    }
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&grp);
    return result;
}

int uECC_shared_secret(const uint8_t* p_public_key, const uint8_t* p_private_key, uint8_t* p_secret,
                       uECC_Curve curve) {
    (void)curve;
    mbedtls_ecp_group grp;
    mbedtls_mpi d, z;
    mbedtls_ecp_point q;
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&z);
    mbedtls_ecp_point_init(&q);
    int ret = load_group(&grp);
    /* The peer's point is checked before the private scalar multiplies it: products with points
       off the curve can reveal that scalar. */
    if(ret == 0) ret = read_public_key(&grp, &q, p_public_key);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&d, p_private_key, NUM_ECC_BYTES);
    if(ret == 0) ret = mbedtls_ecdh_compute_shared(&grp, &z, &q, &d, blinding_rng(), 0);
    /* The secret is the bare X coordinate, not hashed, and always 32 bytes, with leading zeros
       kept. */
    if(ret == 0) ret = mbedtls_mpi_write_binary(&z, p_secret, NUM_ECC_BYTES);
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&z);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&grp);
    return ret == 0 ? TC_CRYPTO_SUCCESS : TC_CRYPTO_FAIL;
}

int uECC_sign(const uint8_t* p_private_key, const uint8_t* p_message_hash, unsigned p_hash_size, uint8_t* p_signature,
              uECC_Curve curve) {
    (void)curve;
    if(g_rng_function == 0) return TC_CRYPTO_FAIL;
    mbedtls_ecp_group grp;
    mbedtls_mpi d, r, s;
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    /* Keeps the leftmost bytes: a 48-byte hash counts as its first 32, a 20-byte one stays whole.
       uECC_verify must cut the same way, or longer hashes would not verify. */
    unsigned hash_size = p_hash_size > NUM_ECC_BYTES ? NUM_ECC_BYTES : p_hash_size;
    int ret = load_group(&grp);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&d, p_private_key, NUM_ECC_BYTES);
    if(ret == 0) ret = mbedtls_ecp_check_privkey(&grp, &d);
    /* The nonce must not repeat: two hashes signed with the same one give the private key away, so
       the callback's quality matters here. */
    if(ret == 0) ret = mbedtls_ecdsa_sign(&grp, &r, &s, &d, p_message_hash, hash_size, mbedtls_rng, 0);
    if(ret == 0) ret = mbedtls_mpi_write_binary(&r, p_signature, NUM_ECC_BYTES);
    if(ret == 0) ret = mbedtls_mpi_write_binary(&s, p_signature + NUM_ECC_BYTES, NUM_ECC_BYTES);
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&grp);
    return ret == 0 ? TC_CRYPTO_SUCCESS : TC_CRYPTO_FAIL;
}

int uECC_verify(const uint8_t* p_public_key, const uint8_t* p_message_hash, unsigned p_hash_size,
                const uint8_t* p_signature, uECC_Curve curve) {
    (void)curve;
    mbedtls_ecp_group grp;
    mbedtls_ecp_point q;
    mbedtls_mpi r, s;
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    unsigned hash_size = p_hash_size > NUM_ECC_BYTES ? NUM_ECC_BYTES : p_hash_size;
    int ret = load_group(&grp);
    if(ret == 0) ret = read_public_key(&grp, &q, p_public_key);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&r, p_signature, NUM_ECC_BYTES);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&s, p_signature + NUM_ECC_BYTES, NUM_ECC_BYTES);
    /* mbedTLS also refuses r or s outside [1, n). No random callback is needed to verify. */
    if(ret == 0) ret = mbedtls_ecdsa_verify(&grp, p_message_hash, hash_size, &q, &r, &s);
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&grp);
    /* A bad key, a wrong signature and an mbedTLS failure such as lack of memory all give the same
       TC_CRYPTO_FAIL. */
    return ret == 0 ? TC_CRYPTO_SUCCESS : TC_CRYPTO_FAIL;
}
