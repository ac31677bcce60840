/* Matter crypto against published vectors (SPAKE2+ shares of the P-256 test vectors, the
 * well-known commissioning verifier, HKDF), a whole SPAKE2+ exchange with every way it can
 * fail, and AES-CCM's integrity check. Runs on the firmware heap, which ends where it began. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "matter_crypto.h"
#include "tlv/testing/matter_tlv_testing.h"

/* mbedTLS's entropy source, which the board supplies; these tests take no random bytes
 * from it. */
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    // A constant fill keeps runs repeatable. Setting the output length to the full request and
    // returning 0 tells mbedTLS that the whole request was met.
    memset(out, 0x5A, len);
    *olen = len;
    return 0;
}

namespace {

using matter_testing::Bytes;
using matter_testing::hex;

// Gathers six bits per character in an accumulator and emits a byte whenever eight are waiting.
// For "uW" the values 46 and 22 give 46 * 64 + 22 = 2966 with 12 bits held; shifting right by the
// 4 left over yields 185, or 0xB9. Input must hold only alphabet characters and padding, because a
// failed find would set every bit of the accumulator.
Bytes base64(const std::string& text) {
    static const std::string abc =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for(char c : text) {
        // Padding ends the data. Bits still held at that point are filler and are dropped: the 130
        // characters of a 97-byte value carry 780 bits, 4 more than needed.
        if(c == '=') break;
        acc = acc << 6 | (uint32_t)abc.find(c);
        bits += 6;
        if(bits >= 8) {
            bits -= 8;
            // The accumulator is never masked: the cast keeps the low eight bits, and older bits
            // fall off the top of the unsigned value as it shifts.
            out.push_back((uint8_t)(acc >> bits));
        }
    }
    return out;
}

// A xorshift generator whose 32-bit state lives in the caller's variable, so one seed gives the
// same scalars on each run. The state must not start at zero, since xorshift would then stay at
// zero.
int test_rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s ^= *s << 13;
        *s ^= *s >> 17;
        *s ^= *s << 5;
        // Each byte takes one full step of the state and keeps its low eight bits. From seed 7 the
        // state becomes 0x1CE0E7, so the first byte is 0xE7.
        out[i] = (unsigned char)*s;
    }
    return 0;
}

/* The P-256 SPAKE2+ test vectors published with the protocol. */
const char* const kW0 = "bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3";
const char* const kW1 = "7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba";
// The verifier's counterpart of w1: an uncompressed point of 65 bytes, 0x04 followed by two
// 32-byte coordinates.
const char* const kL =
    "04eb7c9db3d9a9eb1f8adab81b5794c1f13ae3e225efbe91ea487425854c7fc00f00bfedcbd09b2400142d40a14f2064"
    "ef31dfaa903b91d1faea7093d835966efd";
// The prover's secret scalar. Fixing it, like the verifier's scalar below, makes the shares
// reproducible, which a random scalar would not allow.
const char* const kX = "d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539";
const char* const kShareP =
    "04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de127727f418b5966afadfdd95a6e4"
    "591d171056b333dab97a79c7193e341727";
const char* const kY = "717a72348a182085109c8d3917d6c43d59b224dc6a7fc4f0483232fa6516d8b3";
const char* const kShareV =
    "04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb5cc1ca7494db39e82ff2f50665255d"
    "76173e09986ab46742c798a9a68437b048";

// Feeds the published scalars to both roles and compares the resulting shares with the published
// ones. It then crosses the shares over, so that each side derives its keys from the other's
// share.
TEST(MatterCrypto, Spake2pSharesMatchThePublishedVectors) {
    kelo_test::run_firmware([] {
        const Bytes w0 = hex(kW0), w1 = hex(kW1), x = hex(kX), y = hex(kY);
        // Builds the stored form the verifier expects, the 32 bytes of w0 followed by the 65 bytes
        // of L, 97 in total.
        Bytes verifier = w0;
        const Bytes l = hex(kL);
        verifier.insert(verifier.end(), l.begin(), l.end());
        // Using sizeof counts the terminating zero too, so the context is 13 bytes long. That does
        // no harm here, because both sides get the same bytes and the transcript hash is compared
        // only between them, not with a published value.
        const uint8_t context[] = "test context";

        MatterSpake2p* p = matter_spake2p_alloc();
        MatterSpake2p* v = matter_spake2p_alloc();
        ASSERT_EQ(matter_spake2p_begin_prover(p, context, sizeof context, (const uint8_t*)"client", 6,
                                              (const uint8_t*)"server", 6, w0.data(), w1.data()),
                  MatterCryptoStatusOk);
        // The identities go in the same order as for the prover, prover first. Both are part of
        // the transcript, so swapping them on one side would make the hashes differ.
        ASSERT_EQ(matter_spake2p_begin_verifier(v, context, sizeof context, (const uint8_t*)"client", 6,
                                                (const uint8_t*)"server", 6, verifier.data()),
                  MatterCryptoStatusOk);
        uint8_t share_p[65], share_v[65];
        ASSERT_EQ(matter_spake2p_compute_share_with_scalar(p, x.data(), share_p), MatterCryptoStatusOk);
        ASSERT_EQ(matter_spake2p_compute_share_with_scalar(v, y.data(), share_v), MatterCryptoStatusOk);
        EXPECT_EQ(Bytes(share_p, share_p + 65), hex(kShareP));
        EXPECT_EQ(Bytes(share_v, share_v + 65), hex(kShareV));

        /* Both sides reach the same transcript, so Z and V agree. */
        ASSERT_EQ(matter_spake2p_compute_keys(p, share_v, 65), MatterCryptoStatusOk);
        ASSERT_EQ(matter_spake2p_compute_keys(v, share_p, 65), MatterCryptoStatusOk);
        uint8_t tp[32], tv[32];
        matter_spake2p_transcript_hash(p, tp);
        matter_spake2p_transcript_hash(v, tv);
        EXPECT_EQ(Bytes(tp, tp + 32), Bytes(tv, tv + 32));
        matter_spake2p_free(p);
        matter_spake2p_free(v);
    });
}

TEST(MatterCrypto, VerifierFromThePasscode) {
    kelo_test::run_firmware([] {
        /* The verifier every Matter test device publishes: passcode 20202021, salt
         * "SPAKE2P Key Salt", 1000 iterations. */
        const Bytes expected = base64(
            "uWFwqugDNGiEck/po7KHwwMwwqZgN10XuyBajPGuyzUEV/iree4lOrao5GuwnlQ65CJzbeUB49s31EH+NEkg0JVI5MGCQGMMT/"
            "SRPFNRODm3wH/MBiehuFc6FJ/NH6Rmzw==");
        // Checks the decoded length first, so a slip in the base64 text shows up as such and not
        // as a wrong verifier.
        ASSERT_EQ(expected.size(), 97u);
        const uint8_t salt[] = "SPAKE2P Key Salt";
        uint8_t verifier[97];
        // The salt length is given as 16 to leave out the string's terminating zero, which would
        // otherwise change the derived verifier.
        ASSERT_EQ(matter_spake2p_verifier(20202021, salt, 16, 1000, verifier), MatterCryptoStatusOk);
        EXPECT_EQ(Bytes(verifier, verifier + 97), expected);

        struct Bad {
            size_t salt_len;
            uint32_t iterations;
        };
        // Each row breaks one limit by one and keeps the other value valid: salts of 15 and 33
        // bytes around the range 16 to 32, and 999 and 100001 iterations around 1000 to 100000.
        const Bad bad[] = {{15, 1000}, {33, 1000}, {16, 999}, {16, 100001}};
        // Longer than the largest length tried, so even the 33-byte row describes memory that
        // exists.
        const uint8_t long_salt[40] = {};
        for(const Bad& b : bad) {
            EXPECT_EQ(matter_spake2p_verifier(20202021, long_salt, b.salt_len, b.iterations, verifier),
                      MatterCryptoStatusErrorParameter);
        }
    });
}

TEST(MatterCrypto, HkdfMatchesThePublishedVector) {
    kelo_test::run_firmware([] {
        const Bytes ikm(22, 0x0b);
        const Bytes salt = hex("000102030405060708090a0b0c");
        const Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
        // 42 bytes is more than one SHA-256 output, so the expansion needs a second block, of
        // which only 10 bytes are used.
        uint8_t okm[42];
        ASSERT_EQ(matter_hkdf_sha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(),
                                     info.size(), okm, sizeof okm),
                  MatterCryptoStatusOk);
        EXPECT_EQ(Bytes(okm, okm + 42),
                  hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
        // An empty salt and empty info are allowed, so the zero output length is what gets refused
        // here.
        EXPECT_EQ(matter_hkdf_sha256(nullptr, 0, ikm.data(), ikm.size(), nullptr, 0, okm, 0),
                  MatterCryptoStatusErrorParameter);
    });
}

/* A whole exchange between our prover and verifier with the Matter parameters (empty
 * identities), and each way a peer can spoil it. */
TEST(MatterCrypto, Spake2pExchangeAndItsFailures) {
    // The faults enter at different stages: WrongPasscode when the prover's secrets are derived,
    // BadPoint and NotOnCurve when the verifier takes the share, and the last two when the prover
    // checks the confirmation.
    enum Fault { None, WrongPasscode, BadPoint, NotOnCurve, BadConfirmation, ShortConfirmation };
    struct Case {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {{"agreement", None},
                          {"wrong passcode", WrongPasscode},
                          {"share of the wrong length", BadPoint},
                          {"share off the curve", NotOnCurve},
                          {"tampered confirmation", BadConfirmation},
                          {"short confirmation", ShortConfirmation}};
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelo_test::run_firmware([&] {
            const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            uint8_t verifier[97], w0[32], w1[32];
            ASSERT_EQ(matter_spake2p_verifier(34567890, salt, sizeof salt, 1000, verifier), MatterCryptoStatusOk);
            // The verifier is always made from 34567890. A prover with a passcode one higher still
            // produces a valid share, so the mismatch surfaces only at the confirmation.
            ASSERT_EQ(matter_spake2p_w0w1(c.fault == WrongPasscode ? 34567891 : 34567890, salt, sizeof salt,
                                          1000, w0, w1),
                      MatterCryptoStatusOk);
            uint8_t context[32];
            matter_sha256((const uint8_t*)"exchange", 8, context);
            // Both sides draw from this one state. The second share continues where the first
            // stopped, so the two scalars come from different stretches of the sequence.
            uint32_t seed = 7;
            MatterSpake2p* p = matter_spake2p_alloc();
            MatterSpake2p* v = matter_spake2p_alloc();
            ASSERT_EQ(matter_spake2p_begin_prover(p, context, 32, nullptr, 0, nullptr, 0, w0, w1),
                      MatterCryptoStatusOk);
            ASSERT_EQ(matter_spake2p_begin_verifier(v, context, 32, nullptr, 0, nullptr, 0, verifier),
                      MatterCryptoStatusOk);
            uint8_t x[65], y[65];
            ASSERT_EQ(matter_spake2p_compute_share(p, test_rng, &seed, x), MatterCryptoStatusOk);
            ASSERT_EQ(matter_spake2p_compute_share(v, test_rng, &seed, y), MatterCryptoStatusOk);
            if(c.fault == BadPoint) {
                // The share itself is untouched; only the stated length is one byte short of 65,
                // and that alone must be refused.
                EXPECT_EQ(matter_spake2p_compute_keys(v, x, 64), MatterCryptoStatusErrorInvalidPoint);
            } else if(c.fault == NotOnCurve) {
                // Byte 0 is the 0x04 marker, 1 to 32 are x and 33 to 64 are y, so index 40 alters
                // y alone. A given x has at most two matching y values, and the changed one is
                // neither.
                x[40] ^= 1;
                EXPECT_EQ(matter_spake2p_compute_keys(v, x, 65), MatterCryptoStatusErrorInvalidPoint);
            } else {
                ASSERT_EQ(matter_spake2p_compute_keys(v, x, 65), MatterCryptoStatusOk);
                uint8_t cb[32], ca[32];
                // Must follow compute_keys on this side, because the confirmation is made from the
                // keys derived there.
                matter_spake2p_confirmation(v, cb);
                ASSERT_EQ(matter_spake2p_compute_keys(p, y, 65), MatterCryptoStatusOk);
                // Flips one bit after the verifier has produced its value, as if it had been
                // changed on the way to the prover.
                if(c.fault == BadConfirmation) cb[5] ^= 0x40;
                // The short case passes a correct value but states 31 bytes, so a matching prefix
                // must not be enough. The status is kept because the expected result depends on
                // the fault.
                const MatterCryptoStatus prover_check =
                    matter_spake2p_check_peer_confirmation(p, cb, c.fault == ShortConfirmation ? 31 : 32);
                if(c.fault == None) {
                    ASSERT_EQ(prover_check, MatterCryptoStatusOk);
                    matter_spake2p_confirmation(p, ca);
                    // The verifier has to check cA before its shared key may be read, just as the
                    // prover checked cB first.
                    ASSERT_EQ(matter_spake2p_check_peer_confirmation(v, ca, 32), MatterCryptoStatusOk);
                    uint8_t kp[16], kv[16];
                    matter_spake2p_shared_key(p, kp);
                    matter_spake2p_shared_key(v, kv);
                    EXPECT_EQ(Bytes(kp, kp + 16), Bytes(kv, kv + 16));
                } else {
                    EXPECT_EQ(prover_check, MatterCryptoStatusErrorConfirmation);
                    /* The verifier refuses the prover's confirmation of a wrong passcode too. */
                    if(c.fault == WrongPasscode) {
                        uint8_t ca2[32];
                        ASSERT_EQ(matter_spake2p_check_peer_confirmation(v, ca2, 32),
                                  MatterCryptoStatusErrorConfirmation);
                    }
                }
            }
            // The refused cases come through here as well, so both states are released whichever
            // fault was played.
            matter_spake2p_free(p);
            matter_spake2p_free(v);
        });
    }
}

// Stops right after begin_verifier, with no keys computed and no confirmation checked, so asking
// for the shared key is misuse and has to end in a crash with the expected message. The message is
// matched as a regular expression, hence the escaped brackets and plus sign.
TEST(MatterCryptoDeathTest, SharedKeyBeforeConfirmationIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          const uint8_t salt[16] = {};
                          uint8_t verifier[97];
                          matter_spake2p_verifier(1, salt, 16, 1000, verifier);
                          MatterSpake2p* v = matter_spake2p_alloc();
                          matter_spake2p_begin_verifier(v, nullptr, 0, nullptr, 0, nullptr, 0, verifier);
                          uint8_t ke[16];
                          matter_spake2p_shared_key(v, ke);
                      }),
                      "\\[CRASH\\]\\[Test\\] SPAKE2\\+: shared key before the peer confirmed");
}

TEST(MatterCrypto, MessageEncryptionDetectsEveryChange) {
    kelo_test::run_firmware([] {
        uint8_t key[16];
        for(int i = 0; i < 16; i++) key[i] = (uint8_t)(0xA0 + i);
        uint8_t nonce[13];
        matter_message_nonce(0x00, 0x12345678, 0x1122334455667788ULL, nonce);
        // One byte of flags, four of counter and eight of node id make 13. The integers appear
        // lowest byte first, so 0x12345678 reads 78 56 34 12.
        EXPECT_EQ(Bytes(nonce, nonce + 13), hex("00 78 56 34 12 88 77 66 55 44 33 22 11"));
        // Additional data is authenticated but not encrypted: it must reach decryption unchanged,
        // although it adds nothing to the sealed bytes.
        const Bytes aad = hex("00 34 12 00 78 56 34 12");
        const std::string text = "an interaction model payload";
        // CCM keeps the payload's length, so the sealed buffer matches the text and the tag needs
        // its own 16 bytes.
        Bytes sealed(text.size()), tag(16);
        ASSERT_EQ(matter_aes_ccm_encrypt(key, nonce, aad.data(), aad.size(), (const uint8_t*)text.data(),
                                         text.size(), sealed.data(), tag.data()),
                  MatterCryptoStatusOk);
        EXPECT_NE(Bytes(text.begin(), text.end()), sealed);

        enum What { Intact, Payload, Header, Tag };
        for(What what : {Intact, Payload, Header, Tag}) {
            // Fresh copies in each round keep the changes from adding up. The output starts as
            // 0xEE, so zeros found after a failure must have been written by the decryption.
            Bytes s = sealed, a = aad, t = tag, out(text.size(), 0xEE);
            if(what == Payload) s[3] ^= 1;
            if(what == Header) a[1] ^= 1;
            // Changes the tag's last byte, which a comparison of only part of the tag would miss.
            if(what == Tag) t[15] ^= 1;
            const MatterCryptoStatus st = matter_aes_ccm_decrypt(key, nonce, a.data(), a.size(), s.data(),
                                                                 s.size(), out.data(), t.data());
            if(what == Intact) {
                ASSERT_EQ(st, MatterCryptoStatusOk);
                EXPECT_EQ(std::string(out.begin(), out.end()), text);
            } else {
                EXPECT_EQ(st, MatterCryptoStatusErrorAuthentication) << what;
                EXPECT_EQ(out, Bytes(text.size(), 0)) << "plain text left after a failed check";
            }
        }
    });
}

}  // namespace
