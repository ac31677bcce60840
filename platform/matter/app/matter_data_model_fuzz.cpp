// Controllers' reads, writes and commands through the interaction-model entry points, against
// the stand-in's server on the test platform and the test tables.
//
// An input is a sequence of messages (a length byte, then that many bytes): kind (0 read,
// 1 write, 2 invoke, modulo 3), endpoint (modulo 3: 2 does not exist), cluster (an index into
// the composition's clusters and one it lacks), the attribute or command id (16 bits,
// little-endian; a high byte of 0xFF gives the globals 0xFFxx), the privilege (modulo 5), then
// the value or command fields. After the messages an hour of timers runs (windows, fail-safe,
// identify, timed on). Each input starts the server on an empty store and stops it afterwards.
#include <cstdint>
#include <vector>

#include "app/InteractionModel.h"
#include "app/server/Server.h"
#include "app/testing/TestPlatform.h"
#include "kelo_fuzz.h"
#include "platform/PlatformManager.h"

namespace {

using namespace chip;

const ClusterId kClusters[] = {0x0003, 0x0004, 0x0006, 0x001D, 0x001F, 0x0028, 0x0030,
                               0x0033, 0x003C, 0x003E, 0x003F, 0x0008};
const Access::Privilege kPrivileges[] = {Access::Privilege::kView, Access::Privilege::kProxyView,
                                         Access::Privilege::kOperate, Access::Privilege::kManage,
                                         Access::Privilege::kAdminister};

void handle(const uint8_t* message, size_t size) {
    if(size < 6) return;
    uint32_t id = message[3] | (message[4] << 8);
    if(message[4] == 0xFF) id = 0xFF00 | message[3];
    Access::SubjectDescriptor subject;
    subject.fabricIndex = 1;
    subject.subject = 1;
    subject.authMode = Access::AuthMode::kCase;
    subject.privilege = kPrivileges[message[5] % 5];
    EndpointId endpoint = message[1] % 3;
    ClusterId cluster = kClusters[message[2] % (sizeof(kClusters) / sizeof(kClusters[0]))];
    ByteSpan payload(message + 6, size - 6);
    DeviceLayer::PlatformMgr().LockChipStack();
    switch(message[0] % 3) {
    case 0: {
        uint8_t buffer[512];
        MutableByteSpan out(buffer, payload.empty() ? sizeof(buffer) : payload[0] % sizeof(buffer));
        app::ReadAttribute(subject, app::ConcreteAttributePath(endpoint, cluster, id), out);
        break;
    }
    case 1:
        app::WriteAttribute(subject, app::ConcreteAttributePath(endpoint, cluster, id), payload);
        break;
    default:
        app::InvokeCommand(subject, app::ConcreteCommandPath(endpoint, cluster, id), payload);
        break;
    }
    DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::PlatformManagerForTest().RunPending();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    chip::Testing::Kvs().mValues.clear();
    chip::Testing::StartPlatform();
    CommonCaseDeviceServerInitParams params;
    params.InitializeStaticResourcesBeforeServerInit();
    DeviceLayer::PlatformMgr().LockChipStack();
    if(!Server::GetInstance().Init(params).IsSuccess()) __builtin_trap();
    Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow();
    DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::PlatformManagerForTest().RunPending();

    kelo_fuzz::for_each_message(data, size, 255, handle);
    chip::Testing::Timers().AdvanceTime(3600u * 1000u);

    DeviceLayer::PlatformMgr().LockChipStack();
    Server::GetInstance().Shutdown();
    DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::StopPlatform();
    return 0;
}
