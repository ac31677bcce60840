/* CASE for the tests: matter.js fabrics, the device's lookup and signing, a test initiator. */
#include "case/testing/matter_case_testing.h"

#include <cstring>

#include "matter_cert.h"
#include "matter_message.h"
#include "matter_tlv.h"
#include "mbedtls/ecdh.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/sha256.h"

namespace matter_testing {

namespace {

/* Written by matter.js 0.17.9 (CertificateAuthority; keys made by its crypto): fabric
 * 0x1122334455667788, the device node 0xABCD0001, the controller node 0x1B669 with the CASE
 * tags 0x00010002 and 0x00030001. A: a root only; B: root and intermediate; C: another root. */
const char* const k_a_rcac =
    "1530010100240201370324140018260432b0e0302605b2e68d453706241400182407012408013009410489a1eccb68fd"
    "47df998ab884f95df48b4a988e7396c8db3311641bfa851a95d93787baba0cb5a941a46760fc8c3ea3af9210e13bff05"
    "a9917f92e1e642d565b9370a35012901182402603004146270b184485fd36480e3077e2a96b3126b6d8d3e3005146270"
    "b184485fd36480e3077e2a96b3126b6d8d3e18300b4014e893a8501d2c74af4f947c359e91cf8e635ef0a23c02410544"
    "c050c75e5678df266801116a8d578253c407107e696445d30304169b2968ebb7c8acc2dfcb8318";
// Private key as 64 hex digits, which hex() turns into the 32-byte scalar that case_ecdsa_sign()
// reads. It has to belong to the public key inside the NOC that follows: CaseInitiator::sigma2()
// verifies the device's signature with the key from that certificate, so the two can only be
// replaced together.
const char* const k_a_device_key =
    "0a21a113ce172d26decc5175d34902de313bf38d034a1aaec7be7fe1b462d8a9";
const char* const k_a_device_noc =
    "1530010101240201370324140018260432b0e0302605b2e68d4537062715887766554433221126110100cdab18240701"
    "2408013009410469f5957ba44f0c69fe5ee34771f63f158b306ffbcfcd720b208eae2fbac4d4f410ff73048a107ed245"
    "4f6f65ff7330f2966248443fe640f8b6931eb2ced4d74f370a350128011824020136030402040118300414e39cb92f79"
    "425cece044f3de25da5b14b85cb2443005146270b184485fd36480e3077e2a96b3126b6d8d3e18300b40c5253006044f"
    "6b2606f5cd8cc612ec6fbe279cb9f700f43c83f215d2db7612cebdaecc73a5601200e907985c79b1f60a5af762b7df81"
    "2fb112e920a7f244660318";
const char* const k_a_controller_key =
    "c947d7fb13665a8ba19b9d0ad879347e0126bbe3bfc03fac2a124c665b8459e7";
const char* const k_a_controller_noc =
    "1530010102240201370324140018260432b0e0302605b2e68d45370627158877665544332211261169b6010026160200"
    "0100261601000300182407012408013009410460f5ff5687ff74bfc82700e9a264f0bd83e34cc866923eac11a57e9539"
    "062d2fee45678d4bcf57deeadaa4bc25e63f0660d12393284f223ae2f3b29d1bb32223370a3501280118240201360304"
    "02040118300414fe11f505cf5f85e7ff176383c8f18befea5640bb3005146270b184485fd36480e3077e2a96b3126b6d"
    "8d3e18300b40f5162d0dc3613e7ef5103f9587a11fdd2c979e04ddecab91589f381d66d64aa507cbc8ff6d23d74be518"
    "cf21dba092c4c36e74275c0f17186d72f6af956bb66918";
const char* const k_b_rcac =
    "1530010100240201370324140018260432b0e0302605b2e68d4537062414001824070124080130094104176498b19306"
    "c0de01abca29b72908cf193454141c08f132b303d8e5bd06942f02489394edc0d4c290ad6ec403f933afe956c64684ec"
    "5a2c13085ffdeb61a079370a350129011824026030041461d77c4e29dcb0d340a2fd327686b912b016ba6c30051461d7"
    "7c4e29dcb0d340a2fd327686b912b016ba6c18300b40491a885cda58532a8f83493f72b75c96271942ba9446a073f2f6"
    "9956595c419e1296589720cd4c2b553ecc8e53b6768f06257ad32148417cfecc17e2eebccd0c18";
// Fabric B is the only one that passes an intermediate to make(); A and C pass null there.
const char* const k_b_icac =
    "1530010101240201370324140018260432b0e0302605b2e68d45370624130118240701240801300941040d69795a8838"
    "cbd218166d8f58282c27649e4938714ef8d4c2e9240d167009542c44d67353da58f804b87e0ecebe9beb782f8c8032b0"
    "8fe7ca27a356e09ed2d5370a35012901182402603004140a0697d48295fa039c0d99b8153aed0b2b042b2a30051461d7"
    "7c4e29dcb0d340a2fd327686b912b016ba6c18300b409cd36985f7d4659916c493c0936b2dfa1f1917e15a00027f3bce"
    "54ec3c5f9a091de03e522ce1f024bdc02ff40834795d4caae423af24efa353cdfcecfa63510518";
const char* const k_b_device_key =
    "59b5a6e66791c2d7a9af96e55d59198accd60cfeeddb1a284ac4c7a13a68b2a4";
const char* const k_b_device_noc =
    "1530010102240201370324130118260432b0e0302605b2e68d4537062715887766554433221126110100cdab18240701"
    "24080130094104a9a19a2764ec43f3db4ddf2b0f142c17c085d5d755e6f1cf0cfe84a3bacef2f56639415f1fbd4db76a"
    "73dacb1651a1ee2a8d4882458f64ff2fe01af970f4422b370a35012801182402013603040204011830041441d40c1659"
    "cb232d0bcb35a0d04ef344053b3bb53005140a0697d48295fa039c0d99b8153aed0b2b042b2a18300b405de045524806"
    "757822b3cdc7569d50e52451df8f815b3e3e2ef52b13d54dbba547be820f16745a465f7b3288e82d45f2dbb1407e510d"
    "50fe0ebabc5ffcb43bc718";
const char* const k_b_controller_key =
    "f0e280fea3fd555673ea30652749988efd3cabc402da6ecc312078f94db0db9f";
const char* const k_b_controller_noc =
    "1530010103240201370324130118260432b0e0302605b2e68d45370627158877665544332211261169b6010026160200"
    "01002616010003001824070124080130094104d2b4beb80b700328c220091b463c1d8439ebbfaf4ec7c7fe418429ffc0"
    "10b422307c038c8e5cd88dd5bec4c95f8535663188b9e3d1ee6266523273fcba643af1370a3501280118240201360304"
    "02040118300414b3e154bcf19e60b4c880a614c476c4b2f476fdb13005140a0697d48295fa039c0d99b8153aed0b2b04"
    "2b2a18300b40038880aadbdba359b0504eb41ab9ef53e6962541debdb52b1ba223dcecb4f1c2eab45b6d3deb421d3ec4"
    "d80a66209da2dea5ae2974d5ea5b9cf42c47405a0d7918";
const char* const k_c_rcac =
    "1530010100240201370324140018260432b0e0302605b2e68d453706241400182407012408013009410479d2c9618c3f"
    "8a265c5c4835e67de6067697c44b66510773324bbb3123213c21eeb63cdd6edb908b1633f1c1469e375aeaabfd379c6d"
    "c21297640cb8c827df00370a35012901182402603004145f884de65304124887dbd3a048158ac11a8c7eb23005145f88"
    "4de65304124887dbd3a048158ac11a8c7eb218300b40d369d19ada7429aaef107ff66c2143feb5f764a34931a878a4dc"
    "618c8d59560340b42ec057baef025bce39d09dda26f3dac8d94ae51c5189c77b0bd6fd46508d18";
const char* const k_c_device_key =
    "b26ea954480c0550f4a17ab60525ddcbf92c448194dc4f393208da048d1a8a7d";
const char* const k_c_device_noc =
    "1530010101240201370324140018260432b0e0302605b2e68d4537062715887766554433221126110100cdab18240701"
    "240801300941046381c7e14d7379a2e95a8ae8f0ec489759dc0650d576493f447c9bb90dd56ded6a0321ed03ed19be33"
    "2bdea97020a7e28569ea7712c863af7708cd78deca2e64370a350128011824020136030402040118300414175a91b9fa"
    "eac3734e2ed555ec9d6b1522b8fa963005145f884de65304124887dbd3a048158ac11a8c7eb218300b40d993cb6c94e5"
    "f9b385b5cdbe935f04599824acc9d3a6b098a877e2e638a1903d56a9b59b71c25b69201b9cb99759a9e6a6e8d9cd45b4"
    "6855c365b0599d9935c718";
const char* const k_c_controller_key =
    "b08b81a91376c6777f8476c43f7095415ea7f00d34ec5ef22b2cd8432744bf85";
const char* const k_c_controller_noc =
    "1530010102240201370324140018260432b0e0302605b2e68d45370627158877665544332211261169b6010026160200"
    "0100261601000300182407012408013009410481d3ed9445f62da8c5fc446e298a024f65b5cb135f0c096447f26cb1c0"
    "b8054a2be7e492c34ed040efd617d8948b67987b1062c5747c08c2ca8c99b9f0abf4ff370a3501280118240201360304"
    "02040118300414c2ec5e344bfc54c0aa2a7e8f3dd87596197224ee3005145f884de65304124887dbd3a048158ac11a8c"
    "7eb218300b400442a404fcd000f86fba5552dd93b6de6da1ea5b41184427a9c4f31f90a209f79b0454df8b3662ccdacd"
    "710bf2a33a7ecf63fa9c2d646d18475af3ef8ea05ac918";

// One epoch key serves all three fabrics. It is not used directly: make() derives each fabric's
// operational IPK from it.
const uint8_t kEpochKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Deterministic byte source with the signature mbedTLS expects of an RNG; 0 means success. The
// context is the caller's 32-bit state, which advances with every byte, so consecutive draws
// continue one sequence and equal seeds repeat it. From state 1 the first step gives 1015568748,
// whose top byte is 0x3c.
int counter_rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        out[i] = (unsigned char)(*s >> 24);
    }
    return 0;
}

// Turns the hex constants into one fabric. The ids and CATs are written out here and not read from
// the certificates, so certificates issued with other ids need these lines changed as well.
CaseTestFabric make(const char* name, const char* rcac, const char* icac, const char* device_noc,
                    const char* device_key, const char* controller_noc, const char* controller_key) {
    CaseTestFabric f;
    f.name = name;
    f.rcac = hex(rcac);
    // A null intermediate becomes an empty Bytes, and the rest of the code takes empty to mean
    // that the certificate chain has none.
    f.icac = icac ? hex(icac) : Bytes();
    f.device_noc = hex(device_noc);
    f.device_key = hex(device_key);
    f.controller_noc = hex(controller_noc);
    f.controller_key = hex(controller_key);
    f.fabric_id = 0x1122334455667788ull;
    f.device_node_id = 0xABCD0001ull;
    f.controller_node_id = 0x1B669ull;
    f.controller_cats[0] = 0x00010002;
    f.controller_cats[1] = 0x00030001;
    // The root public key comes out of the decoded certificate, as a 65-byte uncompressed point. A
    // constant that does not decode stops the test program here instead of failing later in a
    // handshake.
    MatterCert root;
    if(matter_cert_decode(f.rcac.data(), f.rcac.size(), &root) != MatterCertStatusOk) abort();
    f.root_public_key.assign(root.public_key, root.public_key + 65);
    // The compressed fabric id depends on the root key as well as the fabric id, and the IPK is
    // derived from it. That is how fabrics with the same fabric id and epoch key but different
    // roots end up with different IPKs.
    uint64_t compressed = 0;
    f.ipk.resize(16);
    if(matter_case_compressed_fabric_id(root.public_key, f.fabric_id, &compressed) != MatterCryptoStatusOk ||
       matter_case_operational_ipk(kEpochKey, compressed, f.ipk.data()) != MatterCryptoStatusOk) {
        abort();
    }
    return f;
}

// Builds the structure that gets signed, for both directions. The signer's ephemeral key goes
// under tag 3 and the other side's under tag 4, so the caller's argument order decides whose
// signature it fits. Without an intermediate tag 2 is left out altogether, not written empty.
Bytes tbs(const Bytes& noc, const Bytes& icac, const Bytes& signer, const Bytes& other) {
    uint8_t b[1200];
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, b, sizeof b);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), noc.data(), noc.size());
    if(!icac.empty()) matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), icac.data(), icac.size());
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(3), signer.data(), signer.size());
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(4), other.data(), other.size());
    matter_tlv_end_container(&w);
    size_t n = 0;
    if(matter_tlv_writer_finish(&w, &n) != MatterTlvStatusOk) abort();
    return Bytes(b, b + n);
}

// Hashes the parts as one stream with nothing between them, so {sigma1, sigma2} gives the digest
// of the two messages joined. The parts are passed by pointer to avoid copying them. The 0 given
// to starts selects SHA-256; 1 would be SHA-224.
Bytes sha256(const std::vector<const Bytes*>& parts) {
    mbedtls_sha256_context c;
    mbedtls_sha256_init(&c);
    mbedtls_sha256_starts_ret(&c, 0);
    for(const Bytes* p : parts) mbedtls_sha256_update_ret(&c, p->data(), p->size());
    Bytes out(32);
    mbedtls_sha256_finish_ret(&c, out.data());
    mbedtls_sha256_free(&c);
    return out;
}

// HKDF-SHA256 with 16 bytes of output unless len says otherwise; the session keys ask for 48. The
// secret comes first here and the salt second, the reverse of matter_hkdf_sha256(). The info text
// goes in without its terminating zero.
Bytes hkdf16(const Bytes& secret, const Bytes& salt, const char* info, size_t len = 16) {
    Bytes out(len);
    if(matter_hkdf_sha256(salt.data(), salt.size(), secret.data(), secret.size(), (const uint8_t*)info, strlen(info),
                          out.data(), len) != MatterCryptoStatusOk) {
        abort();
    }
    return out;
}

// Joins the parts in the order given. The results serve as HKDF salts, so a changed order yields
// another key and the peer's messages stop decrypting.
Bytes cat(std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for(const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// Listed character by character so that the array holds exactly 13 bytes with no terminating zero.
// The nonce is constant for each message type; what varies between exchanges is the key, which is
// derived from the handshake.
const uint8_t kNonce2[13] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '2', 'N'};
const uint8_t kNonce3[13] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '3', 'N'};

}  // namespace

// Built on the first call and then kept until the program ends. Callers rely on that lifetime:
// CaseInitiator holds a reference to its fabric, and case_device_fabric() hands out pointers into
// its certificates.
const CaseTestFabric& case_fabric_a() {
    static const CaseTestFabric f = make("A", k_a_rcac, nullptr, k_a_device_noc, k_a_device_key, k_a_controller_noc,
                                         k_a_controller_key);
    return f;
}
// Being the one fabric with an intermediate, this is where Fault::NoIcac makes a difference; with
// A or C there is nothing to leave out of Sigma3.
const CaseTestFabric& case_fabric_b() {
    static const CaseTestFabric f = make("B", k_b_rcac, k_b_icac, k_b_device_noc, k_b_device_key, k_b_controller_noc,
                                         k_b_controller_key);
    return f;
}
// Fabric id and node ids equal those of A, so only the root key and the IPK derived from it tell
// the two apart when a destination id is looked up.
const CaseTestFabric& case_fabric_c() {
    static const CaseTestFabric f = make("C", k_c_rcac, nullptr, k_c_device_noc, k_c_device_key, k_c_controller_noc,
                                         k_c_controller_key);
    return f;
}

// Finds the fabric Sigma1 is meant for. The message carries no fabric id in the clear, only a
// digest bound to the initiator's random, so each fabric is tried in turn and the first match
// wins. Every call counts in lookups, also one that finds nothing; in that case out is left
// untouched.
bool case_device_fabric(void* context, const uint8_t destination_id[32], const uint8_t initiator_random[32],
                        MatterCaseFabric* out) {
    CaseDeviceFabrics* d = (CaseDeviceFabrics*)context;
    d->lookups++;
    for(size_t i = 0; i < d->fabrics.size(); i++) {
        const CaseTestFabric& f = *d->fabrics[i];
        if(!matter_case_destination_matches(destination_id, f.ipk.data(), initiator_random, f.root_public_key.data(),
                                            f.fabric_id, f.device_node_id)) {
            continue;
        }
        // Clears the whole result first, so that a field not assigned below reads as zero and not
        // as leftovers from an earlier lookup.
        memset(out, 0, sizeof *out);
        // Indices start at 1: the second entry of fabrics is reported as 2. case_device_sign()
        // subtracts the 1 again and refuses index 0, so the order of the vector must not change
        // between the two calls.
        out->fabric_index = (uint8_t)(i + 1);
        out->fabric_id = f.fabric_id;
        out->node_id = f.device_node_id;
        memcpy(out->ipk, f.ipk.data(), 16);
        memcpy(out->root_public_key, f.root_public_key.data(), 65);
        // The certificates are lent, not copied: these pointers go into the fabric's own buffers
        // and hold only as long as the fabric lives unchanged. The IPK and the root key above are
        // copied.
        out->noc = f.device_noc.data();
        out->noc_len = f.device_noc.size();
        out->icac = f.icac.empty() ? nullptr : f.icac.data();
        out->icac_len = f.icac.size();
        out->rcac = f.rcac.data();
        out->rcac_len = f.rcac.size();
        return true;
    }
    return false;
}

bool case_device_sign(void* context, uint8_t fabric_index, const uint8_t* msg, size_t len, uint8_t signature[64]) {
    CaseDeviceFabrics* d = (CaseDeviceFabrics*)context;
    // Refusals return before the counter moves, so signatures counts only what was really signed,
    // and the output buffer stays as it was. With two fabrics, indices 1 and 2 pass while 0 and 3
    // do not.
    if(d->refuse_to_sign || fabric_index == 0 || fabric_index > d->fabrics.size()) return false;
    d->signatures++;
    const Bytes sig = case_ecdsa_sign(d->fabrics[fabric_index - 1]->device_key, msg, len);
    memcpy(signature, sig.data(), 64);
    return true;
}

Bytes case_ecdsa_sign(const Bytes& private_key, const uint8_t* msg, size_t len) {
    uint8_t hash[32];
    matter_sha256(msg, len, hash);
    mbedtls_ecp_group grp;
    mbedtls_mpi d, r, s;
    mbedtls_ecp_group_init(&grp);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    // The seed is the same for every call, so signing the same message with the same key gives the
    // same 64 bytes on every run, and tests can be repeated exactly.
    uint32_t seed = 99;
    Bytes out(64);
    // Each step runs only if those before it succeeded. The first error therefore falls through to
    // the frees, and the abort comes after them.
    int ret = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&d, private_key.data(), private_key.size());
    if(ret == 0) ret = mbedtls_ecdsa_sign(&grp, &r, &s, &d, hash, sizeof hash, counter_rng, &seed);
    // Both halves are written at a fixed width of 32 bytes, padded with leading zeros. A value
    // that needs only 31 bytes gets one zero in front, so the second half begins at offset 32 in
    // every signature.
    if(ret == 0) ret = mbedtls_mpi_write_binary(&r, out.data(), 32);
    if(ret == 0) ret = mbedtls_mpi_write_binary(&s, out.data() + 32, 32);
    mbedtls_ecp_group_free(&grp);
    mbedtls_mpi_free(&d);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    if(ret != 0) abort();
    return out;
}

// The sizes are tested first because the verifier receives bare pointers without lengths. A
// signature missing from the message arrives here empty and gives false instead of a read past its
// end.
bool case_ecdsa_verify(const Bytes& public_key, const uint8_t* msg, size_t len, const Bytes& signature) {
    return signature.size() == 64 && public_key.size() == 65 &&
           matter_cert_signature_verify(public_key.data(), msg, len, signature.data()) == MatterCertStatusOk;
}

// Ephemeral key state that lives from sigma1(), which fills it, to sigma2(), which computes the
// shared secret with it. The header only declares the struct, which keeps mbedTLS types out of it.
struct CaseInitiator::Ecdh {
    mbedtls_ecp_group grp;
    mbedtls_mpi d;
    mbedtls_ecp_point q;
};

// Both fabrics are kept by reference or pointer and must outlive the initiator. A full handshake
// calls sigma1(), sigma2(), sigma3() and then keys(), each step using what the one before stored.
// The same seed gives the same random and ephemeral key in the first sigma1().
CaseInitiator::CaseInitiator(const CaseTestFabric& fabric, uint16_t session_id, uint32_t seed,
                             const CaseTestFabric* foreign)
    : fabric_(fabric), foreign_(foreign), session_id_(session_id), seed_(seed), ecdh_(new Ecdh) {
    mbedtls_ecp_group_init(&ecdh_->grp);
    mbedtls_mpi_init(&ecdh_->d);
    mbedtls_ecp_point_init(&ecdh_->q);
}

// The mbedTLS members own memory of their own, which delete alone would not release, so they are
// freed first. The class forbids copying because a second owner of ecdh_ would free it again.
CaseInitiator::~CaseInitiator() {
    mbedtls_ecp_group_free(&ecdh_->grp);
    mbedtls_mpi_free(&ecdh_->d);
    mbedtls_ecp_point_free(&ecdh_->q);
    delete ecdh_;
}

// Call this before sigma1(), which computes the MIC from these two values. If the device declines
// and answers with a full Sigma2, sigma2() overwrites the shared secret with the new one.
void CaseInitiator::resume(const Bytes& shared_secret, const Bytes& resumption_id) {
    ask_resumption = true;
    shared_ = shared_secret;
    resume_id_ = resumption_id;
}

namespace {

/* The AES-CCM tag of nothing under HKDF(secret, random ‖ id, info). */
Bytes resume_mic(const Bytes& secret, const Bytes& random, const Bytes& id, const char* info, const char* nonce) {
    // The salt holds the initiator's random and a resumption id, so a MIC fits only this attempt
    // and this id.
    const Bytes key = hkdf16(secret, cat({&random, &id}), info);
    Bytes tag(16);
    // There is no plaintext, only a tag to compute; the one-byte buffer merely provides a valid
    // pointer for a length of 0. No nonce length is passed either, so the nonce text must have the
    // 13 characters of CASE nonces.
    uint8_t nothing[1] = {0};
    if(matter_aes_ccm_encrypt(key.data(), (const uint8_t*)nonce, nullptr, 0, nothing, 0, nothing, tag.data()) !=
       MatterCryptoStatusOk) {
        abort();
    }
    return tag;
}

}  // namespace

Bytes CaseInitiator::sigma1() {
    uint8_t random[32];
    // The random is drawn first and the key pair next, from the same running state. Swapping the
    // two would change both values for any given seed.
    counter_rng(&seed_, random, sizeof random);
    random_.assign(random, random + 32);
    int ret = mbedtls_ecp_group_load(&ecdh_->grp, MBEDTLS_ECP_DP_SECP256R1);
    if(ret == 0) ret = mbedtls_ecp_gen_keypair(&ecdh_->grp, &ecdh_->d, &ecdh_->q, counter_rng, &seed_);
    uint8_t pub[65];
    size_t olen = 0;
    if(ret == 0) ret = mbedtls_ecp_point_write_binary(&ecdh_->grp, &ecdh_->q, MBEDTLS_ECP_PF_UNCOMPRESSED, &olen, pub, 65);
    if(ret != 0) abort();
    eph_public_.assign(pub, pub + 65);
    uint8_t destination[32];
    // For the fault the digest is made for node 0xABCD0002 instead of 0xABCD0001. The message
    // stays well formed, but the device finds no fabric for it.
    const uint64_t node = fault == Fault::WrongDestination ? fabric_.device_node_id + 1 : fabric_.device_node_id;
    matter_case_destination_id(fabric_.ipk.data(), random, fabric_.root_public_key.data(), fabric_.fabric_id, node,
                               destination);
    uint8_t b[400];
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, b, sizeof b);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), random, sizeof random);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(2), session_id_);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(3), destination, sizeof destination);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(4), pub, sizeof pub);
    // Tag numbers start afresh inside the nested structure, so 1 and 2 here do not clash with the
    // random and session id outside. sigma2() reads tag 1 of the responder's counterpart as its
    // idle interval.
    matter_tlv_start_container(&w, matter_tlv_tag_context(5), MatterTlvTypeStructure);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(1), 5000);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(2), 300);
    matter_tlv_end_container(&w);
    if(ask_resumption) {
        // Made-up values of the right length, for a resumption request the device cannot match.
        // After resume() with an id, the real id and its MIC take their place.
        Bytes id(16, 0x5a), mic(16, 0xa5);
        if(!resume_id_.empty()) {
            id = resume_id_;
            mic = resume_mic(shared_, random_, id, "Sigma1_Resume", "NCASE_SigmaS1");
        }
        // Applied last, so the caller's MIC wins over both the made-up and the computed one while
        // the id stays.
        if(!resume_mic_override.empty()) mic = resume_mic_override;
        matter_tlv_put_bytes(&w, matter_tlv_tag_context(6), id.data(), id.size());
        matter_tlv_put_bytes(&w, matter_tlv_tag_context(7), mic.data(), mic.size());
    }
    matter_tlv_end_container(&w);
    size_t n = 0;
    if(matter_tlv_writer_finish(&w, &n) != MatterTlvStatusOk) abort();
    // Keeps exactly the n bytes written, not the whole buffer: Sigma1 is hashed into the Sigma2
    // key, the Sigma3 key and the session keys, and the peer hashes what it received.
    sigma1_.assign(b, b + n);
    return sigma1_;
}

bool CaseInitiator::sigma2(const Bytes& payload, std::string* why) {
    // Stored as received, before any check, because sigma3_around() and keys() hash the message
    // byte for byte.
    sigma2_ = payload;
    MatterTlvReader r;
    matter_tlv_reader_init(&r, payload.data(), payload.size());
    const uint8_t *random = nullptr, *key = nullptr, *encrypted = nullptr;
    size_t random_len = 0, key_len = 0, encrypted_len = 0;
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        *why = "Sigma2 is not a structure";
        return false;
    }
    // Fields are collected by tag in whatever order they come, and unknown tags are passed over. A
    // missing byte field keeps its length of 0 and is caught by the check after the loop.
    while(matter_tlv_next(&r) == MatterTlvStatusOk) {
        const MatterTlvTag t = matter_tlv_reader_tag(&r);
        if(t.number == 1) matter_tlv_get_bytes(&r, &random, &random_len);
        if(t.number == 2) matter_tlv_get_u16(&r, &peer_session_id_);
        if(t.number == 3) matter_tlv_get_bytes(&r, &key, &key_len);
        if(t.number == 4) matter_tlv_get_bytes(&r, &encrypted, &encrypted_len);
        if(t.number == 5 && matter_tlv_enter_container(&r) == MatterTlvStatusOk) {
            while(matter_tlv_next(&r) == MatterTlvStatusOk) {
                if(matter_tlv_reader_tag(&r).number == 1) matter_tlv_get_u32(&r, &peer_idle_);
            }
            // Leaves the nested structure so that the outer loop goes on with the fields behind
            // it.
            matter_tlv_exit_container(&r);
        }
    }
    // The last 16 bytes of the encrypted field are the tag, so a length of 16 or less holds no
    // ciphertext; rejecting it also keeps the subtraction of 16 below from wrapping around.
    if(random_len != 32 || key_len != 65 || encrypted_len <= 16 || peer_session_id_ == 0) {
        *why = "Sigma2 lacks a field";
        return false;
    }
    peer_eph_public_.assign(key, key + 65);
    mbedtls_ecp_point peer;
    mbedtls_mpi z;
    mbedtls_ecp_point_init(&peer);
    mbedtls_mpi_init(&z);
    shared_.assign(32, 0);
    // Reading the point only parses the 65 bytes. Whether it lies on the curve shows in the
    // multiplication behind compute_shared, so failures of either step end in the same message.
    int ret = mbedtls_ecp_point_read_binary(&ecdh_->grp, &peer, key, 65);
    if(ret == 0) ret = mbedtls_ecdh_compute_shared(&ecdh_->grp, &z, &peer, &ecdh_->d, counter_rng, &seed_);
    if(ret == 0) ret = mbedtls_mpi_write_binary(&z, shared_.data(), 32);
    mbedtls_ecp_point_free(&peer);
    mbedtls_mpi_free(&z);
    if(ret != 0) {
        *why = "the responder's key is not on the curve";
        return false;
    }
    const Bytes rnd(random, random + 32);
    const Bytes h1 = sha256({&sigma1_});
    // The order is fixed by the protocol: IPK, responder random, responder ephemeral key, hash of
    // Sigma1. If the two sides saw a different Sigma1 or hold different IPKs, the keys differ and
    // the decryption below fails.
    const Bytes salt = cat({&fabric_.ipk, &rnd, &peer_eph_public_, &h1});
    const Bytes s2k = hkdf16(shared_, salt, "Sigma2");
    // Ciphertext and tag sit back to back: of 500 encrypted bytes, 484 are ciphertext and the tag
    // starts at offset 484.
    Bytes plain(encrypted_len - 16);
    if(matter_aes_ccm_decrypt(s2k.data(), kNonce2, nullptr, 0, encrypted, plain.size(), plain.data(),
                              encrypted + plain.size()) != MatterCryptoStatusOk) {
        *why = "TBEData2 does not decrypt";
        return false;
    }
    matter_tlv_reader_init(&r, plain.data(), plain.size());
    Bytes noc, icac, signature;
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        *why = "TBEData2 is not a structure";
        return false;
    }
    while(matter_tlv_next(&r) == MatterTlvStatusOk) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        if(matter_tlv_get_bytes(&r, &p, &n) != MatterTlvStatusOk) continue;
        const Bytes v(p, p + n);
        switch(matter_tlv_reader_tag(&r).number) {
        case 1: noc = v; break;
        case 2: icac = v; break;
        case 3: signature = v; break;
        // Goes straight into the member, ahead of the checks below, so responder_resumption_id()
        // is to be used only after sigma2() has returned true.
        case 4: resumption_id_ = v; break;
        default: break;
        }
    }
    // The test knows which certificates the device holds, so it compares bytes instead of
    // validating a chain. An intermediate sent for a fabric without one fails here as well.
    if(noc != fabric_.device_noc || icac != fabric_.icac) {
        *why = "TBEData2 carries other certificates than the device's";
        return false;
    }
    if(resumption_id_.size() != 16) {
        *why = "TBEData2 has no resumption id";
        return false;
    }
    MatterCert cert;
    if(matter_cert_decode(noc.data(), noc.size(), &cert) != MatterCertStatusOk) {
        *why = "the device's NOC does not decode";
        return false;
    }
    // The responder is the signer, so its key comes first and ours second; sigma3() passes them
    // the other way round.
    const Bytes signed_data = tbs(noc, icac, peer_eph_public_, eph_public_);
    if(!case_ecdsa_verify(Bytes(cert.public_key, cert.public_key + 65), signed_data.data(), signed_data.size(),
                          signature)) {
        *why = "the TBSData2 signature does not verify with the device's NOC";
        return false;
    }
    return true;
}

Bytes CaseInitiator::sigma3() {
    // ForeignNoc takes effect only if a foreign fabric was given to the constructor; otherwise the
    // own credentials are sent. The encryption keeps using fabric_'s IPK, so the device can still
    // decrypt Sigma3 and meets the fault in the certificate.
    const CaseTestFabric& who = fault == Fault::ForeignNoc && foreign_ ? *foreign_ : fabric_;
    // The intermediate is dropped from the signed data and from the message alike. The signature
    // therefore still matches what is sent, and only the certificate chain is broken.
    const Bytes icac = fault == Fault::NoIcac ? Bytes() : who.icac;
    const Bytes signed_data = tbs(who.controller_noc, icac, eph_public_, peer_eph_public_);
    // The device's key makes a well-formed signature that does not belong to the public key in the
    // controller's NOC.
    const Bytes& key = fault == Fault::BadSignature ? who.device_key : who.controller_key;
    const Bytes signature = case_ecdsa_sign(key, signed_data.data(), signed_data.size());
    uint8_t b[1200];
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, b, sizeof b);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), who.controller_noc.data(), who.controller_noc.size());
    if(!icac.empty()) matter_tlv_put_bytes(&w, matter_tlv_tag_context(2), icac.data(), icac.size());
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(3), signature.data(), signature.size());
    matter_tlv_end_container(&w);
    size_t n = 0;
    if(matter_tlv_writer_finish(&w, &n) != MatterTlvStatusOk) abort();
    return sigma3_around(Bytes(b, b + n));
}

// Encrypts any plaintext under the correct Sigma3 key, so a caller's malformed content gets past
// decryption and reaches the device's parser. Needs the shared secret and both messages from
// sigma1() and sigma2().
Bytes CaseInitiator::sigma3_around(const Bytes& tbe_plain) {
    const size_t n = tbe_plain.size();
    const Bytes h12 = sha256({&sigma1_, &sigma2_});
    const Bytes s3k = hkdf16(shared_, cat({&fabric_.ipk, &h12}), "Sigma3");
    Bytes encrypted(n + 16);
    if(matter_aes_ccm_encrypt(s3k.data(), kNonce3, nullptr, 0, tbe_plain.data(), n, encrypted.data(),
                              encrypted.data() + n) != MatterCryptoStatusOk) {
        abort();
    }
    // Flipped after encryption, so the tag no longer fits. With 300 bytes of plaintext it is byte
    // 150, inside the ciphertext; with none it is the first byte of the tag.
    if(fault == Fault::TamperedSigma3) encrypted[n / 2] ^= 0x01;
    // The 16 spare bytes hold the TLV framing: the start and end of the structure and the control,
    // tag and length bytes of its single field, at most 8 in all.
    Bytes b(encrypted.size() + 16);
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, b.data(), b.size());
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), encrypted.data(), encrypted.size());
    matter_tlv_end_container(&w);
    size_t len = 0;
    if(matter_tlv_writer_finish(&w, &len) != MatterTlvStatusOk) abort();
    // Saves the message as sent, tampering included, since keys() hashes it. A later call replaces
    // it, and the session keys follow the latest Sigma3.
    sigma3_.assign(b.begin(), b.begin() + len);
    return sigma3_;
}

bool CaseInitiator::sigma2_resume(const Bytes& payload, std::string* why) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, payload.data(), payload.size());
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_enter_container(&r) != MatterTlvStatusOk) {
        *why = "Sigma2_Resume is not a structure";
        return false;
    }
    Bytes id, mic;
    while(matter_tlv_next(&r) == MatterTlvStatusOk) {
        const uint8_t* p = nullptr;
        size_t n = 0;
        const uint8_t tag = (uint8_t)matter_tlv_reader_tag(&r).number;
        if(tag == 3) matter_tlv_get_u16(&r, &peer_session_id_);
        if((tag == 1 || tag == 2) && matter_tlv_get_bytes(&r, &p, &n) == MatterTlvStatusOk) {
            (tag == 1 ? id : mic).assign(p, p + n);
        }
        if(tag == 4 && matter_tlv_enter_container(&r) == MatterTlvStatusOk) {
            while(matter_tlv_next(&r) == MatterTlvStatusOk) {
                if(matter_tlv_reader_tag(&r).number == 1) matter_tlv_get_u32(&r, &peer_idle_);
            }
            matter_tlv_exit_container(&r);
        }
    }
    if(id.size() != 16 || mic.size() != 16 || peer_session_id_ == 0) {
        *why = "Sigma2_Resume lacks a field";
        return false;
    }
    // The MIC is computed over the new id the responder has just sent, together with our random
    // from sigma1(). A match shows that the responder knows the old shared secret and that the new
    // id arrived unchanged.
    if(mic != resume_mic(shared_, random_, id, "Sigma2_Resume", "NCASE_SigmaS2")) {
        *why = "the Sigma2_Resume MIC does not match";
        return false;
    }
    // Taken over only once the MIC has matched. resume_id_ keeps the old id, which resumed_keys()
    // still needs.
    resumption_id_ = id;
    return true;
}

MatterSessionKeys CaseInitiator::resumed_keys() const {
    // The salt uses the id that Sigma1 offered, not the new one from Sigma2_Resume. The 48 bytes
    // are cut into three parts: 0 to 15 for i2r, 16 to 31 for r2i and 32 to 47 for the attestation
    // challenge.
    const Bytes k = hkdf16(shared_, cat({&random_, &resume_id_}), "SessionResumptionKeys", 48);
    MatterSessionKeys keys;
    memcpy(keys.i2r, k.data(), 16);
    memcpy(keys.r2i, k.data() + 16, 16);
    memcpy(keys.attestation_challenge, k.data() + 32, 16);
    return keys;
}

Bytes CaseInitiator::eph_private() const {
    Bytes d(32);
    // Written at the full 32 bytes with leading zeros. Before sigma1() the scalar is still zero,
    // and so is the result.
    if(mbedtls_mpi_write_binary(&ecdh_->d, d.data(), d.size()) != 0) abort();
    return d;
}

MatterSessionKeys CaseInitiator::keys() const {
    // All three messages enter the hash, so this belongs after sigma3() and gives the device's
    // keys only if both sides saw identical bytes. A resumed session has no Sigma3 and takes
    // resumed_keys() instead.
    const Bytes h = sha256({&sigma1_, &sigma2_, &sigma3_});
    const Bytes k = hkdf16(shared_, cat({&fabric_.ipk, &h}), "SessionKeys", 48);
    MatterSessionKeys keys;
    memcpy(keys.i2r, k.data(), 16);
    memcpy(keys.r2i, k.data() + 16, 16);
    memcpy(keys.attestation_challenge, k.data() + 32, 16);
    return keys;
}

}  // namespace matter_testing
