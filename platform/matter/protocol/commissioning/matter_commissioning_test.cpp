/* The commissioning clusters on the stand-in's server and the test tables, driven as a
 * controller drives them (commands as TLV through the handlers, in virtual time): the whole
 * sequence matter.js runs, checked with mbedTLS (attestation and CSR signatures, the CSR's
 * key); what survives a restart; the fail-safe's roll-back; every refusal of AddNOC; the
 * access control entries and the privilege they grant. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/server/Server.h"
#include "app/testing/TestPlatform.h"
#include "credentials/DeviceAttestationCredsProvider.h"
#include "kelo/core/log.h"
#include "kelo_test.h"
#include "matter_commissioning.h"
#include "matter_tlv.h"
#include "tlv/testing/matter_tlv_testing.h"
#include "mbedtls/asn1.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/pk.h"
#include "mbedtls/sha256.h"
#include "platform/ConfigurationManager.h"
#include "platform/PlatformManager.h"
#include "commissioning/testing/matter_commissioning_testing.h"

using namespace chip;
using Access::AuthMode;
using Access::Privilege;
using Access::SubjectDescriptor;
using Protocols::InteractionModel::Status;
using namespace matter_commissioning_testing;

// Drives the commissioning handlers through a Node, which owns the attestation provider, the
// module instance and a record of its callbacks, and which takes the stack lock around each call
// into the module. with_node gives a test body an empty store, a started node and a window with a
// PASE session on it; the step helpers then send commands in the order the handlers demand, and
// commission chains them into a committed fabric. The server and the key-value store are
// process-wide, so persistence is tested by restarting the node on the same store, and fail-safe
// expiry by advancing the test timers.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    // Constant bytes keep mbedTLS's entropy the same from run to run. The reported length must
    // equal len, or mbedTLS would count less entropy than it asked for.
    memset(out, 0x5A, len);
    *olen = len;
    return 0;
}

namespace {

constexpr ClusterId kGeneral = 0x0030, kOpCreds = 0x003E, kAcl = 0x001F, kGroupKeys = 0x003F;
constexpr uint64_t kFabricId = 0x1122334455667788ull;
// kNodeId is the id a NOC gives this node, while kAdminNode is the controller's id, sent as the
// admin subject of AddNOC. Access checks use the second and CASE lookups the first.
constexpr uint64_t kNodeId = 0x00000000ABCD0001ull;
constexpr uint64_t kAdminNode = 0x0000000000000001ull;

/* ---- the running node ---- */

struct Node {
    // The SDK is handed a pointer to this provider, so it has to outlive the running server; as a
    // member of Node it also stays the same across restart().
    TestAttestation attestation;
    MatterCommissioning* comm = nullptr;
    // Changes in the order the module reported them. A restart does not clear the list, so tests
    // look at the last element or clear it before the step they examine.
    std::vector<std::pair<uint8_t, MatterCommissioningChange>> changes;
    uint8_t challenge[16];
    // The result get_challenge hands to the module. The challenge bytes are copied out whatever
    // its value.
    bool have_challenge = true;
    uint32_t rng_state = 1;

    // A linear congruential generator whose state lives in the Node: runs are reproducible, yet
    // successive keys differ, also across a restart. The top byte is used because the low bits of
    // such a generator repeat after short periods.
    static int random(void* ctx, unsigned char* out, size_t len) {
        Node* n = static_cast<Node*>(ctx);
        for(size_t i = 0; i < len; i++) {
            n->rng_state = n->rng_state * 1664525u + 1013904223u;
            out[i] = static_cast<unsigned char>(n->rng_state >> 24);
        }
        return 0;
    }
    static void changed(void* ctx, uint8_t index, MatterCommissioningChange change) {
        static_cast<Node*>(ctx)->changes.push_back({index, change});
    }
    static bool get_challenge(void* ctx, uint8_t out[16]) {
        Node* n = static_cast<Node*>(ctx);
        memcpy(out, n->challenge, 16);
        return n->have_challenge;
    }

    // The order matters: the platform comes first, the static resources must be ready before
    // Server::Init, and the module is allocated last because it crashes without a running server.
    // The store is left alone, so whatever an earlier run saved gets loaded.
    void start() {
        for(int i = 0; i < 16; i++) challenge[i] = static_cast<uint8_t>(0xC0 + i);
        chip::Testing::StartPlatform();
        Credentials::SetDeviceAttestationCredentialsProvider(&attestation);
        CommonCaseDeviceServerInitParams params;
        ASSERT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
        DeviceLayer::PlatformMgr().LockChipStack();
        ASSERT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
        // Each callback is followed by its context, so this appears three times: for random, for
        // changed and for get_challenge.
        MatterCommissioningConfig config = {&Server::GetInstance().GetPersistentStorage(), random, this, changed, this,
                                            get_challenge, this};
        comm = matter_commissioning_alloc(&config);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        // Work queued during start-up runs here, after the lock is released, so that a test begins
        // with a settled node.
        chip::Testing::PlatformManagerForTest().RunPending();
    }
    // The module goes before the server because its config points at the server's persistent
    // storage. The stored values are untouched, which is what lets restart() test persistence.
    void stop() {
        DeviceLayer::PlatformMgr().LockChipStack();
        matter_commissioning_free(comm);
        comm = nullptr;
        Server::GetInstance().Shutdown();
        DeviceLayer::PlatformMgr().UnlockChipStack();
        chip::Testing::StopPlatform();
    }
    // Keeps the store and the Node's own fields but replaces comm and the server's state. It does
    // not reopen the commissioning window or set up a PASE session as with_node does.
    void restart() {
        stop();
        start();
    }

    // Looked up again for each call because a restart replaces comm. Callers use the result
    // without a null check, so they must name a cluster the module serves.
    const MatterImClusterHandler* handler(ClusterId cluster) {
        size_t n = 0;
        const MatterImClusterHandler* h = matter_commissioning_handlers(comm, &n);
        for(size_t i = 0; i < n; i++) {
            if(h[i].cluster == cluster) return &h[i];
        }
        return nullptr;
    }

    // Sends one command as TLV fields and copies the outcome into a Reply. A command can end in
    // three ways: not handled, a bare status, or a response command with fields; has_response
    // tells the last two apart.
    Reply invoke(ClusterId cluster, CommandId command, const std::vector<uint8_t>& fields, const SubjectDescriptor& who) {
        Reply reply;
        uint8_t buf[1024];
        // The status starts as Success, unlike in read and write, so a handler has to set it to
        // refuse a command. The response fields go into buf, and fields_len says how much of it
        // was used.
        MatterImCommandReply r = {Status::Success, false, 0, false, 0, buf, sizeof buf, 0};
        DeviceLayer::PlatformMgr().LockChipStack();
        const MatterImClusterHandler* h = handler(cluster);
        reply.handled = h->invoke(h->context, who, app::ConcreteCommandPath(0, cluster, command), fields.data(),
                                  fields.size(), &r);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        // Effects that a command defers to the platform's queue take place before the reply is
        // examined. This runs after unlocking, as in start().
        chip::Testing::PlatformManagerForTest().RunPending();
        reply.status = r.status;
        reply.has_response = r.has_response;
        reply.command = r.response_command;
        reply.fields.assign(buf, buf + r.fields_len);
        return reply;
    }

    // Encodes the attribute under an anonymous tag, so out is one self-contained element that the
    // list and row helpers can parse. out is filled even when the returned status is an error.
    Status read(ClusterId cluster, AttributeId attribute, const SubjectDescriptor& who, std::vector<uint8_t>& out,
                bool fabric_filtered = true) {
        uint8_t buf[2048];
        MatterTlvWriter w;
        matter_tlv_writer_init(&w, buf, sizeof buf);
        // Starting from Failure means that a handler which forgets to set the status cannot pass
        // for a successful read.
        Status status = Status::Failure;
        DeviceLayer::PlatformMgr().LockChipStack();
        const MatterImClusterHandler* h = handler(cluster);
        bool served = h->read(h->context, who, app::ConcreteAttributePath(0, cluster, attribute), fabric_filtered, &w,
                              matter_tlv_tag_anonymous(), &status);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        size_t len = 0;
        EXPECT_TRUE(served);
        EXPECT_EQ(matter_tlv_writer_finish(&w, &len), MatterTlvStatusOk);
        out.assign(buf, buf + len);
        return status;
    }

    // value is the complete TLV of the attribute, by default replacing the whole list. Unlike
    // invoke, this does not run pending work afterwards, so a test that depends on deferred
    // effects has to do so itself.
    Status write(ClusterId cluster, AttributeId attribute, const SubjectDescriptor& who, const std::vector<uint8_t>& value,
                 app::ConcreteDataAttributePath::ListOperation op = app::ConcreteDataAttributePath::ListOperation::ReplaceAll) {
        Status status = Status::Failure;
        DeviceLayer::PlatformMgr().LockChipStack();
        const MatterImClusterHandler* h = handler(cluster);
        EXPECT_TRUE(h->write(h->context, who, app::ConcreteDataAttributePath(0, cluster, attribute, op), value.data(),
                             value.size(), &status));
        DeviceLayer::PlatformMgr().UnlockChipStack();
        return status;
    }

    // A result of 0, which the tests write as static_cast<Privilege>(0), means that no access
    // control entry grants the subject anything.
    Privilege privilege(const SubjectDescriptor& who, EndpointId endpoint, ClusterId cluster) {
        DeviceLayer::PlatformMgr().LockChipStack();
        Privilege p = matter_commissioning_privilege(comm, who, endpoint, cluster);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        return p;
    }
    // Zero until AddNOC succeeds on the PASE session, then the index of the new fabric, and zero
    // again once the fail-safe has taken that fabric back.
    uint8_t pase_fabric() {
        DeviceLayer::PlatformMgr().LockChipStack();
        uint8_t f = matter_commissioning_pase_fabric(comm);
        DeviceLayer::PlatformMgr().UnlockChipStack();
        return f;
    }
};

// Before AddNOC a PASE session belongs to no fabric, hence the default of 0. Steps sent after
// AddNOC pass the new index, as the real session would carry it.
SubjectDescriptor pase(FabricIndex fabric = 0) {
    SubjectDescriptor s;
    s.authMode = AuthMode::kPase;
    s.fabricIndex = fabric;
    s.privilege = Privilege::kAdminister;
    return s;
}

// privilege keeps its default here, and cats stays empty unless a test fills it in.
SubjectDescriptor case_subject(FabricIndex fabric, NodeId node) {
    SubjectDescriptor s;
    s.authMode = AuthMode::kCase;
    s.fabricIndex = fabric;
    s.subject = node;
    return s;
}

void with_node(const std::function<void(Node&)>& body) {
    kelo_test::run_firmware([&] {
        // This has to precede node.start(), which loads whatever the store holds; otherwise
        // fabrics of an earlier test would appear in this one.
        chip::Testing::Kvs().mValues.clear();
        Node node;
        node.start();
        DeviceLayer::PlatformMgr().LockChipStack();
        ASSERT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(), CHIP_NO_ERROR);
        // Puts a commissioning session on the window without running a PASE handshake.
        // GeneralCommissioningAnswers depends on it: an administrator arming over CASE is refused
        // as busy even before the fail-safe is armed.
        Server::GetInstance().GetCommissioningWindowManager().OnPaseSessionEstablished();
        DeviceLayer::PlatformMgr().UnlockChipStack();
        // A failed ASSERT in the body returns from the body alone, so node.stop() still runs and
        // the next test can start the process-wide server again.
        body(node);
        node.stop();
    });
}

/* ---- commissioning steps as a controller sends them ---- */

Reply arm(Node& n, uint16_t seconds, const SubjectDescriptor& who = pase()) {
    // Field 0 is the expiry in seconds, where 0 disarms. The reply's field 0 is a commissioning
    // error code: 0 is OK and 4 is busy with another administrator.
    return n.invoke(kGeneral, 0x00, fields([&](MatterTlvWriter* w) {
                        matter_tlv_put_uint(w, matter_tlv_tag_context(0), seconds);
                        matter_tlv_put_uint(w, matter_tlv_tag_context(1), 7);
                    }),
                    who);
}

/* CSRRequest -> the CSR's public key, checked: NOCSRElements, the attestation signature over
 * elements || challenge, the PKCS#10 signature. */
std::vector<uint8_t> csr(Node& n, const SubjectDescriptor& who = pase(), bool for_update = false) {
    std::vector<uint8_t> nonce(32, 0x4E);
    Reply r = n.invoke(kOpCreds, 0x04, fields([&](MatterTlvWriter* w) {
                           matter_tlv_put_bytes(w, matter_tlv_tag_context(0), nonce.data(), nonce.size());
                           // Left out rather than sent as false for an ordinary request. The
                           // module remembers which kind was asked for, and AddNOC refuses a key
                           // made for an update.
                           if(for_update) matter_tlv_put_bool(w, matter_tlv_tag_context(1), true);
                       }),
                       who);
    EXPECT_TRUE(r.has_response) << "status " << int(r.status);
    EXPECT_EQ(r.command, 0x05u);
    std::vector<uint8_t> elements = r.bytes(0), signature = r.bytes(1);
    std::vector<uint8_t> signed_msg = elements;
    // The challenge is not part of the reply, but the signature covers it. Both sides know it from
    // the session, so a signature from another session would not verify here.
    signed_msg.insert(signed_msg.end(), n.challenge, n.challenge + 16);
    EXPECT_TRUE(n.attestation.verify(signed_msg, signature)) << "attestation signature over elements || challenge";
    EXPECT_EQ(struct_bytes(elements, 2), nonce);
    std::vector<uint8_t> key;
    EXPECT_TRUE(verify_csr(struct_bytes(elements, 1), &key)) << "CSR well-formed and self-signed " << matter_testing::to_hex(struct_bytes(elements, 1));
    // The public key for the test authority to certify. The private half stays in the module until
    // AddNOC or UpdateNOC takes it, or the fail-safe drops it.
    return key;
}

// This command is answered by a bare status, on success too, so the absence of a response command
// is checked each time.
Status add_root(Node& n, const std::vector<uint8_t>& rcac) {
    Reply r = n.invoke(kOpCreds, 0x0B, fields([&](MatterTlvWriter* w) {
                           matter_tlv_put_bytes(w, matter_tlv_tag_context(0), rcac.data(), rcac.size());
                       }),
                       pase());
    EXPECT_FALSE(r.has_response);
    return r.status;
}

Reply add_noc(Node& n, const std::vector<uint8_t>& noc, const std::vector<uint8_t>* icac = nullptr,
              uint64_t admin = kAdminNode, const SubjectDescriptor& who = pase()) {
    // The epoch key of fabrics made through this helper. Tests that compute a destination id must
    // pass the same sixteen 0x1B bytes, or the lookup finds no fabric.
    std::vector<uint8_t> ipk(16, 0x1B);
    return n.invoke(kOpCreds, 0x06, fields([&](MatterTlvWriter* w) {
                        matter_tlv_put_bytes(w, matter_tlv_tag_context(0), noc.data(), noc.size());
                        /* Without an intermediate matter.js sends an empty one. */
                        matter_tlv_put_bytes(w, matter_tlv_tag_context(1), icac ? icac->data() : reinterpret_cast<const uint8_t*>(""),
                                             icac ? icac->size() : 0);
                        matter_tlv_put_bytes(w, matter_tlv_tag_context(2), ipk.data(), ipk.size());
                        // AddNOC creates the fabric's first access control entry for this subject,
                        // which is why kAdminNode can administer the node straight afterwards.
                        matter_tlv_put_uint(w, matter_tlv_tag_context(3), admin);
                        // The vendor id, which the first test reads back from the fabrics
                        // attribute.
                        matter_tlv_put_uint(w, matter_tlv_tag_context(4), 0xFFF1);
                    }),
                    who);
}

Reply complete(Node& n, const SubjectDescriptor& who) {
    // The command has no fields, so the outcome depends on the fail-safe's state and on who sends
    // it. Once AddNOC has run, the sender must be a CASE subject of the new fabric.
    return n.invoke(kGeneral, 0x04, fields([](MatterTlvWriter*) {}), who);
}

/* ArmFailSafe .. AddNOC over PASE for `ca`; the new fabric's index. */
FabricIndex commission_until_noc(Node& n, TestCa& ca, uint64_t node_id = kNodeId) {
    // Each step needs the one before: the fail-safe must be armed before anything is staged, the
    // NOC must certify the key from this CSR, and it must chain to the root added here. On return
    // the fail-safe is still armed and the fabric is not committed.
    EXPECT_EQ(arm(n, 60).uint(0), 0u);
    std::vector<uint8_t> key = csr(n);
    EXPECT_EQ(add_root(n, ca.rcac()), Status::Success);
    Reply r = add_noc(n, ca.noc(key, node_id));
    EXPECT_EQ(r.uint(0), 0u) << "NOCResponse OK";
    return static_cast<FabricIndex>(r.uint(1));
}

FabricIndex commission(Node& n, TestCa& ca, uint64_t node_id = kNodeId) {
    FabricIndex index = commission_until_noc(n, ca, node_id);
    // Sent over CASE from the new fabric, as a controller does after reconnecting. Completion
    // closes the commissioning window, so a test that commissions a second fabric has to open the
    // window again first.
    EXPECT_EQ(complete(n, case_subject(index, kAdminNode)).uint(0), 0u);
    return index;
}

/* ---- tests ---- */

TEST(MatterCommissioning, TheWholeSequenceOfAControllerCommitsAFabricThatSurvivesARestart) {
    with_node([](Node& n) {
        TestCa ca(kFabricId);
        Reply armed = arm(n, 60);
        ASSERT_TRUE(armed.has_response);
        EXPECT_EQ(armed.command, 0x01u);
        EXPECT_EQ(armed.uint(0), 0u);

        // Location 0 is indoor, the one value this device accepts, and "XX" is a placeholder
        // country. GeneralCommissioningAnswers covers the refusals.
        Reply regulatory = n.invoke(kGeneral, 0x02, fields([](MatterTlvWriter* w) {
                                        matter_tlv_put_uint(w, matter_tlv_tag_context(0), 0);
                                        matter_tlv_put_utf8(w, matter_tlv_tag_context(1), "XX", 2);
                                        matter_tlv_put_uint(w, matter_tlv_tag_context(2), 8);
                                    }),
                                    pase());
        EXPECT_EQ(regulatory.command, 0x03u);
        EXPECT_EQ(regulatory.uint(0), 0u);

        // Type 1 asks for the device's own attestation certificate and type 2 for the intermediate
        // above it; both come back exactly as the provider supplies them.
        for(uint8_t type : {1, 2}) {
            Reply chain = n.invoke(kOpCreds, 0x02, fields([&](MatterTlvWriter* w) {
                                       matter_tlv_put_uint(w, matter_tlv_tag_context(0), type);
                                   }),
                                   pase());
            EXPECT_EQ(chain.command, 0x03u);
            EXPECT_EQ(chain.bytes(0), type == 1 ? n.attestation.dac : n.attestation.pai);
        }

        std::vector<uint8_t> nonce(32, 0xA7);
        Reply att = n.invoke(kOpCreds, 0x00, fields([&](MatterTlvWriter* w) {
                                 matter_tlv_put_bytes(w, matter_tlv_tag_context(0), nonce.data(), nonce.size());
                             }),
                             pase());
        ASSERT_EQ(att.command, 0x01u);
        std::vector<uint8_t> elements = att.bytes(0), msg = att.bytes(0);
        // Same rule as for the CSR: what is signed is the elements followed by the 16 challenge
        // bytes, which are not in the reply.
        msg.insert(msg.end(), n.challenge, n.challenge + 16);
        EXPECT_TRUE(n.attestation.verify(msg, att.bytes(1))) << "AttestationSignature over elements || challenge";
        EXPECT_EQ(struct_bytes(elements, 1), n.attestation.cd);
        EXPECT_EQ(struct_bytes(elements, 2), nonce);
        EXPECT_EQ(struct_uint(elements, 3), 0u) << "timestamp";

        std::vector<uint8_t> key = csr(n);
        EXPECT_EQ(add_root(n, ca.rcac()), Status::Success);
        Reply noc = add_noc(n, ca.noc(key, kNodeId));
        ASSERT_EQ(noc.command, 0x08u);
        EXPECT_EQ(noc.uint(0), 0u);
        const FabricIndex index = static_cast<FabricIndex>(noc.uint(1));
        EXPECT_EQ(n.pase_fabric(), index);
        // The owner is told of the fabric at AddNOC, before CommissioningComplete, and exactly
        // once.
        ASSERT_EQ(n.changes.size(), 1u);
        EXPECT_EQ(n.changes[0], std::make_pair(index, MatterCommissioningChangeAdded));

        /* CASE finds the fabric and signs with the CSR's key. */
        MatterCaseFabric found;
        std::vector<uint8_t> random(32, 0x77);
        // A CASE initiator names a fabric by a keyed hash over its random value, root key, fabric
        // id and node id. The epoch key is the one add_noc sends, so the node's derived key gives
        // the same hash.
        std::vector<uint8_t> dest = ca.destination_id(random, kNodeId, std::vector<uint8_t>(16, 0x1B));
        ASSERT_TRUE(matter_commissioning_case_fabric(n.comm, dest.data(), random.data(), &found));
        EXPECT_EQ(found.fabric_index, index);
        EXPECT_EQ(found.node_id, kNodeId);
        EXPECT_EQ(found.fabric_id, kFabricId);
        EXPECT_EQ(std::vector<uint8_t>(found.rcac, found.rcac + found.rcac_len), ca.rcac());
        uint8_t sig[64];
        const uint8_t sigma[] = "sigma2 to be signed";
        // sizeof includes the string's terminating zero; the verification below covers the same
        // bytes.
        ASSERT_TRUE(matter_commissioning_sign(n.comm, index, sigma, sizeof sigma, sig));
        EXPECT_TRUE(verify_raw(key, std::vector<uint8_t>(sigma, sigma + sizeof sigma), std::vector<uint8_t>(sig, sig + 64)));

        // Tried while the fail-safe is still armed. After a successful completion the answer would
        // be 3, for no fail-safe, and this refusal would go untested.
        EXPECT_EQ(complete(n, pase(index)).uint(0), 2u) << "InvalidAuthentication over PASE after AddNOC";
        Reply done = complete(n, case_subject(index, kAdminNode));
        EXPECT_EQ(done.command, 0x05u);
        EXPECT_EQ(done.uint(0), 0u);
        auto& platform = chip::Testing::PlatformManagerForTest();
        EXPECT_NE(std::find(platform.mDispatched.begin(), platform.mDispatched.end(),
                            DeviceLayer::DeviceEventType::kCommissioningComplete),
                  platform.mDispatched.end());
        // Completion ends the fail-safe and closes the window, so nothing remains that could roll
        // the fabric back.
        EXPECT_FALSE(Server::GetInstance().GetFailSafeContext().IsFailSafeArmed());
        EXPECT_FALSE(Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen());
        EXPECT_EQ(n.privilege(case_subject(index, kAdminNode), 1, 0x0006), Privilege::kAdminister);

        // From here on everything is read back from the store. found holds pointers to the
        // certificates rather than copies, so it is fetched again and not reused.
        n.restart();
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 1u);
        ASSERT_TRUE(matter_commissioning_case_fabric(n.comm, dest.data(), random.data(), &found)) << "after a restart";
        ASSERT_TRUE(matter_commissioning_sign(n.comm, index, sigma, sizeof sigma, sig));
        // key was returned by the CSR step before the restart, so this proves that the private
        // half was stored and reloaded intact.
        EXPECT_TRUE(verify_raw(key, std::vector<uint8_t>(sigma, sigma + sizeof sigma), std::vector<uint8_t>(sig, sig + 64)));
        EXPECT_EQ(n.privilege(case_subject(index, kAdminNode), 0, 0x001F), Privilege::kAdminister);
        EXPECT_EQ(n.privilege(case_subject(index, 0x42), 1, 0x0006), static_cast<Privilege>(0)) << "no entry, no access";

        std::vector<uint8_t> fabrics;
        EXPECT_EQ(n.read(kOpCreds, 0x0001, case_subject(index, kAdminNode), fabrics), Status::Success);
        std::vector<FabricRow> rows = fabric_rows(fabrics);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].fabric_id, kFabricId);
        EXPECT_EQ(rows[0].node_id, kNodeId);
        EXPECT_EQ(rows[0].vendor, 0xFFF1u);
        EXPECT_EQ(rows[0].index, index);
        EXPECT_EQ(rows[0].root_key, ca.root_public_key());
        std::vector<uint8_t> nocs;
        EXPECT_EQ(n.read(kOpCreds, 0x0000, case_subject(index, kAdminNode), nocs), Status::Success);
        // Comparing whole certificates works because the test authority produces the same bytes
        // again for the same key and node id.
        EXPECT_EQ(list_struct_bytes(nocs, 1), std::vector<std::vector<uint8_t>>{ca.noc(key, kNodeId)});
    });
}

TEST(MatterCommissioning, FailSafeExpiryBeforeCompletionTakesEverythingBack) {
    with_node([](Node& n) {
        TestCa ca(kFabricId);
        const FabricIndex index = commission_until_noc(n, ca);
        ASSERT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 1u);
        // 60000 ms is exactly the 60 seconds that commission_until_noc armed. The roll-back may be
        // queued by the timer, so pending work runs before the checks.
        chip::Testing::Timers().AdvanceTime(60000);
        chip::Testing::PlatformManagerForTest().RunPending();
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 0u);
        EXPECT_EQ(n.pase_fabric(), 0u);
        MatterCaseFabric found;
        std::vector<uint8_t> random(32, 0x77);
        std::vector<uint8_t> dest = ca.destination_id(random, kNodeId, std::vector<uint8_t>(16, 0x1B));
        EXPECT_FALSE(matter_commissioning_case_fabric(n.comm, dest.data(), random.data(), &found));
        EXPECT_EQ(n.privilege(case_subject(index, kAdminNode), 0, 0x001F), static_cast<Privilege>(0));
        EXPECT_EQ(n.changes.back(), std::make_pair(index, MatterCommissioningChangeRemoved));
        // Keys starting with "f/" belong to single fabrics. rfind with position 0 matches at the
        // very start of the key, so a result other than 0 means that the prefix is absent.
        for(const auto& kv : chip::Testing::Kvs().mValues) {
            EXPECT_NE(kv.first.rfind("f/", 0), 0u) << kv.first << " left behind";
            EXPECT_NE(kv.first, "g/fs/c");
        }
        /* The CSR key and the root went too: a new attempt starts from the beginning. */
        EXPECT_EQ(arm(n, 60).uint(0), 0u);
        // With both the CSR key and the root gone, the missing CSR is the one reported, so AddNOC
        // checks for the key first. The next attempt supplies a key, and then the missing root
        // shows up as error 3.
        Reply noc = add_noc(n, ca.noc(ca.node_key_public(), kNodeId));
        EXPECT_EQ(noc.uint(0), 4u) << "MissingCsr";
        std::vector<uint8_t> key = csr(n);
        EXPECT_EQ(add_noc(n, ca.noc(key, kNodeId)).uint(0), 3u) << "InvalidNOC: no root under this fail-safe";
    });
}

TEST(MatterCommissioning, AStopUnderTheFailSafeRollsTheFabricBackAtTheNextStart) {
    with_node([](Node& n) {
        TestCa ca(kFabricId);
        commission_until_noc(n, ca);
        // The test timers are not advanced, so expiry cannot be what removes the fabric. The next
        // start has to notice that it was never committed and delete its records.
        n.restart();
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 0u);
        for(const auto& kv : chip::Testing::Kvs().mValues) EXPECT_NE(kv.first.rfind("f/", 0), 0u) << kv.first;
    });
}

// One way for AddNOC to fail. A refusal arrives either as a NOCResponse carrying noc_status or as
// a bare interaction status, and has_response selects which of the two fields the loop compares.
struct NocCase {
    const char* name;
    /* Prepares the node (armed, CSR, root as the case needs) and returns the AddNOC reply. */
    std::function<Reply(Node&, TestCa&)> run;
    bool has_response;
    uint64_t noc_status; /* NOCResponse StatusCode */
    Status status;       /* without a response */
};

// Each case spoils one thing in an otherwise valid sequence, so the expected code can be traced to
// a single check. The cases run on separate nodes with empty stores, because several of them leave
// fabrics or an armed fail-safe behind.
TEST(MatterCommissioning, AddNocRefusals) {
    const NocCase cases[] = {
        {"NOC for another key",
         [](Node& n, TestCa& ca) {
             arm(n, 60);
             csr(n);
             add_root(n, ca.rcac());
             // The certificate is valid and chains to the added root, but it certifies the
             // authority's own node key instead of the one from the CSR. The node would hold no
             // private key for it.
             return add_noc(n, ca.noc(ca.node_key_public(), kNodeId));
         },
         true, 1, Status::Success},
        {"chain of another root",
         [](Node& n, TestCa& ca) {
             // Same fabric id as ca, so the chain check is the one that has to notice the
             // difference.
             TestCa other(kFabricId, 99);
             arm(n, 60);
             std::vector<uint8_t> key = csr(n);
             add_root(n, ca.rcac());
             return add_noc(n, other.noc(key, kNodeId));
         },
         true, 3, Status::Success},
        {"ICAC of another root",
         [](Node& n, TestCa& ca) {
             TestCa other(kFabricId, 99);
             arm(n, 60);
             std::vector<uint8_t> key = csr(n);
             add_root(n, ca.rcac());
             std::vector<uint8_t> icac = other.icac();
             // NOC, intermediate and their root agree with each other; they just do not lead to
             // the root that was added. Checking only the link between NOC and intermediate would
             // let this pass.
             return add_noc(n, other.noc_from_icac(key, kNodeId), &icac);
         },
         true, 3, Status::Success},
        {"node id outside the operational range",
         [](Node& n, TestCa& ca) {
             arm(n, 60);
             std::vector<uint8_t> key = csr(n);
             add_root(n, ca.rcac());
             // Operational node ids end at 0xFFFFFFEFFFFFFFFF, and this one lies above that, in a
             // range reserved for other uses.
             return add_noc(n, ca.noc(key, 0xFFFFFFFB00000001ull));
         },
         true, 2, Status::Success},
        {"admin subject of no kind",
         [](Node& n, TestCa& ca) {
             arm(n, 60);
             std::vector<uint8_t> key = csr(n);
             add_root(n, ca.rcac());
             // Zero is neither an operational node id nor a CASE authenticated tag, the two kinds
             // of subject that may administer a fabric.
             return add_noc(n, ca.noc(key, kNodeId), nullptr, 0);
         },
         true, 6, Status::Success},
        {"without CSRRequest",
         [](Node& n, TestCa& ca) {
             arm(n, 60);
             add_root(n, ca.rcac());
             return add_noc(n, ca.noc(ca.node_key_public(), kNodeId));
         },
         true, 4, Status::Success},
        {"without the fail-safe",
         [](Node& n, TestCa& ca) { return add_noc(n, ca.noc(ca.node_key_public(), kNodeId)); }, false, 0,
         Status::FailsafeRequired},
        {"a second AddNOC under one fail-safe",
         [](Node& n, TestCa& ca) {
             // The first AddNOC succeeds and leaves the fail-safe armed. The module remembers that
             // a NOC command has run under it, so the second is refused by a bare status whatever
             // its certificate holds.
             commission_until_noc(n, ca);
             return add_noc(n, ca.noc(ca.node_key_public(), kNodeId));
         },
         false, 0, Status::ConstraintError},
        {"IPK of the wrong size",
         [](Node& n, TestCa& ca) {
             arm(n, 60);
             std::vector<uint8_t> key = csr(n);
             add_root(n, ca.rcac());
             std::vector<uint8_t> noc = ca.noc(key, kNodeId);
             return n.invoke(kOpCreds, 0x06, fields([&](MatterTlvWriter* w) {
                                 matter_tlv_put_bytes(w, matter_tlv_tag_context(0), noc.data(), noc.size());
                                 // The first 15 bytes of the NOC serve as a key one byte short of
                                 // the required 16. The command is built by hand because add_noc
                                 // sends a key of the right size.
                                 matter_tlv_put_bytes(w, matter_tlv_tag_context(2), noc.data(), 15);
                                 matter_tlv_put_uint(w, matter_tlv_tag_context(3), kAdminNode);
                                 matter_tlv_put_uint(w, matter_tlv_tag_context(4), 0xFFF1);
                             }),
                             pase());
         },
         false, 0, Status::InvalidCommand},
        {"full fabric table",
         [](Node& n, TestCa&) {
             // Commissions a distinct fabric for each slot. Each completion closes the window, so
             // it is reopened at the end of every round, including the last, for the attempt that
             // must fail.
             for(uint64_t i = 0; i < kMaxFabrics; i++) {
                 TestCa each(kFabricId + i);
                 commission(n, each);
                 DeviceLayer::PlatformMgr().LockChipStack();
                 EXPECT_EQ(Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(),
                           CHIP_NO_ERROR);
                 DeviceLayer::PlatformMgr().UnlockChipStack();
             }
             // An id well away from those used in the loop, so that the refusal comes from the
             // full table (5) and not from a fabric conflict (9).
             TestCa last(kFabricId + 100);
             arm(n, 60);
             std::vector<uint8_t> key = csr(n);
             add_root(n, last.rcac());
             return add_noc(n, last.noc(key, kNodeId));
         },
         true, 5, Status::Success},
        {"a fabric the node already has",
         [](Node& n, TestCa& ca) {
             commission(n, ca);
             DeviceLayer::PlatformMgr().LockChipStack();
             Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow();
             DeviceLayer::PlatformMgr().UnlockChipStack();
             arm(n, 60);
             std::vector<uint8_t> key = csr(n);
             add_root(n, ca.rcac());
             // A fabric is identified by its root key and fabric id, so a different node id does
             // not make this a new one.
             return add_noc(n, ca.noc(key, kNodeId + 1));
         },
         true, 9, Status::Success},
    };
    for(const NocCase& c : cases) {
        SCOPED_TRACE(c.name);
        with_node([&](Node& n) {
            TestCa ca(kFabricId);
            const uint8_t before = Server::GetInstance().GetFabricTable().FabricCount();
            (void)before;
            Reply r = c.run(n, ca);
            ASSERT_EQ(r.has_response, c.has_response) << "status " << int(r.status);
            if(c.has_response) {
                EXPECT_EQ(r.command, 0x08u);
                EXPECT_EQ(r.uint(0), c.noc_status);
                EXPECT_FALSE(r.has_field(1)) << "no fabric index on a refusal";
            } else {
                EXPECT_EQ(r.status, c.status);
            }
        });
    }
}

TEST(MatterCommissioning, GeneralCommissioningAnswers) {
    with_node([](Node& n) {
        TestCa ca(kFabricId);
        EXPECT_EQ(complete(n, pase()).uint(0), 3u) << "NoFailSafe";
        // Nothing is armed yet. The refusal comes from the PASE session that with_node put on the
        // window, and fabric 3 does not need to exist for it.
        EXPECT_EQ(arm(n, 60, case_subject(3, 9)).uint(0), 4u) << "busy: a commissioning session is on the window";
        EXPECT_EQ(arm(n, 60).uint(0), 0u);
        // The same code for a different reason: the fail-safe is now held by the PASE session,
        // which is on no fabric, and the request comes from fabric 3.
        EXPECT_EQ(arm(n, 60, case_subject(3, 9)).uint(0), 4u) << "BusyWithOtherAdmin";
        Reply outdoor = n.invoke(kGeneral, 0x02, fields([](MatterTlvWriter* w) {
                                     matter_tlv_put_uint(w, matter_tlv_tag_context(0), 1);
                                     matter_tlv_put_utf8(w, matter_tlv_tag_context(1), "XX", 2);
                                     matter_tlv_put_uint(w, matter_tlv_tag_context(2), 0);
                                 }),
                                 pase());
        EXPECT_EQ(outdoor.uint(0), 1u) << "ValueOutsideRange: the device is indoor only";
        auto regulatory = [&](uint8_t location, const char* country) {
            return n.invoke(kGeneral, 0x02, fields([&](MatterTlvWriter* w) {
                                matter_tlv_put_uint(w, matter_tlv_tag_context(0), location);
                                matter_tlv_put_utf8(w, matter_tlv_tag_context(1), country, strlen(country));
                                matter_tlv_put_uint(w, matter_tlv_tag_context(2), 0);
                            }),
                            pase());
        };
        // Locations run from 0 to 2, so 3 gives the same error code as outdoor on an indoor-only
        // device. A badly sized country code is instead refused with a bare status.
        EXPECT_EQ(regulatory(3, "XX").uint(0), 1u) << "no such location";
        EXPECT_EQ(regulatory(0, "XXX").status, Status::ConstraintError) << "country codes have two letters";
        EXPECT_EQ(regulatory(0, "DE").uint(0), 0u);
        // Two letters and the terminating zero. The value was stored by the successful call just
        // above.
        char country[3] = {};
        size_t country_len = 0;
        EXPECT_EQ(DeviceLayer::ConfigurationMgr().GetCountryCode(country, sizeof country, country_len), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(country, country_len), "DE");
        // Field 0 is sent as text where an integer is required. The command is rejected with a
        // status, and the fail-safe armed earlier stays as it was.
        EXPECT_EQ(n.invoke(kGeneral, 0x00, fields([](MatterTlvWriter* w) {
                               matter_tlv_put_utf8(w, matter_tlv_tag_context(0), "x", 1);
                           }),
                           pase())
                      .status,
                  Status::InvalidCommand);
        // Disarming works like an expiry, so the completion that follows finds no fail-safe, as at
        // the start of the test.
        EXPECT_EQ(arm(n, 0).uint(0), 0u) << "expiry 0 disarms";
        EXPECT_FALSE(Server::GetInstance().GetFailSafeContext().IsFailSafeArmed());
        EXPECT_EQ(complete(n, pase()).uint(0), 3u);
        // For an unknown command the handler returns false instead of setting a status, leaving
        // the answer to its caller.
        EXPECT_FALSE(n.invoke(kGeneral, 0x77, {}, pase()).handled);
    });
}

TEST(MatterCommissioning, RemoveFabricAndLabels) {
    with_node([](Node& n) {
        TestCa a(kFabricId), b(kFabricId + 1);
        FabricIndex ia = commission(n, a);
        DeviceLayer::PlatformMgr().LockChipStack();
        Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow();
        DeviceLayer::PlatformMgr().UnlockChipStack();
        FabricIndex ib = commission(n, b, kNodeId + 5);
        auto label = [&](FabricIndex who, const char* text) {
            return n.invoke(kOpCreds, 0x09, fields([&](MatterTlvWriter* w) {
                                matter_tlv_put_utf8(w, matter_tlv_tag_context(0), text, strlen(text));
                            }),
                            case_subject(who, kAdminNode));
        };
        EXPECT_EQ(label(ia, "Kitchen").uint(0), 0u);
        // Labels must be unique over all fabrics on the node, so the check has to look beyond the
        // sender's own.
        EXPECT_EQ(label(ib, "Kitchen").uint(0), 10u) << "LabelConflict";
        // 34 characters, two more than the 32 a label may have.
        EXPECT_EQ(label(ib, "0123456789012345678901234567890123").status, Status::ConstraintError);
        // Seven characters, as in "Kitchen": neither refused label disturbed the first fabric's.
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FindFabricWithIndex(ia)->GetFabricLabel().size(), 7u);

        // Sent by an administrator of the second fabric, since one fabric may remove another. The
        // index is a 64-bit value here so that a test can name one that does not exist, such as
        // 77.
        auto remove = [&](uint64_t index) {
            return n.invoke(kOpCreds, 0x0A, fields([&](MatterTlvWriter* w) {
                                matter_tlv_put_uint(w, matter_tlv_tag_context(0), index);
                            }),
                            case_subject(ib, kAdminNode));
        };
        EXPECT_EQ(remove(77).uint(0), 11u) << "InvalidFabricIndex";
        Reply removed = remove(ia);
        EXPECT_EQ(removed.uint(0), 0u);
        EXPECT_EQ(removed.uint(1), ia);
        EXPECT_EQ(n.changes.back(), std::make_pair(ia, MatterCommissioningChangeRemoved));
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 1u);
        EXPECT_EQ(n.privilege(case_subject(ia, kAdminNode), 0, 0x001F), static_cast<Privilege>(0));
        EXPECT_EQ(n.privilege(case_subject(ib, kAdminNode), 0, 0x001F), Privilege::kAdminister);
        for(const auto& kv : chip::Testing::Kvs().mValues) {
            // The closing slash is part of the prefix, so looking for fabric 1 would not match
            // keys of fabric 10.
            EXPECT_NE(kv.first.rfind("f/" + std::to_string(ia) + "/", 0), 0u) << kv.first << " of the removed fabric";
        }
        std::vector<uint8_t> roots;
        n.read(kOpCreds, 0x0004, case_subject(ib, kAdminNode), roots);
        // Just the remaining root is listed, which shows that the removed fabric's certificate
        // left memory as well as the store.
        EXPECT_EQ(list_bytes(roots), std::vector<std::vector<uint8_t>>{b.rcac()});
    });
}

TEST(MatterCommissioning, AFactoryResetTakesEveryFabricsCredentials) {
    with_node([](Node& n) {
        TestCa a(kFabricId), b(kFabricId + 1);
        const FabricIndex ia = commission(n, a);
        DeviceLayer::PlatformMgr().LockChipStack();
        Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow();
        DeviceLayer::PlatformMgr().UnlockChipStack();
        const FabricIndex ib = commission(n, b);
        // Drops the two additions, so that the count of two below stands for the two removals.
        n.changes.clear();
        // This only schedules the reset; the fabrics are removed when the pending work runs.
        Server::GetInstance().ScheduleFactoryReset();
        chip::Testing::PlatformManagerForTest().RunPending();
        EXPECT_EQ(n.changes.size(), 2u);
        for(FabricIndex index : {ia, ib}) {
            EXPECT_NE(std::find(n.changes.begin(), n.changes.end(), std::make_pair(index, MatterCommissioningChangeRemoved)),
                      n.changes.end());
            EXPECT_EQ(n.privilege(case_subject(index, kAdminNode), 0, 0x003E), static_cast<Privilege>(0));
        }
        for(const auto& kv : chip::Testing::Kvs().mValues) EXPECT_NE(kv.first.rfind("f/", 0), 0u) << kv.first;
    });
}

TEST(MatterCommissioning, AccessControlEntriesWrittenReadAndPersisted) {
    with_node([](Node& n) {
        TestCa ca(kFabricId);
        const FabricIndex index = commission(n, ca);
        const SubjectDescriptor admin = case_subject(index, kAdminNode);
        // The upper half marks a CASE authenticated tag. The lower half, 0x00AB0002, holds the
        // identifier 0x00AB and the version 2, and a subject matches with the same identifier and
        // a version of at least 2.
        const uint64_t cat = 0xFFFFFFFD00AB0002ull;
        // Each spec gives privilege, authentication mode, subjects and targets. The administrator
        // comes first, since the write replaces the whole list and would otherwise lock it out.
        // The second entry lets node 0x99 or the tag operate cluster 6 on endpoint 1, and the
        // third lets any CASE subject view endpoints of device type 0x0100.
        const std::vector<AclSpec> shape = {
            {5, 2, {kAdminNode}, {}},
            {3, 2, {0x99, cat}, {{true, 0x0006, true, 1, false, 0}}},
            {1, 2, {}, {{false, 0, false, 0, true, 0x0100}}},
        };
        std::vector<uint8_t> acl = entries(shape);
        EXPECT_EQ(n.write(kAcl, 0x0000, admin, acl), Status::Success);
        struct Check {
            // A request and the privilege it should get; cat 0 means no tag. Node 0x99 on endpoint
            // 1, cluster 6 matches the second and third entries, and the higher one, operate,
            // wins. On cluster 3 just the third applies, giving view. Tag 0x00AB0003 is newer than
            // version 2 and operates, while 0x00AB0001 is too old and falls back to view.
            NodeId node;
            uint32_t cat;
            EndpointId endpoint;
            ClusterId cluster;
            Privilege want;
        } checks[] = {
            {kAdminNode, 0, 0, 0x003E, Privilege::kAdminister},
            {0x99, 0, 1, 0x0006, Privilege::kOperate},
            {0x99, 0, 1, 0x0003, Privilege::kView},
            {0x99, 0, 0, 0x0028, static_cast<Privilege>(0)},
            {0x1234, 0x00AB0003, 1, 0x0006, Privilege::kOperate},
            {0x1234, 0x00AB0001, 1, 0x0006, Privilege::kView},
            {0x1234, 0x00AC0002, 0, 0x0006, static_cast<Privilege>(0)},
        };
        // Run after the write, after the restart and after the refused writes, so that each time
        // the same entries must be in force.
        auto check_all = [&] {
            for(const Check& c : checks) {
                SubjectDescriptor s = case_subject(index, c.node);
                s.cats[0] = c.cat;
                EXPECT_EQ(n.privilege(s, c.endpoint, c.cluster), c.want) << std::hex << c.node << " cat " << c.cat;
            }
        };
        check_all();
        // The same node id on another fabric index gets nothing, because a node id means something
        // only within its own fabric.
        SubjectDescriptor other = case_subject(index + 1, kAdminNode);
        EXPECT_EQ(n.privilege(other, 0, 0x003E), static_cast<Privilege>(0)) << "entries are per fabric";
        // The third entry accepts any subject, but just for the CASE mode, so a group message on
        // the same fabric and endpoint gains nothing from it.
        SubjectDescriptor group;
        group.authMode = AuthMode::kGroup;
        group.fabricIndex = index;
        group.subject = 0x0101;
        EXPECT_EQ(n.privilege(group, 1, 0x0006), static_cast<Privilege>(0));

        std::vector<uint8_t> read;
        EXPECT_EQ(n.read(kAcl, 0x0000, admin, read), Status::Success);
        // Passing index adds the fabric field that the node fills in on reading; the list was
        // written without it.
        EXPECT_EQ(read, entries(shape, index)) << "the list as written, with the fabric index";
        n.restart();
        check_all();
        EXPECT_EQ(n.read(kAcl, 0x0000, admin, read), Status::Success);
        EXPECT_EQ(read, entries(shape, index));

        // The status tells the kinds of refusal apart: ConstraintError for values an entry may not
        // have, InvalidDataType for TLV that does not parse as the list, and ResourceExhausted for
        // lists over the module's limits of 4 subjects, 3 targets and 4 entries per fabric, each
        // exceeded by one.
        const struct Bad {
            const char* name;
            std::vector<uint8_t> value;
            Status want;
        } bad[] = {
            {"PASE entry", entries({{5, 1, {}, {}}}), Status::ConstraintError},
            {"group administers", entries({{5, 3, {0x0101}, {}}}), Status::ConstraintError},
            {"privilege 6", entries({{6, 2, {}, {}}}), Status::ConstraintError},
            {"CAT of version 0", entries({{3, 2, {0xFFFFFFFD00AB0000ull}, {}}}), Status::ConstraintError},
            {"node id outside the range", entries({{3, 2, {0xFFFFFFFF00000001ull}, {}}}), Status::ConstraintError},
            {"five subjects", entries({{3, 2, {1, 2, 3, 4, 5}, {}}}), Status::ResourceExhausted},
            {"four targets",
             entries({{3, 2, {}, {{true, 6, false, 0, false, 0}, {true, 6, false, 0, false, 0}, {true, 6, false, 0, false, 0},
                                  {true, 6, false, 0, false, 0}}}}),
             Status::ResourceExhausted},
            {"empty target", entries({{3, 2, {}, {{false, 0, false, 0, false, 0}}}}), Status::ConstraintError},
            {"endpoint and device type", entries({{3, 2, {}, {{false, 0, true, 1, true, 0x100}}}}), Status::ConstraintError},
            {"five entries", entries({{3, 2, {}, {}}, {3, 2, {}, {}}, {3, 2, {}, {}}, {3, 2, {}, {}}, {3, 2, {}, {}}}),
             Status::ResourceExhausted},
            {"not a list", fields([](MatterTlvWriter*) {}), Status::InvalidDataType},
            {"truncated", std::vector<uint8_t>(acl.begin(), acl.begin() + acl.size() / 2), Status::InvalidDataType},
        };
        for(const Bad& b : bad) {
            EXPECT_EQ(n.write(kAcl, 0x0000, admin, b.value), b.want) << b.name;
        }
        check_all();  // nothing of a refused write was kept
    });
}

TEST(MatterCommissioning, GroupKeyManagementHoldsNoKeys) {
    with_node([](Node& n) {
        std::vector<uint8_t> out;
        EXPECT_EQ(n.read(kGroupKeys, 0x0000, pase(), out), Status::Success);
        EXPECT_EQ(list_bytes(out).size(), 0u);
        EXPECT_EQ(n.read(kGroupKeys, 0x0001, pase(), out), Status::Success);
        // No key set can be added, whatever the fields say, and looking one up finds nothing.
        // Commands and writes that ask for no storage, such as writing an empty list, still
        // succeed.
        EXPECT_EQ(n.invoke(kGroupKeys, 0x00, fields([](MatterTlvWriter*) {}), pase()).status, Status::ResourceExhausted);
        EXPECT_EQ(n.invoke(kGroupKeys, 0x01, fields([](MatterTlvWriter*) {}), pase()).status, Status::NotFound);
        Reply all = n.invoke(kGroupKeys, 0x04, fields([](MatterTlvWriter*) {}), pase());
        EXPECT_EQ(all.command, 0x05u);
        EXPECT_EQ(n.write(kGroupKeys, 0x0000, pase(), empty_list()), Status::Success);
    });
}

// Both runs are identical up to the end of the update, so any difference in what is stored
// afterwards comes from how the fail-safe ended.
struct UpdateCase {
    const char* name;
    bool complete; /* CommissioningComplete, else the fail-safe expires */
};

TEST(MatterCommissioning, UpdateNocKeepsTheNewCertificateOnlyWhenCommissioningCompletes) {
    for(const UpdateCase& u : {UpdateCase{"completed", true}, UpdateCase{"expired", false}}) {
        SCOPED_TRACE(u.name);
        with_node([&](Node& n) {
            TestCa ca(kFabricId);
            const FabricIndex index = commission(n, ca);
            const SubjectDescriptor admin = case_subject(index, kAdminNode);
            // A different node id makes the old and new certificates distinguishable in the fabric
            // table and in the destination id.
            const uint64_t new_node = kNodeId + 0x100;
            std::vector<uint8_t> nonce(32, 1);
            // On a committed fabric the fail-safe is no longer armed, so even an administrator has
            // to arm it before asking for a key.
            EXPECT_EQ(n.invoke(kOpCreds, 0x04, fields([&](MatterTlvWriter* w) {
                                   matter_tlv_put_bytes(w, matter_tlv_tag_context(0), nonce.data(), nonce.size());
                               }),
                               admin)
                          .status,
                      Status::FailsafeRequired);
            // An administrator may arm over CASE here because completion closed the window, and no
            // commissioning session is in the way.
            EXPECT_EQ(arm(n, 30, admin).uint(0), 0u);
            std::vector<uint8_t> key = csr(n, admin, true);
            // The refusal must leave the pending key in place, because the UpdateNOC that follows
            // still uses it.
            Reply wrong = add_noc(n, ca.noc(key, new_node), nullptr, kAdminNode, pase(index));
            EXPECT_EQ(wrong.uint(0), 4u) << "AddNOC does not take a key made for an update";
            Reply updated = n.invoke(kOpCreds, 0x07, fields([&](MatterTlvWriter* w) {
                                         std::vector<uint8_t> noc = ca.noc(key, new_node);
                                         // Just the new NOC is sent. The fabric keeps its root and
                                         // epoch key, which is why the destination id below still
                                         // uses the 0x1B bytes.
                                         matter_tlv_put_bytes(w, matter_tlv_tag_context(0), noc.data(), noc.size());
                                     }),
                                     admin);
            ASSERT_EQ(updated.uint(0), 0u);
            EXPECT_EQ(updated.uint(1), index);
            std::vector<uint8_t> random(32, 0x31), epoch(16, 0x1B);
            MatterCaseFabric found;
            std::vector<uint8_t> dest = ca.destination_id(random, new_node, epoch);
            EXPECT_TRUE(matter_commissioning_case_fabric(n.comm, dest.data(), random.data(), &found)) << "new node id at once";
            if(u.complete) {
                EXPECT_EQ(complete(n, admin).uint(0), 0u);
            } else {
                // 30000 ms matches the 30 seconds armed above, so the backup of the old
                // credentials is restored.
                chip::Testing::Timers().AdvanceTime(30000);
                chip::Testing::PlatformManagerForTest().RunPending();
            }
            // Without the restart the checks could pass on memory alone; after it they show what
            // was really stored.
            n.restart();
            const uint64_t want = u.complete ? new_node : kNodeId;
            EXPECT_EQ(Server::GetInstance().GetFabricTable().FindFabricWithIndex(index)->GetNodeId(), want);
            dest = ca.destination_id(random, want, epoch);
            ASSERT_TRUE(matter_commissioning_case_fabric(n.comm, dest.data(), random.data(), &found));
            uint8_t sig[64];
            const uint8_t msg[] = "sigma";
            ASSERT_TRUE(matter_commissioning_sign(n.comm, index, msg, sizeof msg, sig));
            std::vector<uint8_t> stored = chip::Testing::Kvs().mValues["f/" + std::to_string(index) + "/o"];
            // The stored pair is the 65-byte public point followed by the 32-byte private scalar.
            ASSERT_EQ(stored.size(), 97u);
            // An equality compared with the expected outcome: after completion the stored key must
            // be the update's, and after expiry it must not be.
            EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 65) == key, u.complete)
                << "the stored key is the update's only after completion";
            // Verifies against the stored public half, whichever key that is, so that the pair
            // used for signing and the stored record cannot drift apart.
            EXPECT_TRUE(verify_raw(std::vector<uint8_t>(stored.begin(), stored.begin() + 65),
                                   std::vector<uint8_t>(msg, msg + sizeof msg), std::vector<uint8_t>(sig, sig + 64)));
        });
    }
}

TEST(MatterCommissioning, AnIntermediateInTheChain) {
    with_node([](Node& n) {
        TestCa ca(kFabricId);
        arm(n, 60);
        std::vector<uint8_t> key = csr(n);
        add_root(n, ca.rcac());
        std::vector<uint8_t> icac = ca.icac();
        Reply r = add_noc(n, ca.noc_from_icac(key, kNodeId), &icac);
        ASSERT_EQ(r.uint(0), 0u);
        std::vector<uint8_t> random(32, 0x31);
        std::vector<uint8_t> dest = ca.destination_id(random, kNodeId, std::vector<uint8_t>(16, 0x1B));
        MatterCaseFabric found;
        // The fabric is found although CommissioningComplete has not been sent: the controller
        // needs CASE to send it.
        ASSERT_TRUE(matter_commissioning_case_fabric(n.comm, dest.data(), random.data(), &found));
        EXPECT_EQ(std::vector<uint8_t>(found.icac, found.icac + found.icac_len), icac);
        std::vector<uint8_t> nocs;
        n.read(kOpCreds, 0x0000, pase(), nocs);
        // Field 2 of each entry carries the intermediate, just as field 1 carries the NOC in the
        // first test.
        EXPECT_EQ(list_struct_bytes(nocs, 2), std::vector<std::vector<uint8_t>>{icac});
    });
}

TEST(MatterCommissioning, DamagedRecordsAreSkippedAtStart) {
    with_node([](Node& n) {
        TestCa ca(kFabricId);
        const FabricIndex index = commission(n, ca);
        const std::string prefix = "f/" + std::to_string(index) + "/";
        auto& kvs = chip::Testing::Kvs().mValues;
        // kvs refers to the live store, so this damages what the next start will read: one record
        // is cut to 20 bytes and the other is replaced by a list that does not parse. The copies
        // in memory stay good until the restart.
        kvs[prefix + "n"].resize(20);
        kvs[prefix + "ac"] = {0x16, 0x15, 0x24};
        kelo_test::LogCapture log;
        n.restart();
        // Fabric 1 is the first index given out on an empty store. Two separate messages show that
        // each kind of record is checked by itself.
        EXPECT_NE(log.text().find("Credentials of fabric 1 missing or damaged"), std::string::npos);
        EXPECT_NE(log.text().find("Access control entries of fabric 1 damaged"), std::string::npos);
        // The fabric table keeps its own records, so the fabric still exists, but without
        // credentials CASE cannot find it and without entries nobody has access.
        EXPECT_EQ(Server::GetInstance().GetFabricTable().FabricCount(), 1u) << "the fabric itself stays";
        std::vector<uint8_t> random(32, 0x31);
        std::vector<uint8_t> dest = ca.destination_id(random, kNodeId, std::vector<uint8_t>(16, 0x1B));
        MatterCaseFabric found;
        EXPECT_FALSE(matter_commissioning_case_fabric(n.comm, dest.data(), random.data(), &found));
        EXPECT_EQ(n.privilege(case_subject(index, kAdminNode), 0, 0x003E), static_cast<Privilege>(0));
    });
}

TEST(MatterCommissioning, TheOperationalKeyNeverReachesTheLog) {
    with_node([](Node& n) {
        // The most verbose level, set before the capture starts, so that detailed messages are
        // examined too.
        kelo_log_set_level(KeloLogLevelTrace);
        kelo_test::LogCapture log;
        TestCa ca(kFabricId);
        const FabricIndex index = commission(n, ca);
        // Includes the path that loads the key from the store, not just the one that creates it.
        n.restart();
        std::vector<uint8_t> stored = chip::Testing::Kvs().mValues["f/" + std::to_string(index) + "/o"];
        ASSERT_EQ(stored.size(), 97u);
        // The last 32 of the 97 bytes are the private scalar; the public point before it is no
        // secret and is left out of the search.
        const std::vector<uint8_t> priv(stored.begin() + 65, stored.end());
        const std::string text = log.text();
        // The key is looked for in three forms: raw bytes, lower-case hex and upper-case hex.
        EXPECT_EQ(text.find(std::string(priv.begin(), priv.end())), std::string::npos);
        std::string hex = matter_testing::to_hex(priv);
        std::string upper = hex;
        for(char& ch : upper) ch = static_cast<char>(toupper(ch));
        EXPECT_EQ(text.find(hex), std::string::npos);
        EXPECT_EQ(text.find(upper), std::string::npos);
        // Guards against an empty capture, with which the three searches above would succeed
        // without proving anything.
        EXPECT_NE(text.find("Fabric 1 commissioned"), std::string::npos) << "the log was captured";
        // The level is global, so it is put back for the tests that run after this one.
        kelo_log_set_level(KeloLogLevelDebug);
    });
}

TEST(MatterCommissioningDeathTest, NeedsTheServerRunning) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          // Starts the platform but not the server, so the one thing missing is
                          // what the crash message names.
                          chip::Testing::StartPlatform();
                          static chip::KvsPersistentStorageDelegate storage;
                          // random gets no context here, which is harmless as long as the
                          // allocation crashes before it asks for random bytes.
                          MatterCommissioningConfig config = {&storage, Node::random, nullptr, nullptr, nullptr, nullptr,
                                                              nullptr};
                          DeviceLayer::PlatformMgr().LockChipStack();
                          matter_commissioning_alloc(&config);
                      }),
                      "\\[CRASH\\]\\[Test\\] Matter commissioning needs the server running");
}

}  // namespace
