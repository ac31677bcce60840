/* The Matter service: the stack's start with the host's Initialization, the host's requests
 * handed to the Matter thread, and the stack's news sent to the host. */
#include "matter/matter.h"

#include <inttypes.h>
#include <string.h>

#include "PlatformManagerImpl.h"
#include "VYKProviders.h"
#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/cluster-ids.h"
#include "app/ConcreteAttributePath.h"
#include "app/clusters/on-off-server/on-off-server.h"
#include "app/server/OnboardingCodesUtil.h"
#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "lib/support/CHIPMem.h"
#include "matter_i.h"
#include "matter_stack.h"
#include "platform/PlatformManager.h"

#define TAG "MatterSrv"

using namespace chip;
using namespace chip::app::Clusters;
using chip::DeviceLayer::ChipDeviceEvent;
using chip::DeviceLayer::PlatformMgr;

// For the callbacks to which the stack passes no context: removed fabrics, attribute changes and
// identification. It is set before the stack is initialised and the object is never deleted, so
// the pointer stays valid from then on.
MatterSrv* matter_global_srv = nullptr;

namespace {

constexpr EndpointId onOffEndpointId = 1;
// How long init_internal waits for the host's Initialization frame before it gives up on starting
// the server.
constexpr uint32_t kInitializationWaitMs = 5000;
// 15 minutes, the longest that the Matter standard allows for a basic commissioning window.
constexpr System::Clock::Seconds32 kCommissioningWindowTimeout{900};
// the identification colour: amber
constexpr Color kIdentifyColor = {.b = 0, .g = 170, .r = 255, .a = 255};

// The host link's receive thread: the stack is not touched here.
void matter_on_initialization(const uint8_t* declaration, size_t size, uint8_t version, const char* text, void* context) {
    // The Matter thread holds the stack lock while it waits for this handler, so taking the lock
    // here would block both until the wait times out. The providers are filled before the
    // semaphore is released, because the waiting thread goes on to start the server with them.
    MatterSrv* matter = static_cast<MatterSrv*>(context);
    VYK::GetDeviceAttestationCredentialsProvider()->SetCertificationDeclaration(declaration, size);
    VYK::GetDeviceInstanceInfoProvider()->SetHardwareVersion(version, text);
    kelo_check(kelo_semaphore_release(matter->m_initialization_received) == KeloStatusOk);
}

// Runs on the Matter thread as scheduled work. The state is changed through the cluster server
// rather than by writing the attribute, and the change comes back through
// MatterPostAttributeChangeCallback, which reports it to the host.
void matter_set_switch(intptr_t on) {
    OnOff::OnOffServer::Instance().setOnOffValue(onOffEndpointId, on ? OnOff::Commands::On::Id : OnOff::Commands::Off::Id,
                                          false);
}

void matter_on_switch_state(bool on, void*) {
    // Handlers run outside the Matter thread, so the change is queued for it; the state travels as
    // the integer argument, which needs no memory to be kept alive.
    PlatformMgr().ScheduleWork(matter_set_switch, on);
}

void matter_set_startup_mode(intptr_t mode) {
    Protocols::InteractionModel::Status status;
    // Modes up to Toggle are cast directly, so the host's numbers must agree with those of
    // StartUpOnOffEnum. Anything above Toggle is taken as a request to restore the previous state.
    if(mode <= MatterSwitchStartupModeToggle) {
        status = OnOff::Attributes::StartUpOnOff::Set(onOffEndpointId, static_cast<OnOff::StartUpOnOffEnum>(mode));
    } else {
        // null: the state before the restart is restored
        status = OnOff::Attributes::StartUpOnOff::SetNull(onOffEndpointId);
    }
    if(status != Protocols::InteractionModel::Status::Success) {
        KELO_LOG_E(TAG, "StartUpOnOff not written: status 0x%02x", static_cast<unsigned>(status));
    }
}

void matter_on_startup_mode(uint8_t mode, void*) {
    PlatformMgr().ScheduleWork(matter_set_startup_mode, mode);
}

void matter_on_reset(void*) {
    Server::GetInstance().ScheduleFactoryReset();
}

// Scheduled work on the Matter thread. A failure is just logged: the pairing codes are sent to the
// host independently of it.
void matter_open_window(intptr_t) {
    CHIP_ERROR err = Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(
        kCommissioningWindowTimeout, CommissioningWindowAdvertisement::kAllSupported);
    if(!err.IsSuccess()) KELO_LOG_E(TAG, "Commissioning window not opened: 0x%" PRIx32, err.AsInteger());
}

void matter_on_commission(void* context) {
    MatterSrv* matter = static_cast<MatterSrv*>(context);
    // Queued rather than called, so that the window is opened on the Matter thread; the codes
    // below do not depend on its result.
    PlatformMgr().ScheduleWork(matter_open_window);

    MatterIntercomFrame* frame = new MatterIntercomFrame;
    matter_frame_prepare(frame, MatterIntercomFrameTypePairingCodes);
    RendezvousInformationFlags flags(RendezvousInformationFlag::kOnNetwork);
    // This handler is not on the Matter thread, so the lock is taken before the setup data is read
    // through the stack.
    PlatformMgr().LockChipStack();
    MutableCharSpan qr(frame->pairing_codes.qr_code, sizeof(frame->pairing_codes.qr_code));
    MutableCharSpan manual(frame->pairing_codes.manual_code, sizeof(frame->pairing_codes.manual_code));
    bool qr_ok = GetQRCode(qr, flags).IsSuccess();
    bool manual_ok = GetManualPairingCode(manual, flags).IsSuccess();
    // Both codes or none: if the QR code is made and the manual one fails, success is false and
    // the payload is cleared, the finished code included.
    frame->pairing_codes.success = qr_ok && manual_ok;
    if(!frame->pairing_codes.success) {
        // a half-made code is of no use to the host
        memset(frame->payload, 0, sizeof(frame->payload));
        KELO_LOG_E(TAG, "Pairing codes not generated: the setup data in key storage may be missing");
    } else {
        matter_hyphenate_manual_code(frame->pairing_codes.manual_code, sizeof(frame->pairing_codes.manual_code));
    }
    // Sent with the lock still held, as the frames sent from the stack's own callbacks are.
    matter_send_frame(matter, frame);
    PlatformMgr().UnlockChipStack();
    // the codes carry the passcode: the copy is wiped
    memset(frame, 0, sizeof(*frame));
    delete frame;
}

void matter_send_status(MatterSrv* matter, MatterCommissioningStatus status) {
    MatterIntercomFrame frame;
    matter_frame_prepare(&frame, MatterIntercomFrameTypeCommissionStatus);
    frame.status = static_cast<uint8_t>(status);
    matter_send_frame(matter, &frame);
}

void matter_restart_dnssd() {
    // Value-initialised, so the fields that this event type does not use are zero.
    ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kDnssdRestartNeeded;
    PlatformMgr().PostEvent(&event);
}

}  // namespace

// ---- Sending ------------------------------------------------------------------------------

void matter_send_frame(MatterSrv* matter, const MatterIntercomFrame* frame) {
    // The common way out for frames to the host. The whole structure is sent whatever the type, so
    // the length on the link is always the same. The count that comes back tells success: less
    // than a full frame means that the link has stopped.
    kelo_check(matter && frame);
    // Until init_internal has opened the channel, frames are dropped without a message. Nothing is
    // lost by that, since it sends the switch state and the fabric count itself once the server
    // runs.
    if(matter->m_intercom_ch == nullptr) return;
    // the link stops for good on an error; the stack carries on without the host
    if(intercom_tx(matter->m_intercom_ch, frame, sizeof(*frame), KeloWaitForever) != sizeof(*frame)) {
        KELO_LOG_W(TAG, "%s frame not sent: the host link is down", frame->type == MatterIntercomFrameTypeSwitchState ? "SwitchState" : "A");
    }
}

void matter_send_state_update(MatterSrv* matter, bool state) {
    MatterIntercomFrame frame;
    matter_frame_prepare(&frame, MatterIntercomFrameTypeSwitchState);
    frame.state = state ? MatterSwitchStateOn : MatterSwitchStateOff;
    matter_send_frame(matter, &frame);
}

void matter_send_current_state(MatterSrv* matter) {
    bool on = false;
    // If the value cannot be read nothing is sent, rather than reporting the initial false as a
    // switch that is off.
    if(OnOff::OnOffServer::Instance().getOnOffValue(onOffEndpointId, &on) == Protocols::InteractionModel::Status::Success) {
        matter_send_state_update(matter, on);
    }
}

void matter_send_fabric_count_update(MatterSrv* matter) {
    MatterIntercomFrame frame;
    matter_frame_prepare(&frame, MatterIntercomFrameTypeFabricCountUpdate);
    frame.fabric_count = Server::GetInstance().GetFabricTable().FabricCount();
    matter_send_frame(matter, &frame);
}

// ---- Callbacks of the stack ---------------------------------------------------------------

void matter_device_event(const ChipDeviceEvent* event, intptr_t arg) {
    MatterSrv* matter = reinterpret_cast<MatterSrv*>(arg);
    switch(event->Type) {
    case DeviceLayer::DeviceEventType::kSecureSessionEstablished:
        // PASE is the session set up with the passcode, which marks the start of commissioning.
        // Other secure sessions belong to normal operation and must not be reported as a start.
        if(event->SecureSessionEstablished.SessionType == DeviceLayer::SecureSessionType::kPASE) {
            KELO_LOG_I(TAG, "PASE established");
            matter_send_status(matter, MatterCommissioningStatusStarted);
        }
        break;
    case DeviceLayer::DeviceEventType::kFailSafeTimerExpired:
        KELO_LOG_I(TAG, "Fail-safe expired");
        matter_send_status(matter, MatterCommissioningStatusFailed);
        break;
    case DeviceLayer::DeviceEventType::kCommissioningComplete:
        KELO_LOG_I(TAG, "Commissioning complete");
        // After commissioning the host gets two frames, the status first and then the new number
        // of fabrics.
        matter_restart_dnssd();
        matter_send_status(matter, MatterCommissioningStatusComplete);
        matter_send_fabric_count_update(matter);
        break;
    default:
        break;
    }
}

void VykFabricTableDelegate::OnFabricRemoved(const FabricTable&, FabricIndex) {
    matter_restart_dnssd();
    // The delegate's callback carries no context of ours, so the service is found through the
    // global pointer, which must be set by now.
    kelo_check(matter_global_srv);
    matter_send_fabric_count_update(matter_global_srv);
}

// The stack calls this hook by its name for attribute changes in general, so it filters for the
// OnOff attribute. Changes made over the network and by the host both pass here, which makes it
// the place where the host learns of them.
void MatterPostAttributeChangeCallback(const app::ConcreteAttributePath& path, uint8_t, uint16_t size, uint8_t* value) {
    MatterSrv* matter = matter_global_srv;
    // Returns instead of failing a check, because attributes may change before the service has its
    // channel.
    if(matter == nullptr || matter->m_intercom_ch == nullptr) return;
    if(path.mClusterId != OnOff::Id || path.mAttributeId != OnOff::Attributes::OnOff::Id) return;
    // An empty or null value counts as off; otherwise the first byte decides.
    matter_send_state_update(matter, size > 0 && value != nullptr && value[0] != 0);
}

void matter_start_blinking(::Identify* identify) {
    kelo_check(identify);
    kelo_check(matter_global_srv);
    // The blink goes on until the stack ends the identification and matter_stop_blinking selects
    // the Off preset.
    status_lights_run_preset(matter_global_srv->m_status_lights, StatusLightsPresetBlink, kIdentifyColor);
}

void matter_stop_blinking(::Identify* identify) {
    kelo_check(identify);
    kelo_check(matter_global_srv);
    status_lights_run_preset(matter_global_srv->m_status_lights, StatusLightsPresetOff, kIdentifyColor);
}

// ---- The host's frames --------------------------------------------------------------------

void matter_handle_frame(const void* data, size_t size, void* context) {
    // The context is the service that init_internal passed when it opened the channel. The frame
    // goes to m_channel, which calls the handlers registered in the constructor.
    kelo_check(data && context);
    matter_channel_receive_callback(data, size, static_cast<MatterSrv*>(context)->m_channel);
}

// ---- Life cycle ---------------------------------------------------------------------------

MatterSrv::MatterSrv()
    : m_identify(onOffEndpointId, matter_start_blinking, matter_stop_blinking,
                 chip::app::Clusters::Identify::IdentifyTypeEnum::kVisibleIndicator) {
    // These parameters are just stored here; init_internal hands them to the server. 5540 is the
    // standard port for Matter's operational traffic.
    m_server_init_params.operationalServicePort = 5540;
    m_server_init_params.userDirectedCommissioningPort = 5550;
    m_server_init_params.interfaceId = 0;
    m_server_init_params.protocolStack = matter_stack_protocol();
    m_status_lights = static_cast<StatusLights*>(kelo_record_open(RECORD_STATUS_LIGHTS));
    // Holds at most one token and starts with none, so init_internal blocks until the
    // Initialization handler has released it.
    m_initialization_received = kelo_semaphore_alloc(1, 0);
    // Starts out zeroed, so a handler that is not set below is null rather than undefined.
    MatterChannelHandlers handlers = {};
    handlers.initialization = matter_on_initialization;
    handlers.switch_state = matter_on_switch_state;
    handlers.startup_mode = matter_on_startup_mode;
    handlers.reset = matter_on_reset;
    handlers.commission = matter_on_commission;
    handlers.context = this;
    // Created before the host channel is opened, so the first frame already finds its handlers.
    m_channel = matter_channel_alloc(&handlers);
}

bool MatterSrv::init() {
    // Memory comes first, because initialising the stack allocates from it. On failure the second
    // step is skipped, and matter_srv goes straight to deinit without running the event loop.
    CHIP_ERROR err = Platform::MemoryInit();
    if(err.IsSuccess()) err = PlatformMgr().InitChipStack();
    if(!err.IsSuccess()) {
        KELO_LOG_E(TAG, "Early initialization failed: 0x%lx", static_cast<unsigned long>(err.AsInteger()));
        return false;
    }
    return true;
}

CHIP_ERROR MatterSrv::init_internal() {
    Intercom* intercom = static_cast<Intercom*>(kelo_record_open(RECORD_INTERCOM));
    // Opened before the wait below, because the Initialization frame arrives through this channel.
    // The call itself returns once the link is synchronised, so the 5 s start after that.
    m_intercom_ch = intercom_channel_open(intercom, IntercomChannelIdMatter, matter_handle_frame, this);
    if(kelo_semaphore_acquire(m_initialization_received, kInitializationWaitMs) != KeloStatusOk) {
        return CHIP_ERROR_TIMEOUT;
    }
    // The server reads its device data and credentials through these providers while it
    // initialises, so they are registered first.
    DeviceLayer::SetDeviceInfoProvider(VYK::GetDeviceInfoProvider());
    DeviceLayer::SetDeviceInstanceInfoProvider(VYK::GetDeviceInstanceInfoProvider());
    DeviceLayer::SetCommissionableDataProvider(VYK::GetCommissionableDataProvider());
    Credentials::SetDeviceAttestationCredentialsProvider(VYK::GetDeviceAttestationCredentialsProvider());
    ReturnErrorOnFailure(m_server_init_params.InitializeStaticResourcesBeforeServerInit());
    ReturnErrorOnFailure(Server::GetInstance().Init(m_server_init_params));
    // Has to follow the server's initialisation, which sets up the persistent storage used here.
    VYK::GetDeviceInfoProvider()->SetStorageDelegate(&Server::GetInstance().GetPersistentStorage());
    ReturnErrorOnFailure(PlatformMgr().AddEventHandler(matter_device_event, reinterpret_cast<intptr_t>(this)));
    ReturnErrorOnFailure(Server::GetInstance().GetFabricTable().AddFabricDelegate(&m_fabric_delegate));
    matter_send_current_state(this);
    matter_send_fabric_count_update(this);
    // Sent last, so that a host that sees BackendReady has already been sent the switch state and
    // the fabric count.
    MatterIntercomFrame ready;
    matter_frame_prepare(&ready, MatterIntercomFrameTypeBackendReady);
    matter_send_frame(this, &ready);
    return CHIP_NO_ERROR;
}

void MatterSrv::run() {
    // The stack expects its lock to be held for calls from outside its event loop. It is released
    // before RunEventLoop, which takes the lock itself.
    PlatformMgr().LockChipStack();
    CHIP_ERROR err = init_internal();
    PlatformMgr().UnlockChipStack();
    if(!err.IsSuccess()) {
        KELO_LOG_E(TAG, "Initialization failed: 0x%lx", static_cast<unsigned long>(err.AsInteger()));
    }
    // Entered even after a failed initialisation, a timeout for instance, so work queued by the
    // host's handlers is still taken up. It returns when the loop is stopped.
    PlatformMgr().RunEventLoop();
}

void MatterSrv::deinit() {
    PlatformMgr().Shutdown();
    // The thread parks itself here. The loop behind it keeps the function from returning even if
    // the thread is resumed.
    kelo_thread_suspend(kelo_thread_get_current_id());
    for(;;) kelo_delay_ms(KeloWaitForever);
}

int32_t matter_srv(void*) {
    MatterSrv* matter = new MatterSrv();
    // Set before init, so that callbacks made while the stack starts find the service.
    matter_global_srv = matter;
    if(matter->init()) matter->run();
    // Does not return, which is why no exit code follows and the object is not deleted.
    matter->deinit();
}
