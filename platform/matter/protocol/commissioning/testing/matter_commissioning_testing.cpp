/* A commissioner's certificates and the readers of the commissioning replies, for tests. */
#include "commissioning/testing/matter_commissioning_testing.h"

#include <string.h>

#include "matter_case.h"
#include "matter_cert.h"
#include "mbedtls/asn1.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/ecp.h"
#include "mbedtls/pk.h"
#include "mbedtls/sha256.h"

namespace matter_commissioning_testing {

namespace {

// Builds Matter certificates and signatures for tests and takes apart the TLV that command
// handlers and attributes answer with. Keys grow from seeds through a small generator, so a run
// repeats with the same bytes. A certificate is written as TLV, decoded, turned into its DER
// to-be-signed form, signed, and written again with the signature. The readers share one path:
// open the outer container, move to a context tag, copy the value out. They report a missing value
// as empty bytes or UINT64_MAX rather than as an error.
struct SeedRng {
    uint32_t state;
};

// Steps a linear congruential state once per byte and outputs bits 16 to 23. From state 1 the next
// state is 0x41C67EA6, so the first byte is 0xC6. It has the mbedTLS random callback's signature
// and returns 0 for success; its output is predictable, so it suits test keys and nothing secret.
int seed_rng(void* ctx, unsigned char* out, size_t len) {
    SeedRng* r = static_cast<SeedRng*>(ctx);
    for(size_t i = 0; i < len; i++) {
        r->state = r->state * 1103515245u + 12345u;
        out[i] = static_cast<unsigned char>(r->state >> 16);
    }
    return 0;
}

Bytes sha256(const Bytes& msg) {
    Bytes out(32);
    mbedtls_sha256_ret(msg.data(), msg.size(), out.data(), 0);
    return out;
}

using Dn = std::vector<std::pair<uint8_t, uint64_t>>;

enum : uint8_t { kDnNodeId = 17, kDnIcacId = 19, kDnRcacId = 20, kDnFabricId = 21 };

// What varies between the certificates. `issuer_key_id` must be the key_id of the signing key, and
// `issuer` must repeat the signer's subject, or the chain does not link up.
struct CertSpec {
    uint8_t serial;
    Dn issuer, subject;
    Bytes public_key;
    Bytes issuer_key_id;
    bool ca;
};

// The first 20 bytes of the SHA-256 of the public key. The same function gives a certificate's own
// key identifier and its issuer's, so the two match along a chain.
Bytes key_id(const Bytes& pub) {
    Bytes h = sha256(pub);
    h.resize(20);
    return h;
}

// Writes the fields in ascending tag order, 1 to 11. The results of the individual puts are not
// looked at; the status of the finish call decides, and a failure there gives empty bytes.
Bytes write_cert(const CertSpec& shape, const Bytes& signature) {
    uint8_t buf[MATTER_CERT_TLV_MAX];
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf, sizeof buf);
    auto ctx = matter_tlv_tag_context;
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, ctx(1), &shape.serial, 1);
    matter_tlv_put_uint(&w, ctx(2), 1);
    // Issuer (tag 3) and subject (tag 6) have the same form, so one loop writes both. The two
    // validity fields, tags 4 and 5, go in after the issuer to keep the tags in order.
    for(int which = 0; which < 2; which++) {
        const Dn& dn = which == 0 ? shape.issuer : shape.subject;
        matter_tlv_start_container(&w, ctx(which == 0 ? 3 : 6), MatterTlvTypeList);
        for(const auto& [tag, value] : dn) matter_tlv_put_uint(&w, ctx(tag), value);
        matter_tlv_end_container(&w);
        if(which == 0) {
            matter_tlv_put_uint(&w, ctx(4), 0x2C6F5A00);
            // Zero as the end of validity means no expiry in Matter certificates.
            matter_tlv_put_uint(&w, ctx(5), 0);
        }
    }
    matter_tlv_put_uint(&w, ctx(7), 1);
    matter_tlv_put_uint(&w, ctx(8), 1);
    matter_tlv_put_bytes(&w, ctx(9), shape.public_key.data(), shape.public_key.size());
    matter_tlv_start_container(&w, ctx(10), MatterTlvTypeList);
    matter_tlv_start_container(&w, ctx(1), MatterTlvTypeStructure);
    matter_tlv_put_bool(&w, ctx(1), shape.ca);
    matter_tlv_end_container(&w);
    matter_tlv_put_uint(&w, ctx(2), shape.ca ? 0x60 : 0x01);
    // Extended key usage belongs to node certificates; for a CA the list at tag 3 is left out
    // altogether.
    if(!shape.ca) {
        matter_tlv_start_container(&w, ctx(3), MatterTlvTypeArray);
        matter_tlv_put_uint(&w, matter_tlv_tag_anonymous(), 2);
        matter_tlv_put_uint(&w, matter_tlv_tag_anonymous(), 1);
        matter_tlv_end_container(&w);
    }
    Bytes skid = key_id(shape.public_key);
    matter_tlv_put_bytes(&w, ctx(4), skid.data(), skid.size());
    matter_tlv_put_bytes(&w, ctx(5), shape.issuer_key_id.data(), shape.issuer_key_id.size());
    matter_tlv_end_container(&w);
    matter_tlv_put_bytes(&w, ctx(11), signature.data(), signature.size());
    matter_tlv_end_container(&w);
    size_t len = 0;
    if(matter_tlv_writer_finish(&w, &len) != MatterTlvStatusOk) return {};
    return Bytes(buf, buf + len);
}

/* The certificate signed over its TBSCertificate DER, as X.509 wants. */
Bytes signed_cert(const CertSpec& shape, const TestKey& signer) {
    // The signature covers the DER form, which has to be derived from a decoded certificate, so a
    // draft with a 64-byte filler signature comes first. The to-be-signed part does not contain
    // the signature, so it is the same for the draft and the final certificate.
    Bytes draft = write_cert(shape, Bytes(64, 0));
    MatterCert cert;
    if(matter_cert_decode(draft.data(), draft.size(), &cert) != MatterCertStatusOk) return {};
    uint8_t tbs[MATTER_CERT_DER_MAX];
    size_t tbs_len = 0;
    if(matter_cert_tbs_der(&cert, tbs, sizeof tbs, &tbs_len) != MatterCertStatusOk) return {};
    return write_cert(shape, signer.sign(Bytes(tbs, tbs + tbs_len)));
}

// Leaves the reader inside the outer container, before its first member. Empty input, or an outer
// element of another type, gives false.
bool open_struct(const Bytes& tlv, MatterTlvReader* r, MatterTlvType type = MatterTlvTypeStructure) {
    matter_tlv_reader_init_element(r, tlv.data(), tlv.size());
    return matter_tlv_next(r) == MatterTlvStatusOk && matter_tlv_reader_type(r) == type &&
           matter_tlv_enter_container(r) == MatterTlvStatusOk;
}

// On success the reader stands on the member with this context tag, ready for a typed get. The
// member's type is not checked here.
bool find(const Bytes& tlv, uint8_t tag, MatterTlvReader* r) {
    return open_struct(tlv, r) && matter_tlv_find(r, matter_tlv_tag_context(tag)) == MatterTlvStatusOk;
}

// Copies the whole encoded element, not just its value, so that the copy can be opened again as
// TLV of its own by struct_uint and struct_bytes.
Bytes element(const MatterTlvReader* r) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    matter_tlv_get_element_span(r, &p, &n);
    return Bytes(p, p + n);
}

}  // namespace

TestKey::TestKey(uint32_t seed) : pub(65), priv(32) {
    // Spreads neighbouring seeds over the 32-bit state. The added 1 makes seed 0 start from state
    // 1.
    SeedRng rng = {seed * 2654435761u + 1};
    mbedtls_ecp_keypair kp;
    mbedtls_ecp_keypair_init(&kp);
    size_t len = 0;
    mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &kp, seed_rng, &rng);
    // Fixed widths keep leading zeros: the private key is 32 bytes, and the uncompressed point is
    // 1 + 32 + 32 = 65 bytes.
    mbedtls_mpi_write_binary(&kp.d, priv.data(), priv.size());
    mbedtls_ecp_point_write_binary(&kp.grp, &kp.Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, pub.data(), pub.size());
    mbedtls_ecp_keypair_free(&kp);
}

// Uses deterministic ECDSA: the nonce comes from the key and the hash, so one message gives one
// signature. The seeded generator serves to blind the computation and does not change the result.
Bytes TestKey::sign(const Bytes& msg) const {
    Bytes hash = sha256(msg), out(64);
    mbedtls_ecp_group grp;
    mbedtls_mpi d, r, s;
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    SeedRng rng = {7};
    mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    mbedtls_mpi_read_binary(&d, priv.data(), priv.size());
    mbedtls_ecdsa_sign_det_ext(&grp, &r, &s, &d, hash.data(), hash.size(), MBEDTLS_MD_SHA256, seed_rng, &rng);
    // r and s are each padded to 32 bytes, giving the fixed 64-byte form that verify_raw and the
    // certificate's signature field take, instead of a DER signature.
    mbedtls_mpi_write_binary(&r, out.data(), 32);
    mbedtls_mpi_write_binary(&s, out.data() + 32, 32);
    mbedtls_mpi_free(&d);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    mbedtls_ecp_group_free(&grp);
    return out;
}

// The sizes are tested first because the verify call gets bare pointers for the key and the
// signature.
bool verify_raw(const Bytes& public_key, const Bytes& msg, const Bytes& signature) {
    return public_key.size() == 65 && signature.size() == 64 &&
           matter_cert_signature_verify(public_key.data(), msg.data(), msg.size(), signature.data()) ==
               MatterCertStatusOk;
}

bool verify_csr(const Bytes& der, Bytes* public_key) {
    // The mbedTLS ASN.1 functions take a non-const cursor; they move it and do not write through
    // it.
    unsigned char* p = const_cast<unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    size_t len = 0;
    const int seq = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;
    // The outer sequence must fill the input exactly, so trailing bytes make the request fail.
    if(mbedtls_asn1_get_tag(&p, end, &len, seq) != 0 || p + len != end) return false;
    // Marks the start of the inner sequence including its tag and length, since the signature
    // covers the full encoding from here to info_end.
    unsigned char* info = p;
    if(mbedtls_asn1_get_tag(&p, end, &len, seq) != 0) return false;
    unsigned char* info_end = p + len;
    int version = -1;
    if(mbedtls_asn1_get_int(&p, info_end, &version) != 0 || version != 0) return false;
    if(mbedtls_asn1_get_tag(&p, info_end, &len, seq) != 0) return false; /* subject */
    // The subject is stepped over without being read. The returns up to here need no cleanup, as
    // the key context is not yet initialised.
    p += len;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    bool ok = mbedtls_pk_parse_subpubkey(&p, info_end, &pk) == 0 && mbedtls_pk_get_type(&pk) == MBEDTLS_PK_ECKEY;
    // Jumps over what follows the key in the signed part, such as the attributes, to the signature
    // algorithm.
    p = info_end;
    mbedtls_asn1_buf alg;
    mbedtls_asn1_buf params;
    if(ok) ok = mbedtls_asn1_get_alg(&p, end, &alg, &params) == 0 && alg.len == 8; /* ecdsa-with-SHA256 */
    if(ok) ok = mbedtls_asn1_get_bitstring_null(&p, end, &len) == 0 && p + len == end;
    if(ok) {
        /* The ECDSA layer itself: the pk layer would go through PSA, which these tests do not start. */
        Bytes hash = sha256(Bytes(info, info_end));
        mbedtls_ecdsa_context ecdsa;
        mbedtls_ecdsa_init(&ecdsa);
        // The request carries its signature as a DER structure inside the bit string, hence
        // read_signature here and not the raw r||s check of verify_raw.
        ok = mbedtls_ecdsa_from_keypair(&ecdsa, mbedtls_pk_ec(pk)) == 0 &&
             mbedtls_ecdsa_read_signature(&ecdsa, hash.data(), hash.size(), p, len) == 0;
        mbedtls_ecdsa_free(&ecdsa);
    }
    if(ok) {
        // The output is touched once the signature has passed. 65 bytes fit an uncompressed point
        // with 32-byte coordinates, and a larger curve fails the write.
        public_key->resize(65);
        size_t olen = 0;
        const mbedtls_ecp_keypair* kp = mbedtls_pk_ec(pk);
        ok = mbedtls_ecp_point_write_binary(&kp->grp, &kp->Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, public_key->data(), 65) ==
                 0 &&
             olen == 65;
    }
    mbedtls_pk_free(&pk);
    return ok;
}

// Takes the low 32 bits of the fabric id and gives each key its own constant. Fabric id
// 0x1122334455667788 with seed 0 gives key seeds 0x55666788, 0x55665788 and 0x55664788; seed 1
// turns the first into 0x55676788. The low 16 bits of `seed` survive the shift.
TestCa::TestCa(uint64_t fabric_id, uint32_t seed)
    : mFabricId(fabric_id),
      mRoot(static_cast<uint32_t>(fabric_id) ^ 0x1000 ^ (seed << 16)),
      mIntermediate(static_cast<uint32_t>(fabric_id) ^ 0x2000 ^ (seed << 16)),
      mOther(static_cast<uint32_t>(fabric_id) ^ 0x3000 ^ (seed << 16)) {}

// Self-signed: issuer and subject are equal, and the issuer key id is that of its own key.
Bytes TestCa::rcac() const {
    return signed_cert({1, {{kDnRcacId, 1}}, {{kDnRcacId, 1}}, mRoot.pub, key_id(mRoot.pub), true}, mRoot);
}

// Its subject is the name that noc_from_icac gives as issuer, so the two must change together.
Bytes TestCa::icac() const {
    return signed_cert({2, {{kDnRcacId, 1}}, {{kDnIcacId, 2}}, mIntermediate.pub, key_id(mRoot.pub), true}, mRoot);
}

// The subject carries both the node id and the fabric id. The public key is the caller's, usually
// out of a CSR, and its private half is not needed.
Bytes TestCa::noc(const Bytes& public_key, uint64_t node_id) const {
    return signed_cert({3, {{kDnRcacId, 1}}, {{kDnNodeId, node_id}, {kDnFabricId, mFabricId}}, public_key, key_id(mRoot.pub),
                        false},
                       mRoot);
}

Bytes TestCa::noc_from_icac(const Bytes& public_key, uint64_t node_id) const {
    return signed_cert({4, {{kDnIcacId, 2}}, {{kDnNodeId, node_id}, {kDnFabricId, mFabricId}}, public_key,
                        key_id(mIntermediate.pub), false},
                       mIntermediate);
}

// Follows the controller's three steps: compress the fabric id with the root key, derive the
// operational IPK from the epoch key, then compute the id over the random, root key, fabric and
// node. No lengths are passed for `initiator_random` and `epoch`, so both must have their full
// size.
Bytes TestCa::destination_id(const Bytes& initiator_random, uint64_t node_id, const Bytes& epoch) const {
    uint64_t compressed = 0;
    uint8_t ipk[16];
    Bytes out(32);
    matter_case_compressed_fabric_id(mRoot.pub.data(), mFabricId, &compressed);
    matter_case_operational_ipk(epoch.data(), compressed, ipk);
    matter_case_destination_id(ipk, initiator_random.data(), mRoot.pub.data(), mFabricId, node_id, out.data());
    return out;
}

TestAttestation::TestAttestation() : key(0xDAC) {
    dac = Bytes{0x30, 0x82, 0x01, 0x00, 'D', 'A', 'C'};
    pai = Bytes{0x30, 0x82, 0x01, 0x00, 'P', 'A', 'I'};
    cd = Bytes(120, 0xCD);
}

namespace {
// The span's size is the room on entry and the length written on return. If the room is too small,
// the span and its buffer stay as they were.
CHIP_ERROR copy_out(const Bytes& from, chip::MutableByteSpan& out) {
    if(out.size() < from.size()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    memcpy(out.data(), from.data(), from.size());
    out.reduce_size(from.size());
    return CHIP_NO_ERROR;
}
}  // namespace

CHIP_ERROR TestAttestation::GetCertificationDeclaration(chip::MutableByteSpan& out) { return copy_out(cd, out); }
CHIP_ERROR TestAttestation::GetFirmwareInformation(chip::MutableByteSpan& out) {
    // A zero-length span with a success code says that there is no firmware information.
    out.reduce_size(0);
    return CHIP_NO_ERROR;
}
CHIP_ERROR TestAttestation::GetDeviceAttestationCert(chip::MutableByteSpan& out) { return copy_out(dac, out); }
CHIP_ERROR TestAttestation::GetProductAttestationIntermediateCert(chip::MutableByteSpan& out) { return copy_out(pai, out); }
// Signs the message itself, as key.sign does the hashing, and needs room for 64 bytes in `out`.
CHIP_ERROR TestAttestation::SignWithDeviceAttestationKey(const chip::ByteSpan& message, chip::MutableByteSpan& out) {
    return copy_out(key.sign(Bytes(message.data(), message.data() + message.size())), out);
}

Bytes empty_list() {
    // An anonymous array's opening byte followed by the end-of-container byte.
    return Bytes{0x16, 0x18};
}

// UINT64_MAX stands for a missing field, so a field that really holds that value looks the same.
uint64_t struct_uint(const Bytes& tlv, uint8_t tag) {
    MatterTlvReader r;
    uint64_t v = UINT64_MAX;
    if(find(tlv, tag, &r)) matter_tlv_get_uint(&r, &v);
    return v;
}

// A missing field, a field of another type and a zero-length string all give empty bytes;
// has_field tells a missing one apart.
Bytes struct_bytes(const Bytes& tlv, uint8_t tag) {
    MatterTlvReader r;
    const uint8_t* p = nullptr;
    size_t n = 0;
    if(!find(tlv, tag, &r) || matter_tlv_get_bytes(&r, &p, &n) != MatterTlvStatusOk) return {};
    return Bytes(p, p + n);
}

uint64_t Reply::uint(uint8_t tag) const { return struct_uint(fields, tag); }
Bytes Reply::bytes(uint8_t tag) const { return struct_bytes(fields, tag); }
bool Reply::has_field(uint8_t tag) const {
    MatterTlvReader r;
    return find(fields, tag, &r);
}

std::vector<Bytes> list_bytes(const Bytes& tlv) {
    std::vector<Bytes> out;
    MatterTlvReader r;
    if(!open_struct(tlv, &r, MatterTlvTypeArray)) return out;
    while(matter_tlv_next(&r) == MatterTlvStatusOk) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        // Elements that are not octet strings are skipped, so the result can be shorter than the
        // list.
        if(matter_tlv_get_bytes(&r, &p, &n) == MatterTlvStatusOk) out.emplace_back(p, p + n);
    }
    return out;
}

// Keeps one entry per list element: a structure without the tag gives empty bytes, so positions
// still match the list.
std::vector<Bytes> list_struct_bytes(const Bytes& tlv, uint8_t tag) {
    std::vector<Bytes> out;
    MatterTlvReader r;
    if(!open_struct(tlv, &r, MatterTlvTypeArray)) return out;
    while(matter_tlv_next(&r) == MatterTlvStatusOk) out.push_back(struct_bytes(element(&r), tag));
    return out;
}

std::vector<FabricRow> fabric_rows(const Bytes& tlv) {
    std::vector<FabricRow> out;
    MatterTlvReader r;
    if(!open_struct(tlv, &r, MatterTlvTypeArray)) return out;
    while(matter_tlv_next(&r) == MatterTlvStatusOk) {
        Bytes e = element(&r);
        // The casts narrow the missing-field value too: an absent vendor reads 0xFFFF and an
        // absent index 0xFF. The fabric index sits at tag 0xFE.
        out.push_back({struct_bytes(e, 1), static_cast<uint16_t>(struct_uint(e, 2)), struct_uint(e, 3), struct_uint(e, 4),
                       static_cast<uint8_t>(struct_uint(e, 0xFE))});
    }
    return out;
}

Bytes entries(const std::vector<AclSpec>& list, uint8_t fabric) {
    uint8_t buf[2048];
    MatterTlvWriter w;
    auto ctx = matter_tlv_tag_context;
    matter_tlv_writer_init(&w, buf, sizeof buf);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeArray);
    for(const AclSpec& e : list) {
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        matter_tlv_put_uint(&w, ctx(1), e.privilege);
        matter_tlv_put_uint(&w, ctx(2), e.auth_mode);
        // No subjects is written as null, not as an empty array; the targets below follow the same
        // rule.
        if(e.subjects.empty()) {
            matter_tlv_put_null(&w, ctx(3));
        } else {
            matter_tlv_start_container(&w, ctx(3), MatterTlvTypeArray);
            for(uint64_t s : e.subjects) matter_tlv_put_uint(&w, matter_tlv_tag_anonymous(), s);
            matter_tlv_end_container(&w);
        }
        if(e.targets.empty()) {
            matter_tlv_put_null(&w, ctx(4));
        } else {
            matter_tlv_start_container(&w, ctx(4), MatterTlvTypeArray);
            for(const AclTargetSpec& t : e.targets) {
                matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
                // The three target fields are written whether set or not, with null for an unset
                // one, so a target has the same three tags in each case.
                t.has_cluster ? matter_tlv_put_uint(&w, ctx(0), t.cluster) : matter_tlv_put_null(&w, ctx(0));
                t.has_endpoint ? matter_tlv_put_uint(&w, ctx(1), t.endpoint) : matter_tlv_put_null(&w, ctx(1));
                t.has_device_type ? matter_tlv_put_uint(&w, ctx(2), t.device_type) : matter_tlv_put_null(&w, ctx(2));
                matter_tlv_end_container(&w);
            }
            matter_tlv_end_container(&w);
        }
        // Fabric 0 leaves the field out, as in an entry that a controller writes.
        if(fabric) matter_tlv_put_uint(&w, ctx(0xFE), fabric);
        matter_tlv_end_container(&w);
    }
    matter_tlv_end_container(&w);
    size_t len = 0;
    matter_tlv_writer_finish(&w, &len);
    return Bytes(buf, buf + len);
}

}  // namespace matter_commissioning_testing
