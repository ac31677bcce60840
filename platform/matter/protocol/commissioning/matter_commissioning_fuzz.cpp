// Commissioners' commands, attribute writes and reads into the commissioning clusters' handlers,
// on the stand-in's server with the test tables and a test attestation provider.
//
// An input is a sequence of messages (a length byte, then that many bytes): kind (0 read,
// 1 write, 2 invoke, 3 a fabric commissioned by a test authority, 4 fail-safe expiry; modulo 5),
// the cluster (an index into General Commissioning, Operational Credentials, Access Control and
// Group Key Management), the attribute or command id, the subject (0 PASE, else CASE of fabric
// n with node 1), a flag byte (bit 0: fabric-filtered read / append write), then the fields or
// the value as TLV. Each input starts on an empty store, restarts the server once halfway
// (credentials reloaded from what the input stored) and stops it afterwards.
#include <cstdint>
#include <vector>

#include "app/server/Server.h"
#include "app/testing/TestPlatform.h"
#include "commissioning/testing/matter_commissioning_testing.h"
#include "kelo_fuzz.h"
#include "matter_commissioning.h"
#include "platform/PlatformManager.h"

extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    for(size_t i = 0; i < len; i++) out[i] = static_cast<unsigned char>(i * 31 + 7);
    *olen = len;
    return 0;
}

namespace {

using namespace chip;
using matter_commissioning_testing::TestAttestation;
using matter_commissioning_testing::TestCa;

const ClusterId kClusters[] = {0x0030, 0x003E, 0x001F, 0x003F};

struct Harness {
    TestAttestation* attestation = nullptr;
    MatterCommissioning* comm = nullptr;
    uint32_t rng = 1;
    uint64_t fabrics_made = 0;
};
Harness h;

int random_bytes(void*, unsigned char* out, size_t len) {
    for(size_t i = 0; i < len; i++) {
        h.rng = h.rng * 1664525u + 1013904223u;
        out[i] = static_cast<unsigned char>(h.rng >> 24);
    }
    return 0;
}

bool challenge(void*, uint8_t out[16]) {
    memset(out, 0xC5, 16);
    return true;
}

void start() {
    chip::Testing::StartPlatform();
    Credentials::SetDeviceAttestationCredentialsProvider(h.attestation);
    CommonCaseDeviceServerInitParams params;
    params.InitializeStaticResourcesBeforeServerInit();
    DeviceLayer::PlatformMgr().LockChipStack();
    if(!Server::GetInstance().Init(params).IsSuccess()) __builtin_trap();
    MatterCommissioningConfig config = {&Server::GetInstance().GetPersistentStorage(), random_bytes, nullptr, nullptr,
                                        nullptr, challenge, nullptr};
    h.comm = matter_commissioning_alloc(&config);
    Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow();
    DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::PlatformManagerForTest().RunPending();
}

void stop() {
    DeviceLayer::PlatformMgr().LockChipStack();
    matter_commissioning_free(h.comm);
    h.comm = nullptr;
    Server::GetInstance().Shutdown();
    DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::StopPlatform();
}

const MatterImClusterHandler* handler(ClusterId cluster) {
    size_t n = 0;
    const MatterImClusterHandler* all = matter_commissioning_handlers(h.comm, &n);
    for(size_t i = 0; i < n; i++) {
        if(all[i].cluster == cluster) return &all[i];
    }
    __builtin_trap();
}

bool invoke(const Access::SubjectDescriptor& subject, ClusterId cluster, CommandId command, const uint8_t* fields,
            size_t len, std::vector<uint8_t>* response = nullptr) {
    uint8_t buf[MATTER_IM_REPLY_FIELDS_MIN];
    MatterImCommandReply reply = {Protocols::InteractionModel::Status::Success, false, 0, false, 0, buf, sizeof buf, 0};
    const MatterImClusterHandler* hd = handler(cluster);
    hd->invoke(hd->context, subject, app::ConcreteCommandPath(0, cluster, command), fields, len, &reply);
    if(reply.fields_len > sizeof buf) __builtin_trap();
    if(response) response->assign(buf, buf + reply.fields_len);
    return reply.has_response;
}

/* A whole commissioning over PASE by a test authority, so later messages meet a fabric. */
void commission() {
    using namespace matter_commissioning_testing;
    Access::SubjectDescriptor pase;
    pase.authMode = Access::AuthMode::kPase;
    /* Authorities and roots outlive the inputs: making them is most of the cost of a run. */
    static TestCa* authorities[8];
    static std::vector<uint8_t> roots[8];
    const uint64_t n = h.fabrics_made++;
    if(authorities[n] == nullptr) {
        authorities[n] = new TestCa(0x100 + n);
        roots[n] = authorities[n]->rcac();
    }
    TestCa& ca = *authorities[n];
    std::vector<uint8_t> out;
    std::vector<uint8_t> f = fields([](MatterTlvWriter* w) {
        matter_tlv_put_uint(w, matter_tlv_tag_context(0), 60);
        matter_tlv_put_uint(w, matter_tlv_tag_context(1), 0);
    });
    invoke(pase, 0x0030, 0x00, f.data(), f.size());
    std::vector<uint8_t> nonce(32, 1);
    f = fields([&](MatterTlvWriter* w) { matter_tlv_put_bytes(w, matter_tlv_tag_context(0), nonce.data(), 32); });
    if(!invoke(pase, 0x003E, 0x04, f.data(), f.size(), &out)) return;
    std::vector<uint8_t> key;
    if(!verify_csr(struct_bytes(struct_bytes(out, 0), 1), &key)) __builtin_trap();
    const std::vector<uint8_t>& rcac = roots[n];
    std::vector<uint8_t> noc = ca.noc(key, 0x55 + n), ipk(16, 2);
    f = fields([&](MatterTlvWriter* w) { matter_tlv_put_bytes(w, matter_tlv_tag_context(0), rcac.data(), rcac.size()); });
    invoke(pase, 0x003E, 0x0B, f.data(), f.size());
    f = fields([&](MatterTlvWriter* w) {
        matter_tlv_put_bytes(w, matter_tlv_tag_context(0), noc.data(), noc.size());
        matter_tlv_put_bytes(w, matter_tlv_tag_context(2), ipk.data(), ipk.size());
        matter_tlv_put_uint(w, matter_tlv_tag_context(3), 1);
        matter_tlv_put_uint(w, matter_tlv_tag_context(4), 0xFFF1);
    });
    if(!invoke(pase, 0x003E, 0x06, f.data(), f.size(), &out)) return;
    Access::SubjectDescriptor operational;
    operational.authMode = Access::AuthMode::kCase;
    operational.fabricIndex = static_cast<FabricIndex>(struct_uint(out, 1));
    operational.subject = 1;
    f = fields([](MatterTlvWriter*) {});
    invoke(operational, 0x0030, 0x04, f.data(), f.size());
    Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow();
}

void handle(const uint8_t* message, size_t size) {
    if(size < 5) return;
    const ClusterId cluster = kClusters[message[1] % 4];
    const uint32_t id = message[2];
    Access::SubjectDescriptor subject;
    subject.authMode = message[3] == 0 ? Access::AuthMode::kPase : Access::AuthMode::kCase;
    subject.fabricIndex = message[3] == 0 ? matter_commissioning_pase_fabric(h.comm) : message[3] % 8;
    subject.subject = 1;
    subject.cats[0] = 0x00010001;
    const uint8_t* value = message + 5;
    const size_t len = size - 5;
    DeviceLayer::PlatformMgr().LockChipStack();
    const MatterImClusterHandler* hd = handler(cluster);
    switch(message[0] % 5) {
    case 0: {
        uint8_t buf[2048];
        MatterTlvWriter w;
        /* Inside an AttributeDataIB, as the server writes it; a short buffer sometimes. */
        matter_tlv_writer_init(&w, buf, (message[4] >> 1) % 2 ? 64 : sizeof buf);
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        Protocols::InteractionModel::Status status;
        if(hd->read) {
            hd->read(hd->context, subject, app::ConcreteAttributePath(0, cluster, id), message[4] & 1, &w,
                     matter_tlv_tag_context(2), &status);
        }
        matter_tlv_end_container(&w);
        size_t n = 0;
        matter_tlv_writer_finish(&w, &n);
        break;
    }
    case 1: {
        using Op = app::ConcreteDataAttributePath::ListOperation;
        Protocols::InteractionModel::Status status;
        if(hd->write) {
            hd->write(hd->context, subject,
                      app::ConcreteDataAttributePath(0, cluster, id, message[4] & 1 ? Op::AppendItem : Op::ReplaceAll),
                      value, len, &status);
        }
        break;
    }
    case 2:
        invoke(subject, cluster, id, value, len);
        break;
    case 3:
        if(h.fabrics_made < 8) commission();
        break;
    default:
        Server::GetInstance().GetFailSafeContext().ForceFailSafeTimerExpiry();
        break;
    }
    for(int p = 0; p < 3; p++) matter_commissioning_privilege(h.comm, subject, p % 2, kClusters[p]);
    DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::PlatformManagerForTest().RunPending();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TestAttestation attestation;
    h = Harness();
    h.attestation = &attestation;
    chip::Testing::Kvs().mValues.clear();
    start();
    size_t half = size / 2;
    kelo_fuzz::for_each_message(data, half, 255, handle);
    stop();
    start();
    kelo_fuzz::for_each_message(data + half, size - half, 255, handle);
    chip::Testing::Timers().AdvanceTime(3600u * 1000u);
    stop();
    return 0;
}
