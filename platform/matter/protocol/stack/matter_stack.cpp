/* The stack's life with the server, the datagram hand-over from lwIP's thread, the timer and
 * the session events. DNS-SD is in matter_stack_dnssd.cpp. */
#include "matter_stack.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "app/server/Dnssd.h"
#include "crypto/RandUtils.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "matter_commissioning.h"
#include "matter_interaction.h"
#include "matter_node.h"
#include "matter_stack_i.h"
#include "matter_udp.h"
#include "platform/CommissionableDataProvider.h"
#include "platform/PlatformManager.h"
#include "platform/SystemLayerAccess.h"
#include "system/SystemClock.h"

#define TAG "MatterStack"

using namespace chip;

namespace {

/* Datagrams copied out of lwIP's thread and not yet handled. Each holds up to a full message
 * on the firmware heap, so a flood is held to a few of them instead of the queue's 64. */
constexpr uint32_t kMaxWaitingDatagrams = 8;
/* How often the interfaces' addresses are looked at for DNS-SD (SLAAC adds global ones
 * without telling anyone). */
constexpr uint32_t kAddressCheckMs = 5000;

struct Datagram {
    uint32_t generation; /* of the stack that took it: a stopped stack's datagrams are freed */
    uint16_t local_port;
    MatterPeerAddress from;
    size_t len;
    /* the bytes follow */
};

class FabricDelegate final : public FabricTable::Delegate {
public:
    void OnFabricRemoved(const FabricTable&, FabricIndex index) override { matter_stack_fabric_removed(index); }
};

struct Stack {
    bool running = false;
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> waiting{0};      /* datagrams posted and not yet handled */
    std::atomic<uint32_t> dropped_run{0};  /* dropped since the last one that got through */
    MatterUdp* udp = nullptr;
    MatterNode* node = nullptr;
    MatterInteraction* im = nullptr;
    MatterCommissioning* commissioning = nullptr;
    uint16_t reply_port = MATTER_UDP_PORT_OPERATIONAL; /* local port of the datagram being handled */
    FabricDelegate fabric_delegate;
    MatterStackCounters counters = {};
    std::atomic<uint32_t> dropped{0};
};

Stack g_stack;

uint32_t now_ms() {
    return static_cast<uint32_t>(System::SystemClock().GetMonotonicMilliseconds64().count());
}

int stack_random(void*, unsigned char* out, size_t len) {
    return Crypto::DRBG_get_bytes(out, len).IsSuccess() ? 0 : -1;
}

void on_timer(System::Layer*, void*);

/* One timer at the earliest deadline of the node's exchanges and the subscriptions' reports. */
void rearm() {
    uint32_t now = now_ms();
    uint32_t next = matter_node_poll(g_stack.node, now);
    if(g_stack.im != nullptr) next = std::min(next, matter_interaction_poll(g_stack.im, now));
    if(next == MATTER_EXCHANGE_NO_DEADLINE) {
        DeviceLayer::SystemLayer().CancelTimer(on_timer, &g_stack);
        return;
    }
    CHIP_ERROR err = DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(next), on_timer, &g_stack);
    if(!err.IsSuccess()) {
        KELO_LOG_E(TAG, "Retransmission timer not started (0x%lx): replies wait for the next datagram",
                   static_cast<unsigned long>(err.AsInteger()));
    }
}

void on_timer(System::Layer*, void*) {
    if(g_stack.running) rearm();
}

void on_address_check(System::Layer*, void*) {
    if(!g_stack.running) return;
    matter_stack_dnssd_addresses_changed();
    DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(kAddressCheckMs), on_address_check, &g_stack);
}

/* Nothing leaves once the stack is stopping (the ports are closed first). */
void send_to(void*, const MatterPeerAddress* to, const uint8_t* data, size_t len) {
    if(g_stack.udp != nullptr) matter_udp_send(g_stack.udp, g_stack.reply_port, to, data, len);
}

/* Matter thread: one datagram from the queue. */
void handle_datagram(intptr_t arg) {
    Datagram* d = reinterpret_cast<Datagram*>(arg);
    g_stack.waiting.fetch_sub(1);
    if(g_stack.running && d->generation == g_stack.generation.load()) {
        g_stack.counters.datagrams_received++;
        g_stack.reply_port = d->local_port;
        matter_node_receive(g_stack.node, &d->from, reinterpret_cast<const uint8_t*>(d + 1), d->len, now_ms());
        g_stack.reply_port = MATTER_UDP_PORT_OPERATIONAL;
        rearm();
    }
    free(d);
}

/* lwIP's thread: copy, hand over, return. */
void on_udp(void*, uint16_t local_port, const MatterPeerAddress* from, const uint8_t* data, size_t len) {
    if(g_stack.waiting.fetch_add(1) >= kMaxWaitingDatagrams) {
        g_stack.waiting.fetch_sub(1);
        g_stack.dropped.fetch_add(1);
        if(g_stack.dropped_run.fetch_add(1) == 0) {
            KELO_LOG_W(TAG, "Datagram to port %u dropped: %lu are waiting for the Matter thread", local_port,
                       static_cast<unsigned long>(kMaxWaitingDatagrams));
        }
        return;
    }
    Datagram* d = static_cast<Datagram*>(malloc(sizeof(Datagram) + len));
    d->generation = g_stack.generation.load();
    d->local_port = local_port;
    d->from = *from;
    d->len = len;
    memcpy(d + 1, data, len);
    CHIP_ERROR err = DeviceLayer::PlatformMgr().ScheduleWork(handle_datagram, reinterpret_cast<intptr_t>(d));
    if(!err.IsSuccess()) {
        free(d);
        g_stack.waiting.fetch_sub(1);
        g_stack.dropped.fetch_add(1);
        if(g_stack.dropped_run.fetch_add(1) == 0) {
            KELO_LOG_W(TAG, "Datagram to port %u dropped: the Matter event queue is full", local_port);
        }
        return;
    }
    uint32_t run = g_stack.dropped_run.exchange(0);
    if(run > 1) KELO_LOG_W(TAG, "%lu datagrams were dropped while the Matter thread was busy", static_cast<unsigned long>(run));
}

void post_session_established(DeviceLayer::SecureSessionType type, NodeId peer, FabricIndex fabric) {
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    event.SecureSessionEstablished.PeerNodeId = peer;
    event.SecureSessionEstablished.PeerFabricIndex = fabric;
    event.SecureSessionEstablished.IsCommissioner = type == DeviceLayer::SecureSessionType::kPASE;
    event.SecureSessionEstablished.SessionType = type;
    CHIP_ERROR err = DeviceLayer::PlatformMgr().PostEvent(&event);
    if(!err.IsSuccess()) {
        KELO_LOG_E(TAG, "Session event not posted (0x%lx)", static_cast<unsigned long>(err.AsInteger()));
    }
}

void on_node_event(void*, MatterNodeEvent event, MatterSessionHandle session) {
    switch(event) {
    case MatterNodeEventPaseEstablished:
        g_stack.counters.pase_established++;
        Server::GetInstance().GetCommissioningWindowManager().OnPaseSessionEstablished();
        post_session_established(DeviceLayer::SecureSessionType::kPASE, kUndefinedNodeId, kUndefinedFabricIndex);
        break;
    case MatterNodeEventCaseEstablished: {
        MatterSessionInfo info = {};
        if(!matter_sessions_info(matter_node_sessions(g_stack.node), session, &info)) break;
        g_stack.counters.case_established++;
        post_session_established(DeviceLayer::SecureSessionType::kCASE, info.peer_node_id, info.fabric_index);
        break;
    }
    case MatterNodeEventSessionClosed:
        /* the handle may be given to the next session: forget it now */
        if(g_stack.im != nullptr) matter_interaction_session_closed(g_stack.im, session);
        break;
    case MatterNodeEventPaseFailed:
    case MatterNodeEventCaseFailed:
        break;
    }
}

/* ---- what the node, the interaction server and the commissioning clusters ask of each other ---- */

void on_message(void*, MatterNode* node, MatterExchange* ex, const MatterProtocolHeader* header, const uint8_t* payload,
                size_t len, uint32_t now) {
    matter_interaction_on_message(g_stack.im, node, ex, header, payload, len, now);
}

bool case_fabric(void*, const uint8_t destination_id[32], const uint8_t initiator_random[32], MatterCaseFabric* out) {
    return matter_commissioning_case_fabric(g_stack.commissioning, destination_id, initiator_random, out);
}

bool case_sign(void*, uint8_t fabric_index, const uint8_t* msg, size_t len, uint8_t signature[64]) {
    return matter_commissioning_sign(g_stack.commissioning, fabric_index, msg, len, signature);
}

/* The challenge of the session whose command is being handled. */
bool attestation_challenge(void*, uint8_t out[16]) {
    MatterSessionHandle session = matter_interaction_current_session(g_stack.im);
    if(session == MATTER_SESSION_NONE) return false;
    return matter_sessions_attestation_challenge(matter_node_sessions(g_stack.node), session, out);
}

/* A subscribed cluster changed, maybe inside a write: report from the Matter thread's next turn. */
void wake(void*) {
    DeviceLayer::SystemLayer().StartTimer(System::Clock::kZero, on_timer, &g_stack);
}

void restart_dnssd(intptr_t) {
    if(g_stack.running) app::DnssdServer::Instance().StartServer();
}

void forget_fabric(intptr_t arg) {
    if(!g_stack.running) return;
    uint8_t index = static_cast<uint8_t>(arg);
    matter_interaction_fabric_removed(g_stack.im, index);
    matter_node_remove_fabric(g_stack.node, index);
    app::DnssdServer::Instance().StartServer();
    rearm();
}

void fabric_changed(void*, uint8_t fabric_index, MatterCommissioningChange change) {
    if(change == MatterCommissioningChangeRemoved) {
        matter_stack_fabric_removed(fabric_index);
        return;
    }
    /* a new or changed fabric is advertised once the command's reply is out (a commissioner
     * looks for it right after AddNOC) */
    if(!DeviceLayer::PlatformMgr().ScheduleWork(restart_dnssd).IsSuccess()) restart_dnssd(0);
}

/* The window decides whether PASE is accepted, with the provider's verifier. */
void sync_commissioning() {
    bool open = Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen();
    if(open == matter_node_commissioning_open(g_stack.node)) return;
    if(!open) {
        matter_node_close_commissioning(g_stack.node);
        KELO_LOG_I(TAG, "PASE closed with the commissioning window");
        return;
    }
    DeviceLayer::CommissionableDataProvider* provider = DeviceLayer::GetCommissionableDataProvider();
    uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE + 1] = {};
    uint8_t salt[32] = {};
    MutableByteSpan verifier_span(verifier, sizeof verifier);
    MutableByteSpan salt_span(salt, sizeof salt);
    size_t verifier_len = 0;
    uint32_t iterations = 0;
    CHIP_ERROR err = CHIP_ERROR_INCORRECT_STATE;
    const char* what = "no commissionable data provider";
    if(provider != nullptr) {
        what = "the SPAKE2+ verifier";
        err = provider->GetSpake2pVerifier(verifier_span, verifier_len);
        if(err.IsSuccess() && verifier_len != MATTER_SPAKE2P_VERIFIER_SIZE) err = CHIP_ERROR_INVALID_ARGUMENT;
        if(err.IsSuccess()) {
            what = "the SPAKE2+ salt";
            err = provider->GetSpake2pSalt(salt_span);
            if(err.IsSuccess() && (salt_span.size() < 16 || salt_span.size() > 32)) err = CHIP_ERROR_INVALID_ARGUMENT;
        }
        if(err.IsSuccess()) {
            what = "the SPAKE2+ iteration count";
            err = provider->GetSpake2pIterationCount(iterations);
            if(err.IsSuccess() && (iterations < 1000 || iterations > 100000)) err = CHIP_ERROR_INVALID_ARGUMENT;
        }
    }
    if(err.IsSuccess()) {
        matter_node_open_commissioning(g_stack.node, verifier, salt, salt_span.size(), iterations);
        KELO_LOG_I(TAG, "PASE open with the commissioning window");
    } else {
        KELO_LOG_E(TAG, "Commissioning window open but PASE refused: %s is missing or invalid (0x%lx); check the "
                        "device's factory data",
                   what, static_cast<unsigned long>(err.AsInteger()));
    }
    memset(verifier, 0, sizeof verifier);
}

void on_platform_event(const DeviceLayer::ChipDeviceEvent* event, intptr_t) {
    if(!g_stack.running) return;
    switch(event->Type) {
    case DeviceLayer::DeviceEventType::kCommissioningWindowOpened:
    case DeviceLayer::DeviceEventType::kCommissioningWindowClosed:
        sync_commissioning();
        break;
    case DeviceLayer::DeviceEventType::kInterfaceIpAddressChanged:
        matter_stack_dnssd_addresses_changed();
        break;
    case DeviceLayer::DeviceEventType::kCommissioningComplete:
        /* the commissioner goes on over CASE; a PASE session has no further use */
        matter_node_close_pase_sessions(g_stack.node);
        rearm();
        break;
    default:
        break;
    }
}

CHIP_ERROR start_hook(const ServerInitParams& params) { return matter_stack_start(params); }
void stop_hook() { matter_stack_stop(); }
const ServerProtocolStack kProtocol = {start_hook, stop_hook};

}  // namespace

const ServerProtocolStack* matter_stack_protocol(void) { return &kProtocol; }

CHIP_ERROR matter_stack_start(const ServerInitParams& params) {
    assertChipStackLockedByCurrentThread();
    if(g_stack.running) return CHIP_ERROR_INCORRECT_STATE;
    if(params.operationalServicePort != MATTER_UDP_PORT_OPERATIONAL ||
       params.userDirectedCommissioningPort != MATTER_UDP_PORT_COMMISSIONING) {
        KELO_LOG_E(TAG, "Ports %u and %u asked for; the transport serves %u and %u", params.operationalServicePort,
                   params.userDirectedCommissioningPort, MATTER_UDP_PORT_OPERATIONAL, MATTER_UDP_PORT_COMMISSIONING);
        return CHIP_ERROR_INVALID_ARGUMENT;
    }
    MatterCommissioningConfig commissioning = {};
    commissioning.storage = params.persistentStorageDelegate;
    commissioning.random = stack_random;
    commissioning.fabric_changed = fabric_changed;
    commissioning.attestation_challenge = attestation_challenge;
    g_stack.commissioning = matter_commissioning_alloc(&commissioning);
    const MatterNodeDelegate delegate = {&g_stack,      send_to,     stack_random, on_message,
                                         on_node_event, case_fabric, case_sign};
    g_stack.node = matter_node_alloc(&delegate);
    MatterInteractionConfig interaction = {};
    interaction.node = g_stack.node;
    interaction.access_context = g_stack.commissioning;
    interaction.privilege = matter_commissioning_privilege_cb;
    interaction.pase_fabric = matter_commissioning_pase_fabric_cb;
    interaction.wake = wake;
    g_stack.im = matter_interaction_alloc(&interaction);
    size_t handlers = 0;
    const MatterImClusterHandler* handler = matter_commissioning_handlers(g_stack.commissioning, &handlers);
    for(size_t i = 0; i < handlers; i++) matter_interaction_register(g_stack.im, &handler[i]);
    g_stack.reply_port = MATTER_UDP_PORT_OPERATIONAL;
    g_stack.counters = {};
    g_stack.dropped.store(0);
    g_stack.dropped_run.store(0);
    g_stack.running = true;
    g_stack.udp = matter_udp_alloc(on_udp, &g_stack);
    CHIP_ERROR err = g_stack.udp != nullptr ? CHIP_NO_ERROR : CHIP_ERROR_NO_MEMORY;
    if(err.IsSuccess()) err = matter_stack_dnssd_start();
    if(err.IsSuccess()) err = DeviceLayer::PlatformMgr().AddEventHandler(on_platform_event, 0);
    if(err.IsSuccess()) err = Server::GetInstance().GetFabricTable().AddFabricDelegate(&g_stack.fabric_delegate);
    if(err.IsSuccess()) {
        err = DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(kAddressCheckMs), on_address_check, &g_stack);
    }
    if(!err.IsSuccess()) {
        KELO_LOG_E(TAG, "Matter transport not started (0x%lx)", static_cast<unsigned long>(err.AsInteger()));
        matter_stack_stop();
        return err;
    }
    sync_commissioning();
    KELO_LOG_I(TAG, "Matter transport on UDP ports %u and %u", MATTER_UDP_PORT_OPERATIONAL,
               MATTER_UDP_PORT_COMMISSIONING);
    return CHIP_NO_ERROR;
}

void matter_stack_stop(void) {
    assertChipStackLockedByCurrentThread();
    if(!g_stack.running) return;
    /* No datagram arrives after this; those still queued find a newer generation. */
    if(g_stack.udp != nullptr) matter_udp_free(g_stack.udp);
    g_stack.udp = nullptr;
    g_stack.generation.fetch_add(1);
    g_stack.running = false;
    DeviceLayer::SystemLayer().CancelTimer(on_timer, &g_stack);
    DeviceLayer::SystemLayer().CancelTimer(on_address_check, &g_stack);
    DeviceLayer::PlatformMgr().RemoveEventHandler(on_platform_event, 0);
    Server::GetInstance().GetFabricTable().RemoveFabricDelegate(&g_stack.fabric_delegate);
    matter_stack_dnssd_stop();
    matter_interaction_free(g_stack.im);
    g_stack.im = nullptr;
    matter_node_free(g_stack.node);
    g_stack.node = nullptr;
    matter_commissioning_free(g_stack.commissioning);
    g_stack.commissioning = nullptr;
}

bool matter_stack_running(void) { return g_stack.running; }

MatterStackCounters matter_stack_counters(void) {
    MatterStackCounters c = g_stack.counters;
    c.datagrams_dropped = g_stack.dropped.load();
    c.announcements = matter_stack_dnssd_announcements();
    return c;
}

/* Sessions and subscriptions of a removed fabric go with it, once the reply of the command that
 * removed it (sent on one of those sessions) is out; its operational service goes too. */
void matter_stack_fabric_removed(uint8_t fabric_index) {
    /* with the queue full the answer may be lost, but the fabric's sessions must not outlive it */
    if(!DeviceLayer::PlatformMgr().ScheduleWork(forget_fabric, fabric_index).IsSuccess()) forget_fabric(fabric_index);
}
