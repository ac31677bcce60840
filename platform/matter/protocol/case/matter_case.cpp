/* CASE groundwork: fabric identifiers, the operational IPK, destination ids, Sigma1. */
#include "matter_case.h"

#include <string.h>

#include "kelo/core/check.h"
#include "matter_le.h"
#include "matter_message.h"
#include "matter_tlv.h"

namespace {

// Writes v with its most significant byte first, filling from the end: 0x0102 puts 1 in p[6] and 2
// in p[7].
void put_be(uint8_t* p, uint64_t v) {
    for(int i = 7; i >= 0; i--) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}

// Accepts a byte string of exactly the given size. Only a pointer is handed out; nothing is copied
// here.
bool bytes_of(const MatterTlvReader* r, size_t size, const uint8_t** out) {
    size_t n = 0;
    return matter_tlv_get_bytes(r, out, &n) == MatterTlvStatusOk && n == size;
}

}  // namespace

extern "C" {

// Derives 8 bytes with HKDF, using the fabric id as salt and the root public key as input key, and
// reads them as a big-endian number. The result is written only on success.
MatterCryptoStatus matter_case_compressed_fabric_id(const uint8_t root_public_key[MATTER_P256_POINT_SIZE],
                                                    uint64_t fabric_id, uint64_t* compressed) {
    kelo_check(root_public_key != nullptr && compressed != nullptr);
    // 0x04 marks an uncompressed point. That byte is not part of the key material, hence the + 1
    // and the 64 bytes of coordinates below.
    if(root_public_key[0] != 0x04) return MatterCryptoStatusErrorInvalidPoint;
    uint8_t salt[8];
    put_be(salt, fabric_id);
    static const char kInfo[] = "CompressedFabric";
    uint8_t out[8];
    // The - 1 leaves out the string's terminator, which would otherwise change the derived value.
    const MatterCryptoStatus st = matter_hkdf_sha256(salt, sizeof salt, root_public_key + 1, 64,
                                                     (const uint8_t*)kInfo, sizeof kInfo - 1, out, sizeof out);
    if(st != MatterCryptoStatusOk) return st;
    uint64_t v = 0;
    // The first byte ends up most significant, matching the order put_be writes.
    for(int i = 0; i < 8; i++) v = v << 8 | out[i];
    *compressed = v;
    return MatterCryptoStatusOk;
}

// The salt is the compressed fabric id, not the plain one, so matter_case_compressed_fabric_id has
// to run first.
MatterCryptoStatus matter_case_operational_ipk(const uint8_t epoch_key[16], uint64_t compressed_fabric_id,
                                               uint8_t ipk[16]) {
    kelo_check(epoch_key != nullptr && ipk != nullptr);
    uint8_t salt[8];
    put_be(salt, compressed_fabric_id);
    static const char kInfo[] = "GroupKey v1.0";
    return matter_hkdf_sha256(salt, sizeof salt, epoch_key, 16, (const uint8_t*)kInfo, sizeof kInfo - 1, ipk, 16);
}

// Computes an HMAC keyed with the IPK over the random, root key, fabric id and node id, in that
// order. Both ids go in little-endian here, unlike the big-endian salts above; mixing the two up
// gives an id that no peer would match.
void matter_case_destination_id(const uint8_t ipk[16], const uint8_t initiator_random[32],
                                const uint8_t root_public_key[MATTER_P256_POINT_SIZE], uint64_t fabric_id,
                                uint64_t node_id, uint8_t out[MATTER_SHA256_SIZE]) {
    kelo_check(ipk != nullptr && initiator_random != nullptr && root_public_key != nullptr && out != nullptr);
    // With a 65-byte point this is 113 bytes, with the fabric id at offset 97 and the node id at
    // 105.
    uint8_t message[32 + MATTER_P256_POINT_SIZE + 16];
    memcpy(message, initiator_random, 32);
    memcpy(message + 32, root_public_key, MATTER_P256_POINT_SIZE);
    matter_put_le(message + 32 + MATTER_P256_POINT_SIZE, fabric_id, 8);
    matter_put_le(message + 40 + MATTER_P256_POINT_SIZE, node_id, 8);
    matter_hmac_sha256(ipk, 16, message, sizeof message, out);
}

// The id is a keyed hash and cannot be taken apart, so a match is found by computing it again for
// one candidate fabric and node and comparing.
bool matter_case_destination_matches(const uint8_t destination_id[MATTER_SHA256_SIZE], const uint8_t ipk[16],
                                     const uint8_t initiator_random[32],
                                     const uint8_t root_public_key[MATTER_P256_POINT_SIZE], uint64_t fabric_id,
                                     uint64_t node_id) {
    kelo_check(destination_id != nullptr);
    uint8_t expected[MATTER_SHA256_SIZE];
    matter_case_destination_id(ipk, initiator_random, root_public_key, fabric_id, node_id, expected);
    return matter_equal_ct(expected, destination_id, sizeof expected);
}

MatterCaseStatus matter_case_sigma1_decode(const uint8_t* p, size_t len, MatterCaseSigma1* out) {
    kelo_check(out != nullptr && (p != nullptr || len == 0));
    // Optional fields that are absent stay zero or null. After an error some fields may already be
    // filled, so the result counts only with MatterCaseStatusOk.
    memset(out, 0, sizeof *out);
    MatterTlvReader r;
    matter_tlv_reader_init(&r, p, len);
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_reader_type(&r) != MatterTlvTypeStructure ||
       matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        return MatterCaseStatusErrorMalformed;
    }
    // Bit n records that the field with tag n was read.
    unsigned seen = 0;
    MatterTlvStatus s;
    while((s = matter_tlv_next(&r)) == MatterTlvStatusOk) {
        const MatterTlvTag t = matter_tlv_reader_tag(&r);
        // Elements without a context tag are skipped, as are unknown numbers below, so extra
        // fields do not make a message malformed.
        if(t.kind != MatterTlvTagKindContext) continue;
        bool ok = true;
        switch(t.number) {
        case 1: ok = bytes_of(&r, 32, &out->initiator_random); break;
        case 2: ok = matter_tlv_get_u16(&r, &out->initiator_session_id) == MatterTlvStatusOk; break;
        case 3: ok = bytes_of(&r, MATTER_SHA256_SIZE, &out->destination_id); break;
        // The length check comes first, so the pointer is set and has a first byte before that
        // byte is read.
        case 4: ok = bytes_of(&r, MATTER_P256_POINT_SIZE, &out->initiator_eph_key) && out->initiator_eph_key[0] == 0x04; break;
        case 5: ok = matter_session_params_get(&r, &out->idle_interval_ms, &out->active_interval_ms); break;
        case 6: ok = bytes_of(&r, 16, &out->resumption_id); break;
        case 7: ok = bytes_of(&r, 16, &out->initiator_resume_mic); break;
        // This continues the while loop, so the shift below sees only tags 1 to 7.
        default: continue;
        }
        if(!ok) return MatterCaseStatusErrorMalformed;
        seen |= 1u << t.number;
    }
    const unsigned required = 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4;
    // Any status but the regular end means a broken encoding. The mask is 0x1E; without tag 3,
    // only 0x16 remains and the message is refused.
    if(s != MatterTlvStatusEnd || (seen & required) != required) return MatterCaseStatusErrorMalformed;
    /* Resumption needs both of its fields, or neither. */
    const bool id = seen & (1u << 6), mic = seen & (1u << 7);
    if(id != mic) return MatterCaseStatusErrorMalformed;
    out->resumption = id;
    return MatterCaseStatusOk;
}

}  // extern "C"
