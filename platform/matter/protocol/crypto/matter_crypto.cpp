/* Matter's crypto on mbedTLS: PBKDF2 verifier, SPAKE2+ (P-256, SHA-256, HKDF, HMAC), HKDF,
 * AES-128-CCM. */
#include "matter_crypto.h"

#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "mbedtls/ccm.h"
#include "mbedtls/ecp.h"
#include "mbedtls/hkdf.h"
#include "mbedtls/md.h"
#include "mbedtls/pkcs5.h"
#include "mbedtls/sha256.h"

// Wraps mbedTLS for Matter's hashes, key derivation, message encryption and the SPAKE2+ password
// exchange. An exchange lives in one MatterSpake2p and runs in a fixed order: begin as prover or
// verifier, compute the own share, compute the keys from the peer's share, check the peer's
// confirmation, read the shared key. Its state field enforces that order, and its running SHA-256
// transcript collects what both sides must agree on. Misuse by the caller stops at kelo_check,
// while bad input from outside comes back as a status.
#define TAG "MatterCrypto"

namespace {

/* SPAKE2+ group elements M and N of P-256 (compressed), as the Matter standard fixes them. */
const uint8_t kM[33] = {0x02, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d,
                        0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3,
                        0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f};
const uint8_t kN[33] = {0x03, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d,
                        0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01,
                        0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49};

// Points to mbedTLS's own constant description, so nobody frees it.
const mbedtls_md_info_t* sha256_info() {
    return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
}

// mbedTLS errors are negative, so the sign is flipped for printing: -0x4F80 appears as "-0x4f80".
// The result is always the internal error; a failure that the peer's input can cause needs its own
// status and should not pass through here.
MatterCryptoStatus failed(const char* call, int ret) {
    KELO_LOG_E(TAG, "%s failed: -0x%04x", call, (unsigned)-ret);
    return MatterCryptoStatusErrorInternal;
}

/* Decompresses a compressed P-256 point (mbedTLS 2.28 reads only uncompressed ones):
 * y = sqrt(x^3 - 3x + b) mod p, with p = 3 mod 4 so the root is a power. */
int read_compressed(const mbedtls_ecp_group* grp, mbedtls_ecp_point* pt, const uint8_t in[33]) {
    mbedtls_mpi x, y, t, e;
    mbedtls_mpi_init(&x);
    mbedtls_mpi_init(&y);
    mbedtls_mpi_init(&t);
    mbedtls_mpi_init(&e);
    // Byte 0 holds the parity of y, and the 32 bytes after it hold x.
    int ret = mbedtls_mpi_read_binary(&x, in + 1, 32);
    if(ret == 0) ret = mbedtls_mpi_mul_mpi(&t, &x, &x);            /* x^2 */
    if(ret == 0) ret = mbedtls_mpi_sub_int(&t, &t, 3);             /* x^2 - 3 */
    if(ret == 0) ret = mbedtls_mpi_mul_mpi(&t, &t, &x);            /* x^3 - 3x */
    if(ret == 0) ret = mbedtls_mpi_add_mpi(&t, &t, &grp->B);       /* + b */
    // The product has grown to about three times the size of p; the reduction brings it into 0 to
    // p-1, also if the subtraction of 3 made it negative.
    if(ret == 0) ret = mbedtls_mpi_mod_mpi(&t, &t, &grp->P);
    // With p = 3 mod 4, p + 1 divides by 4 and t^((p+1)/4) is a square root of t if one exists. In
    // small numbers: p = 7 gives exponent 2, t = 2 gives y = 4, and 4*4 = 16 = 2 mod 7.
    if(ret == 0) ret = mbedtls_mpi_add_int(&e, &grp->P, 1);        /* (p + 1) / 4 */
    if(ret == 0) ret = mbedtls_mpi_shift_r(&e, 2);
    if(ret == 0) ret = mbedtls_mpi_exp_mod(&y, &t, &e, &grp->P, nullptr);
    // The other root is p - y. As p is odd, one root is even and the other odd, so the low bit of
    // the prefix picks one: 0x02 the even, 0x03 the odd. With p = 7 the pair is 4 and 3.
    if(ret == 0 && (uint8_t)mbedtls_mpi_get_bit(&y, 0) != (in[0] & 1)) {
        ret = mbedtls_mpi_sub_mpi(&y, &grp->P, &y);
    }
    if(ret == 0) ret = mbedtls_mpi_copy(&pt->X, &x);
    if(ret == 0) ret = mbedtls_mpi_copy(&pt->Y, &y);
    if(ret == 0) ret = mbedtls_mpi_lset(&pt->Z, 1);
    // If t has no square root, the power above still yields a number; this test of the curve
    // equation is what turns it into an error.
    if(ret == 0) ret = mbedtls_ecp_check_pubkey(grp, pt);
    mbedtls_mpi_free(&x);
    mbedtls_mpi_free(&y);
    mbedtls_mpi_free(&t);
    mbedtls_mpi_free(&e);
    return ret;
}

/* Deterministic random for the blinding of scalar multiplications whose scalar is given (the
 * blinding changes nothing in the result). */
int counter_rng(void* context, unsigned char* out, size_t len) {
    uint32_t* state = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *state = *state * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat quickly; the lowest
        // one simply alternates.
        out[i] = (unsigned char)(*state >> 24);
    }
    return 0;
}

}  // namespace

// The steps of an exchange, in order. A step moves the state forward when it succeeds; an invalid
// L in the verifier's begin puts it back to Empty.
enum class Spake2pState : uint8_t { Empty, Begun, ShareComputed, KeysComputed, Confirmed };

// One side of one exchange. It holds secrets (w0, w1, the scalar, the derived keys), so it must
// end in matter_spake2p_free, which wipes it. An object serves a single exchange, since no step
// leads back from a computed share.
struct MatterSpake2p {
    bool prover;
    Spake2pState state;
    mbedtls_ecp_group grp;
    mbedtls_mpi w0;
    mbedtls_mpi w1;      /* prover only */
    mbedtls_mpi scalar;  /* x or y */
    mbedtls_ecp_point L; /* verifier only */
    mbedtls_ecp_point M;
    mbedtls_ecp_point N;
    // Both shares are kept in encoded form because the transcript and the confirmation HMACs run
    // over exactly these bytes.
    uint8_t own_share[MATTER_P256_POINT_SIZE];
    uint8_t peer_share[MATTER_P256_POINT_SIZE];
    mbedtls_sha256_context tt; /* the transcript, as it grows */
    uint8_t tt_hash[MATTER_SHA256_SIZE]; /* Ka || Ke */
    // The prover confirms with kca and the verifier with kcb. Both sides derive both keys, one to
    // send with and one to check with.
    uint8_t kca[16];
    uint8_t kcb[16];
};

namespace {

/* A transcript entry: its length as 8 bytes little-endian, then its bytes. */
void tt_add(MatterSpake2p* s, const uint8_t* data, size_t len) {
    uint8_t l[8];
    uint64_t v = len;
    for(int i = 0; i < 8; i++) {
        l[i] = (uint8_t)v;
        v >>= 8;
    }
    mbedtls_sha256_update_ret(&s->tt, l, 8);
    if(len) mbedtls_sha256_update_ret(&s->tt, data, len);
}

void tt_add_point(MatterSpake2p* s, const mbedtls_ecp_point* p) {
    uint8_t buf[MATTER_P256_POINT_SIZE];
    size_t olen = 0;
    int ret = mbedtls_ecp_point_write_binary(&s->grp, p, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, buf,
                                             sizeof buf);
    // The point at infinity encodes as a single byte, so the length test also stops that case.
    kelo_check(ret == 0 && olen == sizeof buf, "SPAKE2+: point not writable");
    tt_add(s, buf, olen);
}

// Shared start of both roles. It loads the curve, M, N and w0 and hashes the first transcript
// entries: context, prover identity, verifier identity, M, N. matter_spake2p_compute_keys adds the
// rest. Both sides must pass the same context and identities in the same order, or their keys
// differ.
MatterCryptoStatus begin(MatterSpake2p* s, bool prover, const uint8_t* context, size_t context_len,
                         const uint8_t* id_p, size_t id_p_len, const uint8_t* id_v,
                         size_t id_v_len, const uint8_t* w0) {
    kelo_check(s != nullptr && s->state == Spake2pState::Empty, "SPAKE2+: already begun");
    kelo_check(context != nullptr || context_len == 0);
    kelo_check((id_p != nullptr || id_p_len == 0) && (id_v != nullptr || id_v_len == 0));
    s->prover = prover;
    int ret = mbedtls_ecp_group_load(&s->grp, MBEDTLS_ECP_DP_SECP256R1);
    if(ret) return failed("mbedtls_ecp_group_load", ret);
    ret = read_compressed(&s->grp, &s->M, kM);
    if(ret == 0) ret = read_compressed(&s->grp, &s->N, kN);
    if(ret) return failed("SPAKE2+ M and N", ret);
    ret = mbedtls_mpi_read_binary(&s->w0, w0, MATTER_P256_SCALAR_SIZE);
    if(ret) return failed("mbedtls_mpi_read_binary", ret);
    // w0 must be below the group order n: matter_spake2p_compute_keys forms n - w0 and needs a
    // positive number.
    if(mbedtls_mpi_cmp_mpi(&s->w0, &s->grp.N) >= 0) return MatterCryptoStatusErrorParameter;
    mbedtls_sha256_starts_ret(&s->tt, 0);
    tt_add(s, context, context_len);
    tt_add(s, id_p, id_p_len);
    tt_add(s, id_v, id_v_len);
    tt_add_point(s, &s->M);
    tt_add_point(s, &s->N);
    // Set last, so a begin that failed leaves the state Empty and may be called again; the
    // transcript is then started anew.
    s->state = Spake2pState::Begun;
    return MatterCryptoStatusOk;
}

}  // namespace

extern "C" {

// Writing through a volatile pointer keeps the compiler from dropping the stores when the memory
// is not read again.
void matter_secure_zero(void* p, size_t len) {
    volatile uint8_t* v = (volatile uint8_t*)p;
    while(len--) *v++ = 0;
}

// Collects the differences of all bytes without an early exit, so the time does not tell where the
// first difference lies. Length 0 counts as equal.
bool matter_equal_ct(const uint8_t* a, const uint8_t* b, size_t len) {
    uint8_t diff = 0;
    for(size_t i = 0; i < len; i++) diff |= a[i] ^ b[i];
    return diff == 0;
}

// Null data is accepted with length 0. A failure inside mbedTLS ends in kelo_check, as the
// function has no status to return.
void matter_sha256(const uint8_t* data, size_t len, uint8_t out[MATTER_SHA256_SIZE]) {
    kelo_check(data != nullptr || len == 0);
    kelo_check(mbedtls_sha256_ret(data, len, out, 0) == 0);
}

void matter_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len,
                        uint8_t out[MATTER_SHA256_SIZE]) {
    kelo_check((key != nullptr || key_len == 0) && (data != nullptr || len == 0));
    kelo_check(mbedtls_md_hmac(sha256_info(), key, key_len, data, len, out) == 0);
}

MatterCryptoStatus matter_hkdf_sha256(const uint8_t* salt, size_t salt_len, const uint8_t* ikm,
                                      size_t ikm_len, const uint8_t* info, size_t info_len,
                                      uint8_t* out, size_t out_len) {
    kelo_check(out != nullptr && (ikm != nullptr || ikm_len == 0));
    // HKDF with SHA-256 yields at most 255 blocks of 32 bytes, which is 8160 bytes.
    if(out_len == 0 || out_len > 255 * MATTER_SHA256_SIZE) return MatterCryptoStatusErrorParameter;
    int ret = mbedtls_hkdf(sha256_info(), salt, salt_len, ikm, ikm_len, info, info_len, out, out_len);
    return ret ? failed("mbedtls_hkdf", ret) : MatterCryptoStatusOk;
}

// Stretches the passcode with PBKDF2 into 80 bytes and reduces each 40-byte half modulo the group
// order, the first to w0 and the second to w1. Salt lengths and iteration counts outside the
// limits are refused before any work is done.
MatterCryptoStatus matter_spake2p_w0w1(uint32_t passcode, const uint8_t* salt, size_t salt_len,
                                       uint32_t iterations, uint8_t w0[MATTER_P256_SCALAR_SIZE],
                                       uint8_t w1[MATTER_P256_SCALAR_SIZE]) {
    kelo_check(salt != nullptr && w0 != nullptr && w1 != nullptr);
    if(salt_len < MATTER_PBKDF2_MIN_SALT || salt_len > MATTER_PBKDF2_MAX_SALT ||
       iterations < MATTER_PBKDF2_MIN_ITERATIONS || iterations > MATTER_PBKDF2_MAX_ITERATIONS) {
        return MatterCryptoStatusErrorParameter;
    }
    // The passcode goes in as four bytes, least significant first: 20202021 is 0x01344225 and
    // becomes 25 42 34 01. Another byte order would give a verifier that no peer matches.
    const uint8_t pin[4] = {(uint8_t)passcode, (uint8_t)(passcode >> 8), (uint8_t)(passcode >> 16),
                            (uint8_t)(passcode >> 24)};
    uint8_t ws[80];
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    // The last argument 1 asks for the HMAC buffers, which PBKDF2 needs.
    int ret = mbedtls_md_setup(&md, sha256_info(), 1);
    if(ret == 0) {
        ret = mbedtls_pkcs5_pbkdf2_hmac(&md, pin, sizeof pin, salt, salt_len, iterations, sizeof ws, ws);
    }
    mbedtls_md_free(&md);
    MatterCryptoStatus status = MatterCryptoStatusOk;
    if(ret) status = failed("mbedtls_pkcs5_pbkdf2_hmac", ret);

    mbedtls_ecp_group grp;
    mbedtls_mpi a, r;
    // Initialised even if PBKDF2 failed, so that the frees below are valid on both paths.
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&a);
    mbedtls_mpi_init(&r);
    if(status == MatterCryptoStatusOk) {
        ret = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
        for(int half = 0; half < 2 && ret == 0; half++) {
            // 40 bytes are 64 bits more than the order has, which makes the bias of the reduction
            // negligible. Half 0 reads bytes 0 to 39, half 1 bytes 40 to 79.
            ret = mbedtls_mpi_read_binary(&a, ws + 40 * half, 40);
            if(ret == 0) ret = mbedtls_mpi_mod_mpi(&r, &a, &grp.N);
            if(ret == 0) ret = mbedtls_mpi_write_binary(&r, half ? w1 : w0, MATTER_P256_SCALAR_SIZE);
        }
        if(ret) status = failed("SPAKE2+ w0/w1 reduction", ret);
    }
    mbedtls_mpi_free(&a);
    mbedtls_mpi_free(&r);
    mbedtls_ecp_group_free(&grp);
    // These bytes are enough to compute w0 and w1, so they are wiped on success and on failure.
    matter_secure_zero(ws, sizeof ws);
    return status;
}

// Builds what the verifier side stores: w0 in the first 32 bytes, then L = w1*G as a 65-byte
// point. w1 itself is not part of the result; it cannot feasibly be computed back from L.
MatterCryptoStatus matter_spake2p_verifier(uint32_t passcode, const uint8_t* salt,
                                           size_t salt_len, uint32_t iterations,
                                           uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE]) {
    kelo_check(verifier != nullptr);
    uint8_t w1[MATTER_P256_SCALAR_SIZE];
    // w0 is written straight into the head of `verifier`, so a later failure leaves that part
    // filled; use the buffer only after an Ok status.
    MatterCryptoStatus status = matter_spake2p_w0w1(passcode, salt, salt_len, iterations, verifier, w1);
    if(status != MatterCryptoStatusOk) {
        matter_secure_zero(w1, sizeof w1);
        return status;
    }
    mbedtls_ecp_group grp;
    mbedtls_mpi m;
    mbedtls_ecp_point L;
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&m);
    mbedtls_ecp_point_init(&L);
    uint32_t seed = 0x51A7u;
    size_t olen = 0;
    int ret = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&m, w1, sizeof w1);
    // The multiplier is secret, so the product is blinded. The fixed seed does not affect L.
    if(ret == 0) ret = mbedtls_ecp_mul(&grp, &L, &m, &grp.G, counter_rng, &seed);
    if(ret == 0) {
        ret = mbedtls_ecp_point_write_binary(&grp, &L, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen,
                                             verifier + MATTER_P256_SCALAR_SIZE, MATTER_P256_POINT_SIZE);
    }
    if(ret) status = failed("SPAKE2+ L", ret);
    mbedtls_mpi_free(&m);
    mbedtls_ecp_point_free(&L);
    mbedtls_ecp_group_free(&grp);
    matter_secure_zero(w1, sizeof w1);
    return status;
}

// Initialises each mbedTLS member at once, so matter_spake2p_free works from whatever step the
// exchange has reached. The caller owns the object.
MatterSpake2p* matter_spake2p_alloc(void) {
    MatterSpake2p* s = new MatterSpake2p{};
    s->state = Spake2pState::Empty;
    mbedtls_ecp_group_init(&s->grp);
    mbedtls_mpi_init(&s->w0);
    mbedtls_mpi_init(&s->w1);
    mbedtls_mpi_init(&s->scalar);
    mbedtls_ecp_point_init(&s->L);
    mbedtls_ecp_point_init(&s->M);
    mbedtls_ecp_point_init(&s->N);
    mbedtls_sha256_init(&s->tt);
    return s;
}

// Accepts null. The members are freed before the wipe, because the wipe also clears the pointers
// to their memory.
void matter_spake2p_free(MatterSpake2p* s) {
    if(!s) return;
    /* mbedTLS zeroes the limbs of the numbers it frees. */
    mbedtls_ecp_group_free(&s->grp);
    mbedtls_mpi_free(&s->w0);
    mbedtls_mpi_free(&s->w1);
    mbedtls_mpi_free(&s->scalar);
    mbedtls_ecp_point_free(&s->L);
    mbedtls_ecp_point_free(&s->M);
    mbedtls_ecp_point_free(&s->N);
    mbedtls_sha256_free(&s->tt);
    matter_secure_zero(s, sizeof *s);
    delete s;
}

// `verifier` has the layout that matter_spake2p_verifier writes, so begin reads w0 from its first
// 32 bytes.
MatterCryptoStatus matter_spake2p_begin_verifier(MatterSpake2p* s, const uint8_t* context,
                                                 size_t context_len, const uint8_t* id_prover,
                                                 size_t id_prover_len, const uint8_t* id_verifier,
                                                 size_t id_verifier_len,
                                                 const uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE]) {
    kelo_check(verifier != nullptr);
    MatterCryptoStatus status = begin(s, false, context, context_len, id_prover, id_prover_len,
                                      id_verifier, id_verifier_len, verifier);
    if(status != MatterCryptoStatusOk) return status;
    int ret = mbedtls_ecp_point_read_binary(&s->grp, &s->L, verifier + MATTER_P256_SCALAR_SIZE,
                                            MATTER_P256_POINT_SIZE);
    // L must lie on the curve, because the secret scalar is multiplied with it later.
    if(ret == 0) ret = mbedtls_ecp_check_pubkey(&s->grp, &s->L);
    if(ret) {
        // begin has already moved the state to Begun; going back to Empty blocks a share without a
        // valid L and permits another begin.
        s->state = Spake2pState::Empty;
        return MatterCryptoStatusErrorInvalidPoint;
    }
    return MatterCryptoStatusOk;
}

// Takes w0 and w1 as matter_spake2p_w0w1 gives them, for the same salt and iteration count that
// the verifier was made with.
MatterCryptoStatus matter_spake2p_begin_prover(MatterSpake2p* s, const uint8_t* context,
                                               size_t context_len, const uint8_t* id_prover,
                                               size_t id_prover_len, const uint8_t* id_verifier,
                                               size_t id_verifier_len,
                                               const uint8_t w0[MATTER_P256_SCALAR_SIZE],
                                               const uint8_t w1[MATTER_P256_SCALAR_SIZE]) {
    kelo_check(w0 != nullptr && w1 != nullptr);
    MatterCryptoStatus status = begin(s, true, context, context_len, id_prover, id_prover_len,
                                      id_verifier, id_verifier_len, w0);
    if(status != MatterCryptoStatusOk) return status;
    int ret = mbedtls_mpi_read_binary(&s->w1, w1, MATTER_P256_SCALAR_SIZE);
    return ret ? failed("mbedtls_mpi_read_binary", ret) : MatterCryptoStatusOk;
}

// Computes the share from a given scalar, which must be secret and new for each real exchange;
// matter_spake2p_compute_share draws one. Until the share is done the state stays Begun.
MatterCryptoStatus matter_spake2p_compute_share_with_scalar(MatterSpake2p* s,
                                                            const uint8_t scalar[MATTER_P256_SCALAR_SIZE],
                                                            uint8_t share[MATTER_P256_POINT_SIZE]) {
    kelo_check(s != nullptr && s->state == Spake2pState::Begun, "SPAKE2+: share out of order");
    kelo_check(scalar != nullptr && share != nullptr);
    int ret = mbedtls_mpi_read_binary(&s->scalar, scalar, MATTER_P256_SCALAR_SIZE);
    if(ret) return failed("mbedtls_mpi_read_binary", ret);
    // The scalar must lie in 1 to n-1. Zero would make the share depend on w0 alone.
    if(mbedtls_mpi_cmp_int(&s->scalar, 0) == 0 || mbedtls_mpi_cmp_mpi(&s->scalar, &s->grp.N) >= 0) {
        return MatterCryptoStatusErrorParameter;
    }
    /* prover X = x·G + w0·M, verifier Y = y·G + w0·N; both products constant-time. */
    mbedtls_ecp_point a, b, r;
    mbedtls_mpi one;
    mbedtls_ecp_point_init(&a);
    mbedtls_ecp_point_init(&b);
    mbedtls_ecp_point_init(&r);
    mbedtls_mpi_init(&one);
    uint32_t seed = 0xB11Du;
    // The secret products use the blinded mbedtls_ecp_mul. mbedtls_ecp_muladd gives no such
    // protection, so it gets the factors 1 and 1 and merely adds the two finished points.
    ret = mbedtls_ecp_mul(&s->grp, &a, &s->scalar, &s->grp.G, counter_rng, &seed);
    if(ret == 0) ret = mbedtls_ecp_mul(&s->grp, &b, &s->w0, s->prover ? &s->M : &s->N, counter_rng, &seed);
    if(ret == 0) ret = mbedtls_mpi_lset(&one, 1);
    if(ret == 0) ret = mbedtls_ecp_muladd(&s->grp, &r, &one, &a, &one, &b);
    size_t olen = 0;
    if(ret == 0) {
        ret = mbedtls_ecp_point_write_binary(&s->grp, &r, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen,
                                             s->own_share, sizeof s->own_share);
    }
    mbedtls_ecp_point_free(&a);
    mbedtls_ecp_point_free(&b);
    mbedtls_ecp_point_free(&r);
    mbedtls_mpi_free(&one);
    if(ret) return failed("SPAKE2+ share", ret);
    // The caller's buffer is written after success, and the own copy stays for the transcript and
    // the confirmations.
    memcpy(share, s->own_share, sizeof s->own_share);
    s->state = Spake2pState::ShareComputed;
    return MatterCryptoStatusOk;
}

MatterCryptoStatus matter_spake2p_compute_share(MatterSpake2p* s, MatterRandomFn rng,
                                                void* rng_context,
                                                uint8_t share[MATTER_P256_POINT_SIZE]) {
    kelo_check(s != nullptr && rng != nullptr);
    kelo_check(s->state == Spake2pState::Begun, "SPAKE2+: share out of order");
    mbedtls_mpi k;
    mbedtls_mpi_init(&k);
    uint8_t scalar[MATTER_P256_SCALAR_SIZE];
    /* A uniform scalar in [1, n-1]. */
    int ret = mbedtls_ecp_gen_privkey(&s->grp, &k, rng, rng_context);
    if(ret == 0) ret = mbedtls_mpi_write_binary(&k, scalar, sizeof scalar);
    mbedtls_mpi_free(&k);
    MatterCryptoStatus status = ret ? failed("mbedtls_ecp_gen_privkey", ret)
                                    : matter_spake2p_compute_share_with_scalar(s, scalar, share);
    // Wiped whether or not the share succeeded; the number k is zeroed by its free.
    matter_secure_zero(scalar, sizeof scalar);
    return status;
}

// Derives the shared points Z and V, completes the transcript and derives the keys. Both sides
// reach the same points: removing the w0 term leaves x*G or y*G, so Z = x*y*G for both, and V is
// w1*(y*G) for the prover and y*L = y*(w1*G) for the verifier. With a different w0 or w1 the
// points differ and the confirmation fails.
MatterCryptoStatus matter_spake2p_compute_keys(MatterSpake2p* s, const uint8_t* peer_share,
                                               size_t peer_share_len) {
    kelo_check(s != nullptr && s->state == Spake2pState::ShareComputed, "SPAKE2+: keys out of order");
    kelo_check(peer_share != nullptr || peer_share_len == 0);
    // The length is tested first, so a null pointer with length 0 is not read. Byte 0x04 marks an
    // uncompressed point, the one form accepted.
    if(peer_share_len != MATTER_P256_POINT_SIZE || peer_share[0] != 0x04) {
        return MatterCryptoStatusErrorInvalidPoint;
    }
    mbedtls_ecp_point peer, t, z, v;
    mbedtls_mpi neg_w0, one;
    mbedtls_ecp_point_init(&peer);
    mbedtls_ecp_point_init(&t);
    mbedtls_ecp_point_init(&z);
    mbedtls_ecp_point_init(&v);
    mbedtls_mpi_init(&neg_w0);
    mbedtls_mpi_init(&one);
    MatterCryptoStatus status = MatterCryptoStatusOk;
    uint32_t seed = 0x2E75u;
    int ret = mbedtls_ecp_point_read_binary(&s->grp, &peer, peer_share, peer_share_len);
    // A point off the curve could leak the secret scalar through the multiplications below, so it
    // is refused before them.
    if(ret == 0) ret = mbedtls_ecp_check_pubkey(&s->grp, &peer);
    if(ret) {
        status = MatterCryptoStatusErrorInvalidPoint;
    } else {
        /* Take w0·(the peer's M or N) off the peer's share, then multiply by our scalar:
         *   verifier Z = y·(X − w0·M), V = y·L
         *   prover   Z = x·(Y − w0·N), V = w1·(Y − w0·N) */
        ret = mbedtls_mpi_sub_mpi(&neg_w0, &s->grp.N, &s->w0);
        if(ret == 0) ret = mbedtls_mpi_lset(&one, 1);
        if(ret == 0) {
            ret = mbedtls_ecp_muladd(&s->grp, &t, &one, &peer, &neg_w0, s->prover ? &s->N : &s->M);
        }
        // A peer share equal to w0*M (or w0*N) leaves the point at infinity, from which no secret
        // can come. It is reported as an invalid point, like the other bad shares.
        if(ret == 0 && mbedtls_ecp_is_zero(&t)) ret = MBEDTLS_ERR_ECP_INVALID_KEY;
        if(ret == 0) ret = mbedtls_ecp_mul(&s->grp, &z, &s->scalar, &t, counter_rng, &seed);
        if(ret == 0) {
            ret = s->prover ? mbedtls_ecp_mul(&s->grp, &v, &s->w1, &t, counter_rng, &seed)
                            : mbedtls_ecp_mul(&s->grp, &v, &s->scalar, &s->L, counter_rng, &seed);
        }
        // An invalid key here comes from the peer's share, so it gets the peer-input status and no
        // log line.
        if(ret == MBEDTLS_ERR_ECP_INVALID_KEY) {
            status = MatterCryptoStatusErrorInvalidPoint;
        } else if(ret) {
            status = failed("SPAKE2+ Z and V", ret);
        }
    }
    // A rejected share does not get this far: the transcript is untouched and the state stays
    // ShareComputed.
    if(status == MatterCryptoStatusOk) {
        memcpy(s->peer_share, peer_share, MATTER_P256_POINT_SIZE);
        // The transcript names X, the prover's share, before Y, the verifier's. Picking them by
        // role makes both sides hash the same order.
        const uint8_t* x = s->prover ? s->own_share : s->peer_share;
        const uint8_t* y = s->prover ? s->peer_share : s->own_share;
        tt_add(s, x, MATTER_P256_POINT_SIZE);
        tt_add(s, y, MATTER_P256_POINT_SIZE);
        tt_add_point(s, &z);
        tt_add_point(s, &v);
        uint8_t w0[MATTER_P256_SCALAR_SIZE];
        kelo_check(mbedtls_mpi_write_binary(&s->w0, w0, sizeof w0) == 0);
        // w0 is the last entry, so the hash depends on the password as well as on the points.
        tt_add(s, w0, sizeof w0);
        matter_secure_zero(w0, sizeof w0);
        // Finishing closes the transcript; nothing can be added after this.
        mbedtls_sha256_finish_ret(&s->tt, s->tt_hash);
        /* Ka (first half) gives the confirmation keys; Ke (second half) is the shared secret. */
        uint8_t kc[32];
        static const char kInfo[] = "ConfirmationKeys";
        // The info string goes in without its terminating zero: sizeof is 17, so 16 characters are
        // used. The 32 output bytes are split into kca and kcb.
        status = matter_hkdf_sha256(nullptr, 0, s->tt_hash, 16, (const uint8_t*)kInfo,
                                    sizeof kInfo - 1, kc, sizeof kc);
        memcpy(s->kca, kc, 16);
        memcpy(s->kcb, kc + 16, 16);
        matter_secure_zero(kc, sizeof kc);
        if(status == MatterCryptoStatusOk) s->state = Spake2pState::KeysComputed;
    }
    mbedtls_ecp_point_free(&peer);
    mbedtls_ecp_point_free(&t);
    mbedtls_ecp_point_free(&z);
    mbedtls_ecp_point_free(&v);
    mbedtls_mpi_free(&neg_w0);
    mbedtls_mpi_free(&one);
    return status;
}

// Works before and after the peer has been checked, so either side may send first. It reads the
// state without changing it.
void matter_spake2p_confirmation(const MatterSpake2p* s, uint8_t out[MATTER_SPAKE2P_CONFIRM_SIZE]) {
    kelo_check(s != nullptr && (s->state == Spake2pState::KeysComputed || s->state == Spake2pState::Confirmed),
               "SPAKE2+: confirmation out of order");
    /* cA = HMAC(KcA, Y) from the prover, cB = HMAC(KcB, X) from the verifier: each side
     * confirms the other's share. */
    if(s->prover) {
        matter_hmac_sha256(s->kca, 16, s->peer_share, MATTER_P256_POINT_SIZE, out);
    } else {
        matter_hmac_sha256(s->kcb, 16, s->peer_share, MATTER_P256_POINT_SIZE, out);
    }
}

// Recomputes what the peer must have sent: the other role's key over our own share, the mirror of
// matter_spake2p_confirmation. A wrong value leaves the state at KeysComputed, which keeps the
// shared key locked.
MatterCryptoStatus matter_spake2p_check_peer_confirmation(MatterSpake2p* s, const uint8_t* peer,
                                                          size_t peer_len) {
    kelo_check(s != nullptr && s->state == Spake2pState::KeysComputed, "SPAKE2+: check out of order");
    kelo_check(peer != nullptr || peer_len == 0);
    if(peer_len != MATTER_SPAKE2P_CONFIRM_SIZE) return MatterCryptoStatusErrorConfirmation;
    uint8_t expected[MATTER_SPAKE2P_CONFIRM_SIZE];
    if(s->prover) {
        matter_hmac_sha256(s->kcb, 16, s->own_share, MATTER_P256_POINT_SIZE, expected);
    } else {
        matter_hmac_sha256(s->kca, 16, s->own_share, MATTER_P256_POINT_SIZE, expected);
    }
    // Compared without an early exit, so the timing does not show how many leading bytes were
    // right.
    const bool same = matter_equal_ct(expected, peer, sizeof expected);
    matter_secure_zero(expected, sizeof expected);
    if(!same) return MatterCryptoStatusErrorConfirmation;
    s->state = Spake2pState::Confirmed;
    return MatterCryptoStatusOk;
}

// Ke is bytes 16 to 31 of the transcript hash. Requiring Confirmed means that a key is not handed
// out while the peer may have used another passcode.
void matter_spake2p_shared_key(const MatterSpake2p* s, uint8_t ke[MATTER_SPAKE2P_KEY_SIZE]) {
    kelo_check(s != nullptr && s->state == Spake2pState::Confirmed,
               "SPAKE2+: shared key before the peer confirmed");
    memcpy(ke, s->tt_hash + 16, 16);
}

// Gives the full hash, Ka and Ke together, so the result is as secret as the shared key and is
// available before the peer is confirmed.
void matter_spake2p_transcript_hash(const MatterSpake2p* s, uint8_t out[MATTER_SHA256_SIZE]) {
    kelo_check(s != nullptr && (s->state == Spake2pState::KeysComputed || s->state == Spake2pState::Confirmed),
               "SPAKE2+: transcript not complete");
    memcpy(out, s->tt_hash, MATTER_SHA256_SIZE);
}

// Fills 1 + 4 + 8 = 13 bytes: flags, counter, source node id, the numbers least significant byte
// first. Counter 0x12345678 gives 78 56 34 12 in bytes 1 to 4. CCM breaks down if a nonce repeats
// under one key, so the counter must not repeat for the same key, flags and node.
void matter_message_nonce(uint8_t security_flags, uint32_t counter, uint64_t source_node_id,
                          uint8_t nonce[MATTER_CCM_NONCE_SIZE]) {
    kelo_check(nonce != nullptr);
    nonce[0] = security_flags;
    for(int i = 0; i < 4; i++) nonce[1 + i] = (uint8_t)(counter >> (8 * i));
    for(int i = 0; i < 8; i++) nonce[5 + i] = (uint8_t)(source_node_id >> (8 * i));
}

// Writes `len` bytes of ciphertext to `out` and the tag to its own buffer. `aad` is authenticated
// but not encrypted, so the receiver must pass identical bytes. With length 0 both data pointers
// may be null and the tag covers `aad` alone.
MatterCryptoStatus matter_aes_ccm_encrypt(const uint8_t key[MATTER_AES_KEY_SIZE],
                                          const uint8_t nonce[MATTER_CCM_NONCE_SIZE],
                                          const uint8_t* aad, size_t aad_len, const uint8_t* in,
                                          size_t len, uint8_t* out,
                                          uint8_t tag[MATTER_CCM_TAG_SIZE]) {
    kelo_check(key != nullptr && nonce != nullptr && tag != nullptr);
    kelo_check((aad != nullptr || aad_len == 0) && ((in != nullptr && out != nullptr) || len == 0));
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    // mbedTLS takes the key length in bits: 128 for the 16-byte key.
    int ret = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key, 128);
    if(ret == 0) {
        ret = mbedtls_ccm_encrypt_and_tag(&ccm, len, nonce, MATTER_CCM_NONCE_SIZE, aad, aad_len, in,
                                          out, tag, MATTER_CCM_TAG_SIZE);
    }
    mbedtls_ccm_free(&ccm);
    return ret ? failed("mbedtls_ccm_encrypt_and_tag", ret) : MatterCryptoStatusOk;
}

// Checks the tag over `aad` and the data while decrypting. `out` holds plaintext only if the
// status is Ok; mbedTLS clears it when the tag does not match.
MatterCryptoStatus matter_aes_ccm_decrypt(const uint8_t key[MATTER_AES_KEY_SIZE],
                                          const uint8_t nonce[MATTER_CCM_NONCE_SIZE],
                                          const uint8_t* aad, size_t aad_len, const uint8_t* in,
                                          size_t len, uint8_t* out,
                                          const uint8_t tag[MATTER_CCM_TAG_SIZE]) {
    kelo_check(key != nullptr && nonce != nullptr && tag != nullptr);
    kelo_check((aad != nullptr || aad_len == 0) && ((in != nullptr && out != nullptr) || len == 0));
    mbedtls_ccm_context ccm;
    mbedtls_ccm_init(&ccm);
    int ret = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key, 128);
    if(ret == 0) {
        ret = mbedtls_ccm_auth_decrypt(&ccm, len, nonce, MATTER_CCM_NONCE_SIZE, aad, aad_len, in,
                                       out, tag, MATTER_CCM_TAG_SIZE);
    }
    mbedtls_ccm_free(&ccm);
    /* A failed tag is what a forged or damaged datagram gives: no log line per datagram. */
    if(ret == MBEDTLS_ERR_CCM_AUTH_FAILED) return MatterCryptoStatusErrorAuthentication;
    return ret ? failed("mbedtls_ccm_auth_decrypt", ret) : MatterCryptoStatusOk;
}

MatterCryptoStatus matter_session_keys_derive(const uint8_t* secret, size_t secret_len,
                                              const uint8_t* salt, size_t salt_len,
                                              const char* info, MatterSessionKeys* keys) {
    kelo_check(secret != nullptr && info != nullptr && keys != nullptr);
    // The derived bytes are written over the structure as one block, so it must have no padding.
    // The order of its members decides which key gets bytes 0 to 15, 16 to 31 and 32 to 47;
    // reordering them would break agreement with the peer.
    static_assert(sizeof(MatterSessionKeys) == 48, "three 16-byte keys");
    // `secret` is the HKDF input key and `info` goes in without its terminating zero. Both sides
    // need the same salt and info to get the same keys.
    return matter_hkdf_sha256(salt, salt_len, secret, secret_len, (const uint8_t*)info,
                              strlen(info), (uint8_t*)keys, sizeof *keys);
}

}  // extern "C"
