/* The network processor's BLE controller (sim_ble_controller.h): advertising, one connection
 * with its connection events, the ATT server over the GATT database (ble.cpp), SMP as the
 * responder, privacy. The task "NwpBle" runs whatever is due and hands the events to the BLE
 * stand-in's sink one by one, never inside a call of the processor's face. */
#include <FreeRTOS.h>
#include <sim_cpu.h>
#include <task.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <sys/random.h>

#include "board_i.h"
#include "sim_ble_controller.h"
#include "sim_nwp_ble.h"

namespace sim_board {

namespace {

constexpr uint32_t kBleIrq = 76; /* the processor's BLE event line to the core */
constexpr uint8_t kBleIrqPriority = 0xE0;
constexpr UBaseType_t kTaskPriority = 17;
constexpr uint32_t kTaskStackWords = 2048;
// Times in this code are absolute simulated cycles from now(); durations in microseconds or in
// Bluetooth units are multiplied by this before they are added.
constexpr uint64_t kCyclesPerUs = SIM_CYCLES_PER_US;
constexpr uint64_t kAttTimeoutUs = 30'000'000;
constexpr uint64_t kSmpTimeoutUs = 30'000'000;
constexpr uint16_t kCidAtt = 4;
constexpr uint16_t kCidSmp = 6;
constexpr uint8_t kResolvingListSize = 8;
constexpr uint8_t kAcceptListSize = 8;
// Notification buffers of a new connection, and what set_notify_buffers goes back to with mode 0.
constexpr uint8_t kSharedBuffers = 2;

/* ATT opcodes */
enum : uint8_t {
    AttErrorRsp = 0x01,
    AttMtuReq = 0x02,
    AttMtuRsp = 0x03,
    AttFindInfoReq = 0x04,
    AttFindInfoRsp = 0x05,
    AttFindByTypeReq = 0x06,
    AttFindByTypeRsp = 0x07,
    AttReadByTypeReq = 0x08,
    AttReadByTypeRsp = 0x09,
    AttReadReq = 0x0A,
    AttReadRsp = 0x0B,
    AttReadBlobReq = 0x0C,
    AttReadBlobRsp = 0x0D,
    AttReadByGroupReq = 0x10,
    AttReadByGroupRsp = 0x11,
    AttWriteReq = 0x12,
    AttWriteRsp = 0x13,
    AttPrepareWriteReq = 0x16,
    AttExecuteWriteReq = 0x18,
    AttNotify = 0x1B,
    AttIndicate = 0x1D,
    AttConfirm = 0x1E,
    AttWriteCmd = 0x52,
};
constexpr uint8_t kAttErrInvalidPdu = 0x04;
constexpr uint8_t kAttErrAttributeNotFound = 0x0A;

/* SMP codes */
enum : uint8_t {
    SmpPairingRequest = 0x01,
    SmpPairingResponse = 0x02,
    SmpPairingConfirm = 0x03,
    SmpPairingRandom = 0x04,
    SmpPairingFailed = 0x05,
    SmpEncryptionInformation = 0x06,
    SmpCentralIdentification = 0x07,
    SmpIdentityInformation = 0x08,
    SmpIdentityAddressInformation = 0x09,
    SmpSecurityRequest = 0x0B,
    SmpPublicKey = 0x0C,
    SmpDhKeyCheck = 0x0D,
};

using Key = std::array<uint8_t, 16>;

// One queued L2CAP payload, in either direction. The cid picks ATT or SMP on arrival; the L2CAP
// header is not stored in `bytes` but is counted by packets_for.
struct Pdu {
    uint16_t cid = 0;
    std::vector<uint8_t> bytes;
    // Set when the PDU is queued, from the data length of that moment, and not recomputed if the
    // length changes later. A PDU that is partly sent stays at the head of its queue with what
    // remains here for the next connection event.
    uint32_t packets_left = 0; /* link-layer packets still to send */
    bool notification = false;
    bool terminate = false; /* an LL_TERMINATE_IND in this place of the queue */
    uint8_t reason = 0;
};

// An event on its way to the sink. It owns a byte copy of the event structure, so the structure
// may live on the stack of the function that queues it.
struct Pending {
    BleEventKind kind;
    uint16_t status;
    std::vector<uint8_t> data;
};

// WaitHost: the request went to the host and pair_response is awaited. Phase2: public keys,
// confirms and randoms are exchanged. WaitEncryption: the key exists and the central must start
// encryption with it. Distribution: encryption is on and the central's keys are collected. Success
// and failure both lead back to Idle.
enum class SmpState { Idle, WaitHost, Phase2, WaitEncryption, Distribution };

// The state of one pairing. It is reset as a whole by assigning Smp{}, which also sets the state
// to Idle, so nothing from one pairing leaks into the next one on the same link.
struct Smp {
    SmpState state = SmpState::Idle;
    // An absolute time, meaningful while the state is not Idle. It is renewed by the pairing
    // request, by pair_response and when key distribution begins, so each of these stages gets the
    // full time-out.
    uint64_t deadline = 0;
    std::array<uint8_t, 6> request{}; /* io, oob, auth, max key, initiator keys, responder keys */
    bool sc = false;
    // Settled in pair_response: init_keys is what the central has to send us, resp_keys what we
    // send to it.
    uint8_t init_keys = 0, resp_keys = 0;
    std::vector<uint8_t> central_public, peripheral_public;
    Key central_random{}, peripheral_random{};
    Key key{}; /* the key the link is encrypted with after phase 2 (LTK or STK) */
    /* ours, for the bond */
    Key ltk{};
    uint16_t ediv = 0;
    std::array<uint8_t, 8> rand{};
    /* the central's */
    rsi_bt_event_le_security_keys_t keys{};
    bool got_enc = false, got_central_id = false, got_irk = false, got_address = false;
};

// A link procedure that takes effect at the first connection event at or after `due`. The default
// of 328 us is the air time of 27 octets at 1 Mbit/s: (27 + 14) * 8.
struct Procedure {
    enum Kind { Features, Phy, DataLength } kind;
    uint64_t due;
    uint8_t tx_phy = 1, rx_phy = 1;
    uint16_t tx_octets = 27, tx_time = 328;
};

// The single link. It lives inside Controller::conn and is destroyed by end_connection, so a
// reference to it is dead after anything that may end the link; code that calls the central or
// handles a PDU must look at c.conn again.
struct Connection {
    BleCentral* central = nullptr;
    BleConnectRequest request;
    // The address the central used on the air. `identity` below is what it resolved to, or the
    // same address if nothing was resolved; connection_for takes either one.
    BleAddress peer{};
    uint8_t peer_type = 0;
    BleAddress identity{};
    uint8_t identity_type = 0;
    bool resolved = false;
    BleAddress local_rpa{};
    bool have_local_rpa = false;
    uint64_t anchor = 0;     /* the first connection event */
    uint64_t next_event = 0; /* the next one not run yet */
    uint64_t interval_cycles = 0;
    uint8_t tx_phy = 1, rx_phy = 1;
    uint16_t tx_octets = 27, rx_octets = 27;
    uint16_t mtu = 23;
    bool encrypted = false;
    bool authenticated = false;
    uint8_t buffer_count = kSharedBuffers;
    // Raised by notify and lowered in connection_event once the notification's last packet has
    // gone out, so it counts notifications that are still queued.
    uint8_t buffers_used = 0;
    // Set when notify is refused for lack of a buffer; it earns the host one MoreData event as
    // soon as a buffer is free.
    bool more_data_wanted = false;
    std::deque<Pdu> to_peripheral, to_central;
    std::vector<Procedure> procedures;
    /* the ATT request waiting for the application core's answer */
    bool att_waiting = false;
    // The opcode and the handle below must match the host's answer; otherwise the answer is
    // refused and the request stays open.
    uint8_t att_opcode = 0;
    uint16_t att_handle = 0;
    uint32_t att_dropped = 0;
    /* the indication waiting for its confirmation */
    uint16_t indication_handle = 0;
    bool indication_outstanding = false;
    Smp smp;
    /* the central's encryption start waiting for the LTK reply */
    bool ltk_waiting = false;
    uint64_t ltk_deadline = 0;
    // The key the central encrypts with, kept to be compared with the one the host gives in
    // ltk_reply.
    Key central_ltk{};
    // The central fell silent without a terminate. From then on step runs no connection events and
    // just waits for the supervision deadline.
    bool vanished = false;
    uint64_t vanish_deadline = 0;
    uint32_t notifications_sent = 0;
    uint64_t first_notification = 0, last_notification = 0;
};

// The one advertising set. Its parameters and data outlive a stop and a connection, which only
// clear `enabled`, so the host can start it again without setting them anew. Power-on clears it.
struct Advertising {
    rsi_ble_ae_adv_params_t params{};
    bool params_set = false;
    rsi_ble_ae_set_scan_params_t scan{};
    std::vector<uint8_t> data, scan_response;
    bool enabled = false;
    uint64_t enabled_at = 0;
    BleAddress rpa{};
    bool have_rpa = false;
};

// An entry is identified by address type and identity together. An IRK of zeros means that side
// has none.
struct ResolvingEntry {
    uint8_t type;
    BleAddress identity;
    Key peer_irk, local_irk;
    uint8_t privacy_mode = RSI_BLE_PRIVACY_NETWORK;
};

// There is one instance, allocated on first use and kept from then on; power-on resets its members
// instead of replacing it, so references from ctl() stay valid. The task's stack and control block
// are inside it because xTaskCreateStatic needs memory that outlives the task.
struct Controller {
    /* kernel objects, per boot */
    StaticTask_t task_buffer;
    StackType_t stack[kTaskStackWords];
    TaskHandle_t task = nullptr;

    BleEventSink sink = nullptr;
    BleAddress random_address{};
    Key local_irk{};
    std::vector<ResolvingEntry> resolving;
    bool resolution = false;
    uint16_t rpa_timeout = 900;
    std::vector<std::pair<uint8_t, BleAddress>> accept;
    Advertising adv;
    std::optional<Connection> conn;
    /* a central's connection attempt */
    BleCentral* connecting = nullptr;
    BleConnectRequest connect_request;
    uint64_t connect_due = 0;
    // Filled by queue_event from whatever context the controller is called in, and drained in
    // order by controller_task, which hands each event to the sink.
    std::deque<Pending> events;
    uint64_t rng = 0;
};

// Choices made for the simulation, kept outside Controller so that a power-on does not undo them;
// ble_reset_settings does.
struct Settings {
    std::array<uint8_t, 6> public_msb = {0x02, 0x17, 0x91, 0x00, 0x00, 0x02};
    uint16_t local_mtu = 240;
    // Call name to the status it shall fail with and how many more times.
    std::map<std::string, std::pair<int32_t, uint32_t>> failures;
};

Controller* g_controller = nullptr;
Settings g_settings;

Controller& ctl() {
    if(!g_controller) g_controller = new Controller();
    return *g_controller;
}

uint64_t now() {
    return sim_cpu_now();
}

// SplitMix64: a counter advanced by a fixed step and then scrambled. With a fixed seed the whole
// sequence repeats, so an additional draw anywhere shifts every later address, key and nonce of a
// seeded run.
uint64_t next_random(Controller& c) {
    uint64_t z = (c.rng += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Each draw gives 8 bytes and the last one may be used in part: 16 bytes take two draws, 20 bytes
// take three with 4 bytes of the third dropped.
void random_fill(Controller& c, uint8_t* out, size_t size) {
    for(size_t i = 0; i < size; i += 8) {
        uint64_t word = next_random(c);
        std::memcpy(out + i, &word, std::min<size_t>(8, size - i));
    }
}

// The setting is written most significant byte first, while a BleAddress holds the least
// significant first, so a[5] is public_msb[0].
BleAddress public_address() {
    BleAddress a;
    for(size_t i = 0; i < 6; i++) a[i] = g_settings.public_msb[5 - i];
    return a;
}

BleAddress address_of(const uint8_t* bytes) {
    BleAddress a;
    std::memcpy(a.data(), bytes, 6);
    return a;
}

// A null pointer gives a key of zeros, which the resolving-list code reads as "no IRK" through
// is_zero.
Key key_of(const uint8_t* bytes) {
    Key k{};
    if(bytes) std::memcpy(k.data(), bytes, 16);
    return k;
}

bool is_zero(const Key& k) {
    return std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; });
}

// Wakes the controller task. The check covers an interrupt that is handled while no task exists,
// as after a power-on that has dropped the handle.
void irq_handler() {
    Controller& c = ctl();
    if(!c.task) return;
    BaseType_t woken = pdFALSE;
    vTaskNotifyGiveFromISR(c.task, &woken);
    portYIELD_FROM_ISR(woken);
}

// Pends the interrupt, whose handler notifies the task, so the caller itself makes no FreeRTOS
// call. With no task yet this does nothing; work already queued waits until the task first runs.
void wake() {
    if(ctl().task) sim_irq_set_pending(kBleIrq);
}

// Copies the event and returns at once. The sink is called later from the task, so code that
// queues an event may go on changing the connection, and events arrive in the order they were
// queued.
void queue_event(BleEventKind kind, uint16_t status, const void* data, size_t size) {
    Pending p{kind, status, std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size)};
    ctl().events.push_back(std::move(p));
    wake();
}

// Takes the size from the type. The structure is copied as raw bytes, so it has to be a plain one
// whose bytes mean the same after the original is gone.
template <typename T>
void queue_event(BleEventKind kind, uint16_t status, const T& event) {
    queue_event(kind, status, &event, sizeof(event));
}

/* ---- The connection's timing ---- */

double phy_mbps(uint8_t phy) {
    return phy == RSI_BLE_PHY_2M ? 2.0 : 1.0;
}

/* Microseconds one link-layer packet of `payload` bytes takes with its empty answer. */
uint64_t packet_pair_us(uint16_t payload, uint8_t phy) {
    // Each packet carries 14 bytes beside its payload, and a gap of 150 us follows the packet and
    // its answer. 27 bytes at 1 Mbit/s: 328 + 150 + 112 + 150 = 740 us; at 2 Mbit/s: 164 + 150 +
    // 56 + 150 = 520 us.
    double rate = phy_mbps(phy);
    double tx = (payload + 14) * 8 / rate;
    double empty = 14 * 8 / rate;
    return (uint64_t)(tx + 150 + empty + 150);
}

// The first connection event at or after `t`, rounded up on the grid of anchor plus whole
// intervals. With anchor 1000 and interval 100, 1250 gives 1300 and 1200 gives 1200 itself; a time
// before the anchor gives the anchor. The interval must not be zero, which try_connect ensures
// with its minimum.
uint64_t next_event_at(const Connection& cn, uint64_t t) {
    if(t <= cn.anchor) return cn.anchor;
    uint64_t k = (t - cn.anchor + cn.interval_cycles - 1) / cn.interval_cycles;
    return cn.anchor + k * cn.interval_cycles;
}

// Adds the 4-byte L2CAP header and rounds up. With 27 octets a 23-byte PDU fits in one packet
// (27), a 24-byte PDU needs two (28).
uint32_t packets_for(size_t pdu_size, uint16_t octets) {
    size_t l2cap = pdu_size + 4;
    return (uint32_t)((l2cap + octets - 1) / octets);
}

void send_to_central(Connection& cn, uint16_t cid, std::vector<uint8_t> bytes, bool notification = false) {
    Pdu p;
    p.cid = cid;
    // Must come before the move below, which takes the contents of `bytes` and with them the size.
    p.packets_left = packets_for(bytes.size(), cn.tx_octets);
    p.bytes = std::move(bytes);
    p.notification = notification;
    cn.to_central.push_back(std::move(p));
    wake();
}

uint16_t effective_mtu(const Connection& cn) {
    // A client may offer less than 23 in its MTU request, and cn.mtu then holds that smaller
    // number; the limit used for sending does not go below 23.
    return std::max<uint16_t>(23, cn.mtu);
}

/* ---- Addresses and privacy ---- */

const ResolvingEntry* entry_for_identity(const Controller& c, const BleAddress& identity) {
    for(const ResolvingEntry& e : c.resolving) {
        if(e.identity == identity) return &e;
    }
    return nullptr;
}

// Tries each peer IRK in list order and returns the first that produces the address's hash.
// Entries without an IRK are skipped, or an address made with a key of zeros would resolve to
// them.
const ResolvingEntry* entry_resolving(const Controller& c, const BleAddress& rpa) {
    if(!ble_air_is_rpa(rpa)) return nullptr;
    for(const ResolvingEntry& e : c.resolving) {
        if(!is_zero(e.peer_irk) && ble_air_rpa_matches(rpa, e.peer_irk)) return &e;
    }
    return nullptr;
}

/* As HCI: the list may not change while address resolution is on and advertising uses it
 * (a connection does not matter). */
bool uses_resolving_list(const Controller& c) {
    // Advertising alone does not lock the list: with resolution off it can be edited while the set
    // is on.
    return c.resolution && c.adv.enabled;
}

/* The address the set advertises with, as its parameters ask (own_addr_type 2 and 3 use an
 * RPA from the local IRK of the resolving-list entry for the set's peer). */
void choose_advertising_address(Controller& c) {
    Advertising& a = c.adv;
    // Cleared first, so that every path that finds no usable IRK leaves advertising_state to fall
    // back to the random or public address.
    a.have_rpa = false;
    uint8_t own = a.params.own_addr_type;
    if(own == RSI_BLE_OWN_ADDR_RESOLVABLE_OR_PUBLIC || own == RSI_BLE_OWN_ADDR_RESOLVABLE_OR_RANDOM) {
        const ResolvingEntry* e = c.resolution ? entry_for_identity(c, address_of(a.params.peer_dev_addr)) : nullptr;
        if(e && !is_zero(e->local_irk)) {
            // Runs when advertising goes from off to on, so each start gets a fresh RPA;
            // ble_air_make_rpa uses the low 22 bits of the draw.
            a.rpa = ble_air_make_rpa(e->local_irk, (uint32_t)next_random(c));
            a.have_rpa = true;
        }
    }
}

// A copy of what a scanner would see at this moment. The address is chosen in the order RPA,
// random address, public address; an RPA is reported with the random address type.
BleAdvertisingState advertising_state(const Controller& c) {
    BleAdvertisingState s;
    const Advertising& a = c.adv;
    s.enabled = a.enabled;
    s.properties = a.params.adv_event_prop;
    s.filter_policy = a.params.adv_filter_policy;
    s.interval_min = a.params.primary_adv_intterval_min;
    s.interval_max = a.params.primary_adv_intterval_max;
    s.data = a.data;
    s.scan_response = a.scan_response;
    uint8_t own = a.params.own_addr_type;
    if(a.have_rpa) {
        s.own_address_type = RSI_BLE_ADDR_RANDOM;
        s.address = a.rpa;
    } else if(own == RSI_BLE_OWN_ADDR_RANDOM || own == RSI_BLE_OWN_ADDR_RESOLVABLE_OR_RANDOM) {
        s.own_address_type = RSI_BLE_ADDR_RANDOM;
        s.address = c.random_address;
    } else {
        s.own_address_type = RSI_BLE_ADDR_PUBLIC;
        s.address = public_address();
    }
    return s;
}

bool in_accept_list(const Controller& c, uint8_t type, const BleAddress& address) {
    for(const auto& [t, a] : c.accept) {
        if(t == type && a == address) return true;
    }
    return false;
}

/* Who a central at `address` is to the controller: its identity, and whether the filters and
 * the privacy mode let it in. */
struct Admission {
    // False until admit has passed every check, so an early return or a default Admission is a
    // refusal.
    bool allowed = false;
    BleAddress identity{};
    uint8_t identity_type = 0;
    bool resolved = false;
};

// Resolves the address first and filters afterwards, so the accept list is searched for the
// identity and not for the changing RPA. A central whose RPA resolves to a listed identity gets
// in; the same central showing its bare identity is refused if its entry has an IRK and network
// privacy. `connection` is false for a scan.
Admission admit(const Controller& c, uint8_t type, const BleAddress& address, bool connection) {
    Admission a;
    a.identity = address;
    a.identity_type = type;
    if(c.resolution) {
        if(const ResolvingEntry* e = entry_resolving(c, address)) {
            a.identity = e->identity;
            a.identity_type = e->type;
            a.resolved = true;
        } else if(const ResolvingEntry* id = entry_for_identity(c, address)) {
            /* network privacy: a peer with an IRK must use its RPA */
            if(!is_zero(id->peer_irk) && id->privacy_mode == RSI_BLE_PRIVACY_NETWORK) return a;
        }
    }
    uint8_t policy = c.adv.params.adv_filter_policy;
    // Policy 1 filters scan requests, 2 filters connections, 3 filters both; 0 lets both through.
    bool filtered = connection ? (policy == 2 || policy == 3) : (policy == 1 || policy == 3);
    if(filtered && !in_accept_list(c, a.identity_type, a.identity)) return a;
    a.allowed = true;
    return a;
}

/* ---- Ending the connection ---- */

void end_connection(Controller& c, uint8_t reason, bool tell_central) {
    // The host hears of an unconfirmed indication first, with the disconnect reason as its status,
    // and then of the disconnection. With tell_central false the central gets no callback, either
    // because it is gone or because the caller informs it with another reason.
    if(!c.conn) return;
    Connection& cn = *c.conn;
    if(cn.indication_outstanding) {
        rsi_ble_set_att_resp_t r{};
        std::memcpy(r.dev_addr, cn.identity.data(), 6);
        r.handle = cn.indication_handle;
        queue_event(BleEventKind::IndicationConfirmation, reason, r);
    }
    rsi_ble_event_disconnect_t d{};
    std::memcpy(d.dev_addr, cn.identity.data(), 6);
    d.dev_type = cn.identity_type;
    queue_event(BleEventKind::Disconnection, reason, d);
    // The pointer is taken out before the reset destroys `cn`. The callback comes last, so a
    // central that calls back into the controller from it finds no connection.
    BleCentral* central = cn.central;
    c.conn.reset();
    if(tell_central && central) central->on_disconnected(reason);
}

/* ---- SMP, the responder ---- */

void smp_send(Connection& cn, std::vector<uint8_t> pdu) {
    send_to_central(cn, kCidSmp, std::move(pdu));
}

// Gives up the pairing but keeps the link. The status of the host's event is the SMP base plus the
// reason. Needs a live connection; references to cn.smp stay usable, since it is overwritten in
// place and is Idle afterwards.
void smp_fail(Controller& c, uint8_t reason, bool tell_central) {
    Connection& cn = *c.conn;
    if(tell_central) smp_send(cn, {SmpPairingFailed, reason});
    cn.smp = Smp{};
    rsi_bt_event_smp_failed_t f{};
    std::memcpy(f.dev_addr, cn.identity.data(), 6);
    queue_event(BleEventKind::SmpFailed, (uint16_t)(RSI_BLE_SMP_FAILED_BASE + reason), f);
}

// Called after each key PDU and once when distribution starts; it returns without effect until
// everything agreed on has arrived. The encryption key comes in two PDUs and the identity in two,
// so all four flags can matter. With secure connections no LTK is expected, since both sides
// derive it.
void smp_keys_done(Controller& c) {
    Connection& cn = *c.conn;
    Smp& s = cn.smp;
    bool want_enc = (s.init_keys & RSI_BLE_SMP_KEY_ENC) && !s.sc;
    bool want_id = s.init_keys & RSI_BLE_SMP_KEY_ID;
    if((want_enc && !(s.got_enc && s.got_central_id)) || (want_id && !(s.got_irk && s.got_address))) return;
    // A copy, because the state it comes from is wiped before the event is queued.
    rsi_bt_event_le_security_keys_t k = s.keys;
    std::memcpy(k.dev_addr, cn.peer.data(), 6);
    k.dev_addr_type = cn.peer_type;
    std::memcpy(k.local_irk, c.local_irk.data(), 16);
    // A central that sends no identity is recorded under the address it connected with.
    if(!want_id) {
        std::memcpy(k.Identity_addr, cn.peer.data(), 6);
        k.Identity_addr_type = cn.peer_type;
    }
    s = Smp{};
    queue_event(BleEventKind::SecurityKeys, 0, k);
}

/* Encryption is on with the pairing's key: our keys go out, then we wait for the central's. */
void smp_encrypted(Controller& c) {
    Connection& cn = *c.conn;
    Smp& s = cn.smp;
    rsi_bt_event_encryption_enabled_t e{};
    std::memcpy(e.dev_addr, cn.peer.data(), 6);
    e.dev_addr_type = cn.peer_type;
    e.enabled = RSI_BLE_ENCRYPTION_ON;
    e.sc_enable = s.sc ? 1 : 0;
    // With secure connections the derived key is itself the LTK, and ediv and rand stay zero.
    // Otherwise the derived key serves this link only, and a new LTK with its ediv and rand is
    // drawn for later connections.
    if(s.sc) {
        s.ltk = s.key;
    } else {
        random_fill(c, s.ltk.data(), 16);
        random_fill(c, s.rand.data(), 8);
        s.ediv = (uint16_t)next_random(c);
    }
    e.localediv = s.ediv;
    std::memcpy(e.localrand, s.rand.data(), 8);
    std::memcpy(e.localltk, s.ltk.data(), 16);
    queue_event(BleEventKind::EncryptionEnabled, 0, e);
    if((s.resp_keys & RSI_BLE_SMP_KEY_ENC) && !s.sc) {
        std::vector<uint8_t> info{SmpEncryptionInformation};
        info.insert(info.end(), s.ltk.begin(), s.ltk.end());
        smp_send(cn, std::move(info));
        // The PDU carries ediv low byte first.
        std::vector<uint8_t> id{SmpCentralIdentification, (uint8_t)s.ediv, (uint8_t)(s.ediv >> 8)};
        id.insert(id.end(), s.rand.begin(), s.rand.end());
        smp_send(cn, std::move(id));
    }
    if(s.resp_keys & RSI_BLE_SMP_KEY_ID) {
        std::vector<uint8_t> irk{SmpIdentityInformation};
        irk.insert(irk.end(), c.local_irk.begin(), c.local_irk.end());
        smp_send(cn, std::move(irk));
        BleAddress ours = public_address();
        // The identity given to the central is the public address, also when the set advertises
        // with an RPA or a random address.
        std::vector<uint8_t> address{SmpIdentityAddressInformation, RSI_BLE_ADDR_PUBLIC};
        address.insert(address.end(), ours.begin(), ours.end());
        smp_send(cn, std::move(address));
    }
    s.state = SmpState::Distribution;
    s.deadline = now() + kSmpTimeoutUs * kCyclesPerUs;
    // Needed here as well: if the central has no keys to send, no later PDU would complete the
    // pairing.
    smp_keys_done(c);
}

// The responder's state machine. A PDU of the wrong length, or one that does not belong to the
// current state, fails the pairing with "unspecified" and puts it back to Idle; an unknown code
// fails it with its own reason. Needs a live connection.
void smp_from_central(Controller& c, const std::vector<uint8_t>& pdu) {
    Connection& cn = *c.conn;
    Smp& s = cn.smp;
    if(pdu.empty()) return;
    uint8_t code = pdu[0];
    auto bad = [&] { smp_fail(c, RSI_BLE_SMP_REASON_UNSPECIFIED, true); };
    switch(code) {
    case SmpPairingRequest: {
        if(pdu.size() != 7) return bad();
        // A repeated request while the host has not answered yet is accepted: it replaces the
        // stored one, restarts the time-out and reaches the host as another event.
        if(s.state != SmpState::Idle && s.state != SmpState::WaitHost) return bad();
        // Stored without the code byte, so pair_response finds the authentication flags at index 2
        // and the two key masks at 4 and 5.
        std::memcpy(s.request.data(), &pdu[1], 6);
        s.state = SmpState::WaitHost;
        s.deadline = now() + kSmpTimeoutUs * kCyclesPerUs;
        rsi_bt_event_smp_resp_t r{};
        std::memcpy(r.dev_addr, cn.identity.data(), 6);
        r.io_cap = pdu[1];
        r.oob = pdu[2];
        r.auth_req = pdu[3];
        r.min_req_key_size = pdu[4];
        r.ini_key_distribution = pdu[5];
        r.resp_key_distribution = pdu[6];
        queue_event(BleEventKind::SmpResponse, 0, r);
        return;
    }
    case SmpPairingFailed: {
        // A failure is not answered, and with no pairing under way it means nothing to the host.
        if(s.state == SmpState::Idle) return;
        cn.smp = Smp{};
        rsi_bt_event_smp_failed_t f{};
        std::memcpy(f.dev_addr, cn.identity.data(), 6);
        // A PDU without its reason byte is reported as the base status alone.
        queue_event(BleEventKind::SmpFailed, (uint16_t)(RSI_BLE_SMP_FAILED_BASE + (pdu.size() > 1 ? pdu[1] : 0)), f);
        return;
    }
    case SmpPublicKey:
        if(s.state != SmpState::Phase2 || !s.sc || pdu.size() != 65) return bad();
        s.central_public.assign(pdu.begin() + 1, pdu.end());
        s.peripheral_public.resize(64);
        // Random bytes stand for the public key here, with no curve arithmetic. Both sides reach
        // the same key because ble_air_derive_ltk mixes exactly the bytes that were exchanged, so
        // what is stored must be what is sent.
        random_fill(c, s.peripheral_public.data(), 64);
        random_fill(c, s.peripheral_random.data(), 16);
        {
            std::vector<uint8_t> key{SmpPublicKey};
            key.insert(key.end(), s.peripheral_public.begin(), s.peripheral_public.end());
            smp_send(cn, std::move(key));
            std::vector<uint8_t> confirm(17);
            confirm[0] = SmpPairingConfirm;
            random_fill(c, &confirm[1], 16);
            smp_send(cn, std::move(confirm));
        }
        return;
    case SmpPairingConfirm:
        // For legacy pairing only. With secure connections the responder's confirm goes out
        // unasked, right after its public key, and a confirm from the central is an error.
        if(s.state != SmpState::Phase2 || s.sc || pdu.size() != 17) return bad();
        {
            std::vector<uint8_t> confirm(17);
            confirm[0] = SmpPairingConfirm;
            random_fill(c, &confirm[1], 16);
            smp_send(cn, std::move(confirm));
        }
        return;
    case SmpPairingRandom:
        if(s.state != SmpState::Phase2 || pdu.size() != 17) return bad();
        std::memcpy(s.central_random.data(), &pdu[1], 16);
        // With secure connections our random was already drawn along with the public key; drawing
        // it again here is for legacy pairing.
        if(!s.sc) random_fill(c, s.peripheral_random.data(), 16);
        {
            std::vector<uint8_t> random{SmpPairingRandom};
            random.insert(random.end(), s.peripheral_random.begin(), s.peripheral_random.end());
            smp_send(cn, std::move(random));
        }
        // Done after both randoms are in place. In legacy pairing both public keys are empty, so
        // the key depends on the two randoms alone.
        s.key = ble_air_derive_ltk(s.central_public, s.peripheral_public, s.central_random, s.peripheral_random);
        // With secure connections the state stays Phase2, because the central's DHKey check is
        // still to come and is what moves it on.
        if(!s.sc) s.state = SmpState::WaitEncryption;
        return;
    case SmpDhKeyCheck:
        if(s.state != SmpState::Phase2 || !s.sc || pdu.size() != 17) return bad();
        {
            std::vector<uint8_t> check(17);
            check[0] = SmpDhKeyCheck;
            random_fill(c, &check[1], 16);
            smp_send(cn, std::move(check));
        }
        s.state = SmpState::WaitEncryption;
        return;
    case SmpEncryptionInformation:
        // The four key PDUs from here on may come in any order: each stores its part, raises its
        // flag and lets smp_keys_done decide. The sizes are the code byte plus 16, 2 + 8, 16 and 1
        // + 6 bytes.
        if(s.state != SmpState::Distribution || pdu.size() != 17) return bad();
        std::memcpy(s.keys.remote_ltk, &pdu[1], 16);
        s.got_enc = true;
        return smp_keys_done(c);
    case SmpCentralIdentification:
        if(s.state != SmpState::Distribution || pdu.size() != 11) return bad();
        s.keys.remote_ediv = (uint16_t)(pdu[1] | (pdu[2] << 8));
        std::memcpy(s.keys.remote_rand, &pdu[3], 8);
        s.got_central_id = true;
        return smp_keys_done(c);
    case SmpIdentityInformation:
        if(s.state != SmpState::Distribution || pdu.size() != 17) return bad();
        std::memcpy(s.keys.remote_irk, &pdu[1], 16);
        s.got_irk = true;
        return smp_keys_done(c);
    case SmpIdentityAddressInformation:
        if(s.state != SmpState::Distribution || pdu.size() != 8) return bad();
        s.keys.Identity_addr_type = pdu[1];
        std::memcpy(s.keys.Identity_addr, &pdu[2], 6);
        s.got_address = true;
        return smp_keys_done(c);
    default:
        return smp_fail(c, 0x07 /* command not supported */, true);
    }
}

/* ---- The ATT server ---- */

void att_send(Connection& cn, std::vector<uint8_t> pdu, bool notification = false) {
    // Cutting at the MTU is what makes long reads work: with an MTU of 23 a 100-byte value gives
    // 22 bytes after the opcode, and the client goes on with Read Blob from offset 22.
    size_t limit = effective_mtu(cn);
    if(pdu.size() > limit) pdu.resize(limit);
    send_to_central(cn, kCidAtt, std::move(pdu), notification);
}

void att_error(Connection& cn, uint8_t opcode, uint16_t handle, uint8_t error) {
    att_send(cn, {AttErrorRsp, opcode, (uint8_t)handle, (uint8_t)(handle >> 8), error});
}

// Little-endian, as ATT carries its numbers. The caller must have checked that at + 1 is inside
// the PDU.
uint16_t le16(const std::vector<uint8_t>& p, size_t at) {
    return (uint16_t)(p[at] | (p[at + 1] << 8));
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

/* Every attribute of the database as the air sees it, service declarations included. */
struct AirAttribute {
    uint16_t handle;
    std::vector<uint8_t> type;   /* its UUID on the air */
    std::vector<uint8_t> value;  /* what the controller itself would answer */
    bool host = false;           /* kept by the application core */
    uint8_t property = 0;
    // Zero for anything that is not a service declaration; Find By Type Value then reports the
    // attribute's own handle as the end of its group.
    uint16_t group_end = 0;      /* service declarations: the service's last handle */
};

/* A characteristic declaration as the processor takes it (properties, a reserved byte, the
 * value handle, then the UUID: 2 bytes, or the 16 bytes of a uuid128_t as it lies in memory)
 * and as the air carries it (properties, value handle, the UUID little-endian). */
std::vector<uint8_t> air_declaration(const std::vector<uint8_t>& stored) {
    // Too short to hold a value handle: passed on as it is.
    if(stored.size() < 4) return stored;
    std::vector<uint8_t> out{stored[0], stored[2], stored[3]};
    // 4 bytes of head and a 16-byte UUID. The bytes are first put in text order in `b` and then
    // sent from the last to the first, which gives the little-endian form.
    if(stored.size() == 20) {
        const uint8_t* m = &stored[4];
        uint8_t b[16]; /* most significant first, as in the UUID's text */
        for(int i = 0; i < 4; i++) b[i] = m[3 - i]; /* data1, little-endian in memory */
        b[4] = m[5];
        b[5] = m[4];
        b[6] = m[7];
        b[7] = m[6];
        static const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12}; /* data4 */
        for(int i = 0; i < 8; i++) b[order[i]] = m[8 + i];
        for(int i = 15; i >= 0; i--) out.push_back(b[i]);
        return out;
    }
    // The short form just loses its reserved byte: 02 00 05 00 0F 2A becomes 02 05 00 0F 2A.
    out.insert(out.end(), stored.begin() + 4, stored.end());
    return out;
}

// Builds the list afresh from the database on every request, so a value changed between two
// requests is seen by the second. Each service declaration comes just before the service's
// attributes, and discovery answers keep this order.
std::vector<AirAttribute> air_attributes() {
    std::vector<AirAttribute> out;
    for(const GattService& s : gatt_database()) {
        AirAttribute decl{s.start_handle, {0x00, 0x28}, gatt_air_uuid(s.start_handle), false, RSI_BLE_ATT_PROPERTY_READ,
                          s.end_handle};
        out.push_back(std::move(decl));
        for(const GattAttribute& a : s.attributes) {
            AirAttribute x{a.handle, gatt_air_uuid(a.handle), a.value, (a.config_bitmap & RSI_BLE_ATT_MAINTAIN_IN_HOST) != 0,
                           a.property, 0};
            // Type 0x2803, the characteristic declaration, is the one whose stored layout differs
            // from the air's.
            if(x.type == std::vector<uint8_t>{0x03, 0x28}) x.value = air_declaration(x.value);
            out.push_back(std::move(x));
        }
    }
    return out;
}

// Marks the request as open. Until read_response, write_response or error_response closes it,
// att_from_central drops further requests; one that is never answered blocks them for the rest of
// the connection.
void att_wait_host(Connection& cn, uint8_t opcode, uint16_t handle) {
    cn.att_waiting = true;
    cn.att_opcode = opcode;
    cn.att_handle = handle;
}

// Serves Read and Read Blob. An attribute kept by the host is passed on with the offset, without
// looking at its properties or size, since the host gives the answer; the controller's own
// attributes are checked and answered here.
void att_read(Controller& c, const std::vector<uint8_t>& p) {
    Connection& cn = *c.conn;
    uint8_t op = p[0];
    bool blob = op == AttReadBlobReq;
    if(p.size() != (blob ? 5u : 3u)) return att_error(cn, op, 0, kAttErrInvalidPdu);
    uint16_t handle = le16(p, 1);
    uint16_t offset = blob ? le16(p, 3) : 0;
    for(const AirAttribute& a : air_attributes()) {
        if(a.handle != handle) continue;
        if(a.host) {
            att_wait_host(cn, op, handle);
            rsi_ble_read_req_t r{};
            std::memcpy(r.dev_addr, cn.identity.data(), 6);
            r.handle = handle;
            r.type = blob ? RSI_BLE_READ_BLOB : RSI_BLE_READ_REQUEST;
            r.offset = offset;
            queue_event(BleEventKind::ReadRequest, 0, r);
            return;
        }
        if(!(a.property & RSI_BLE_ATT_PROPERTY_READ)) return att_error(cn, op, handle, RSI_BLE_ATT_ERR_READ_NOT_PERMITTED);
        // An offset equal to the size is allowed and gives an empty answer, which tells a client
        // reading in pieces that the value ended exactly there.
        if(offset > a.value.size()) return att_error(cn, op, handle, RSI_BLE_ATT_ERR_INVALID_OFFSET);
        std::vector<uint8_t> rsp{blob ? AttReadBlobRsp : AttReadRsp};
        rsp.insert(rsp.end(), a.value.begin() + offset, a.value.end());
        return att_send(cn, std::move(rsp));
    }
    att_error(cn, op, handle, RSI_BLE_ATT_ERR_INVALID_HANDLE);
}

// Serves Write Request and Write Command. A command gets no answer of any kind, so each error path
// replies only if `request` is set.
void att_write(Controller& c, const std::vector<uint8_t>& p) {
    Connection& cn = *c.conn;
    uint8_t op = p[0];
    bool request = op == AttWriteReq;
    if(p.size() < 3) {
        if(request) att_error(cn, op, 0, kAttErrInvalidPdu);
        return;
    }
    uint16_t handle = le16(p, 1);
    size_t length = p.size() - 3;
    for(const AirAttribute& a : air_attributes()) {
        if(a.handle != handle) continue;
        if(a.host) {
            // Checked before the length is narrowed to 8 bits and the value copied into the
            // event's fixed array.
            if(length > RSI_BLE_WRITE_VALUE_MAX) {
                if(request) att_error(cn, op, handle, RSI_BLE_ATT_ERR_INVALID_ATTRIBUTE_VALUE_LENGTH);
                return;
            }
            // Only a request leaves the ATT server waiting; a command goes to the host and the
            // next request can be served at once.
            if(request) att_wait_host(cn, op, handle);
            rsi_ble_event_write_t w{};
            std::memcpy(w.dev_addr, cn.identity.data(), 6);
            w.handle[0] = (uint8_t)handle;
            w.handle[1] = (uint8_t)(handle >> 8);
            w.length = (uint8_t)length;
            w.pkt_type = request ? RSI_BLE_WRITE_REQUEST : RSI_BLE_WRITE_CMD;
            std::memcpy(w.att_value, &p[3], length);
            queue_event(BleEventKind::Write, 0, w);
            return;
        }
        bool writable = a.property & (RSI_BLE_ATT_PROPERTY_WRITE | RSI_BLE_ATT_PROPERTY_WRITE_NO_RESPONSE);
        if(!writable) {
            if(request) att_error(cn, op, handle, RSI_BLE_ATT_ERR_WRITE_NOT_PERMITTED);
            return;
        }
        // A value the controller keeps is changed in the database itself; a refusal by the
        // database is reported to the client as a wrong length.
        if(sim_nwp_ble_set_value(handle, &p[3], (uint16_t)length) != 0) {
            if(request) att_error(cn, op, handle, RSI_BLE_ATT_ERR_INVALID_ATTRIBUTE_VALUE_LENGTH);
            return;
        }
        if(request) att_send(cn, {AttWriteRsp});
        return;
    }
    if(request) att_error(cn, op, handle, RSI_BLE_ATT_ERR_INVALID_HANDLE);
}

/* Read By Type, Read By Group Type, Find Information, Find By Type Value: answered by the
 * controller from its database (values of attributes the core keeps are the last ones it set
 * with rsi_ble_set_local_att_value). */
void att_discovery(Controller& c, const std::vector<uint8_t>& p) {
    Connection& cn = *c.conn;
    uint8_t op = p[0];
    // The opcode and the two handles that all four requests begin with.
    if(p.size() < 5) return att_error(cn, op, 0, kAttErrInvalidPdu);
    uint16_t start = le16(p, 1), end = le16(p, 3);
    if(start == 0 || start > end) return att_error(cn, op, start, RSI_BLE_ATT_ERR_INVALID_HANDLE);
    std::vector<uint8_t> type(p.begin() + 5, p.end());
    size_t mtu = effective_mtu(cn);
    std::vector<AirAttribute> all = air_attributes();
    std::vector<uint8_t> rsp;
    // Entries put into the answer. If it is still zero at the end the client gets "attribute not
    // found", which is how it learns that its walk through the handles is over.
    size_t item = 0;
    auto room = [&](size_t n) { return rsp.size() + n <= mtu; };
    switch(op) {
    case AttFindInfoReq: {
        if(p.size() != 5) return att_error(cn, op, start, kAttErrInvalidPdu);
        rsp = {AttFindInfoRsp, 0};
        for(const AirAttribute& a : all) {
            if(a.handle < start || a.handle > end) continue;
            uint8_t format = a.type.size() == 2 ? 1 : 2;
            // The first match fixes the format for the whole answer: 1 for 2-byte UUIDs, 2 for
            // 16-byte ones. An attribute of the other size ends the answer, and the client asks
            // again from that handle.
            if(rsp[1] == 0) rsp[1] = format;
            if(rsp[1] != format || !room(2 + a.type.size())) break;
            put16(rsp, a.handle);
            rsp.insert(rsp.end(), a.type.begin(), a.type.end());
            item++;
        }
        break;
    }
    case AttFindByTypeReq: {
        if(p.size() < 7) return att_error(cn, op, start, kAttErrInvalidPdu);
        std::vector<uint8_t> attr_type(p.begin() + 5, p.begin() + 7);
        std::vector<uint8_t> value(p.begin() + 7, p.end());
        rsp = {AttFindByTypeRsp};
        for(const AirAttribute& a : all) {
            // The whole value must be equal, so searching for a service by UUID finds the
            // declaration whose value is that UUID.
            if(a.handle < start || a.handle > end || a.type != attr_type || a.value != value) continue;
            if(!room(4)) break;
            put16(rsp, a.handle);
            put16(rsp, a.group_end ? a.group_end : a.handle);
            item++;
        }
        break;
    }
    case AttReadByTypeReq:
    case AttReadByGroupReq: {
        if(type.size() != 2 && type.size() != 16) return att_error(cn, op, start, kAttErrInvalidPdu);
        bool group = op == AttReadByGroupReq;
        // Grouping is offered for primary services (0x2800) alone.
        if(group && type != std::vector<uint8_t>{0x00, 0x28}) {
            return att_error(cn, op, start, 0x10 /* unsupported group type */);
        }
        rsp = {(uint8_t)(group ? AttReadByGroupRsp : AttReadByTypeRsp), 0};
        for(const AirAttribute& a : all) {
            if(a.handle < start || a.handle > end || a.type != type) continue;
            // Cuts a long value so that at least one entry fits. With an MTU of 23 that is 17
            // bytes for a group entry and 19 for a Read By Type entry.
            size_t value_size = std::min(a.value.size(), mtu - (group ? 6 : 4));
            size_t length = (group ? 4 : 2) + value_size;
            if(rsp[1] == 0) rsp[1] = (uint8_t)length;
            // One length byte covers all entries, so one of another length has to wait for the
            // next request. Services with 2-byte UUIDs take 6 bytes each: with an MTU of 23 three
            // fit after the 2-byte head, and a service with a 16-byte UUID ends the answer.
            if(rsp[1] != length || !room(length)) break;
            put16(rsp, a.handle);
            if(group) put16(rsp, a.group_end);
            rsp.insert(rsp.end(), a.value.begin(), a.value.begin() + value_size);
            item++;
        }
        break;
    }
    default: break;
    }
    if(item == 0) return att_error(cn, op, start, kAttErrAttributeNotFound);
    att_send(cn, std::move(rsp));
}

// Sorts a PDU from the central. Confirmations and write commands are handled before the check for
// an open request, so they get through while the host still owes an answer; the switch at the end
// sees requests only.
void att_from_central(Controller& c, const std::vector<uint8_t>& p) {
    Connection& cn = *c.conn;
    if(p.empty()) return;
    uint8_t op = p[0];
    // Bit 6 of an ATT opcode marks a command, which is never answered.
    bool command = op & 0x40;
    if(op == AttConfirm) {
        // A confirmation nobody waits for is ignored, so the host gets one confirmation event per
        // indication.
        if(!cn.indication_outstanding) return;
        cn.indication_outstanding = false;
        rsi_ble_set_att_resp_t r{};
        std::memcpy(r.dev_addr, cn.identity.data(), 6);
        r.handle = cn.indication_handle;
        queue_event(BleEventKind::IndicationConfirmation, 0, r);
        return;
    }
    if(op == AttWriteCmd) return att_write(c, p);
    if(command) return; /* commands the server does not know are ignored */
    if(op == AttErrorRsp || op == AttMtuRsp || op == AttNotify || op == AttIndicate || (op & 1)) {
        return; /* responses and server PDUs from a client: ignored */
    }
    if(cn.att_waiting) {
        cn.att_dropped++; /* one request at a time: a second one is the client's fault */
        return;
    }
    switch(op) {
    case AttMtuReq: {
        if(p.size() != 3) return att_error(cn, op, 0, kAttErrInvalidPdu);
        uint16_t client = le16(p, 1);
        std::vector<uint8_t> rsp{AttMtuRsp};
        put16(rsp, g_settings.local_mtu);
        att_send(cn, std::move(rsp));
        // Changed after the answer is queued, so the answer still goes out under the old limit. A
        // client offering 185 against a local 240 gives 185; one offering 517 gives 240.
        cn.mtu = std::min(client, g_settings.local_mtu);
        rsi_ble_event_mtu_t m{};
        std::memcpy(m.dev_addr, cn.identity.data(), 6);
        m.mtu_size = cn.mtu;
        queue_event(BleEventKind::Mtu, 0, m);
        return;
    }
    case AttReadReq:
    case AttReadBlobReq: return att_read(c, p);
    case AttWriteReq: return att_write(c, p);
    case AttFindInfoReq:
    case AttFindByTypeReq:
    case AttReadByTypeReq:
    case AttReadByGroupReq: return att_discovery(c, p);
    // Queued writes are not offered, so they are refused in the same way as an unknown request.
    case AttPrepareWriteReq:
    case AttExecuteWriteReq:
    default: {
        uint16_t handle = p.size() >= 3 ? le16(p, 1) : 0;
        return att_error(cn, op, handle, RSI_BLE_ATT_ERR_REQUEST_NOT_SUPPORTED);
    }
    }
}

/* ---- Connection events ---- */

void deliver_to_peripheral(Controller& c, const Pdu& p) {
    // PDUs on other channels are dropped without an answer.
    if(p.cid == kCidAtt) att_from_central(c, p.bytes);
    else if(p.cid == kCidSmp) smp_from_central(c, p.bytes);
}

// Finishes the procedures that are due by `t`. They are moved out of the connection's list first,
// so a central that reacts to a callback by causing a new procedure does not disturb the walk.
void run_procedures(Controller& c, uint64_t t) {
    Connection& cn = *c.conn;
    std::vector<Procedure> due;
    for(auto it = cn.procedures.begin(); it != cn.procedures.end();) {
        if(it->due <= t) {
            due.push_back(*it);
            it = cn.procedures.erase(it);
        } else {
            ++it;
        }
    }
    const std::array<uint8_t, 8>& f = cn.request.features;
    bool has_2m = f[1] & 0x01; /* feature 8 */
    bool has_dle = f[0] & 0x20; /* feature 5 */
    for(const Procedure& p : due) {
        if(!c.conn) return;
        switch(p.kind) {
        case Procedure::Features: {
            rsi_ble_event_remote_features_t e{};
            std::memcpy(e.remote_dev_addr, cn.identity.data(), 6);
            std::memcpy(e.remote_features, f.data(), 8);
            queue_event(BleEventKind::RemoteFeatures, 0, e);
            break;
        }
        case Procedure::Phy: {
            rsi_ble_event_phy_update_t e{};
            std::memcpy(e.dev_addr, cn.identity.data(), 6);
            uint16_t status = 0;
            // The link changes to 2M only for both directions together, and only if the central
            // supports it. If the central does not, a request that includes 2M in either mask
            // reports an error; in the remaining cases the event repeats the current PHYs with
            // status 0.
            if(has_2m && (p.tx_phy & 2) && (p.rx_phy & 2)) {
                cn.tx_phy = cn.rx_phy = RSI_BLE_PHY_2M;
            } else if(!has_2m && ((p.tx_phy | p.rx_phy) & 2)) {
                status = 0x1A; /* unsupported remote feature */
            }
            e.TxPhy = cn.tx_phy;
            e.RxPhy = cn.rx_phy;
            queue_event(BleEventKind::PhyUpdate, status, e);
            if(cn.central) cn.central->on_phy(cn.tx_phy, cn.rx_phy);
            break;
        }
        case Procedure::DataLength: {
            // Without the feature in the central nothing changes, and the host gets no event.
            if(!has_dle) break;
            // The smaller of what the host asked and the central can receive: 251 asked against
            // 100 gives 100, with a transmit time of at most (100 + 14) * 8 = 912 us. PDUs already
            // queued keep their old packet count.
            cn.tx_octets = std::min<uint16_t>(p.tx_octets, cn.request.max_rx_octets);
            cn.rx_octets = cn.request.max_rx_octets;
            rsi_ble_event_data_length_update_t e{};
            std::memcpy(e.remote_dev_address, cn.identity.data(), 6);
            e.MaxTxOctets = cn.tx_octets;
            e.MaxTxTime = (uint16_t)std::min<uint32_t>(p.tx_time, (cn.tx_octets + 14) * 8);
            e.MaxRxOctets = cn.rx_octets;
            e.MaxRxTime = (uint16_t)((cn.rx_octets + 14) * 8);
            queue_event(BleEventKind::DataLength, 0, e);
            if(cn.central) cn.central->on_data_length(cn.tx_octets, cn.rx_octets);
            break;
        }
        }
    }
}

/* One connection event at `t`: the central's PDUs first, then ours, as many link-layer
 * packets as fit. */
void connection_event(Controller& c, uint64_t t) {
    Connection& cn = *c.conn;
    // Three quarters of the interval are open to traffic. A packet may start while anything is
    // left, so the last one can overrun: 30 ms give 22500 us, and with 2532 us for 251 octets at 1
    // Mbit/s that makes nine packets.
    int64_t budget_us = (int64_t)(cn.interval_cycles / kCyclesPerUs) * 3 / 4;
    uint64_t up_us = packet_pair_us(cn.rx_octets, cn.rx_phy);
    uint64_t down_us = packet_pair_us(cn.tx_octets, cn.tx_phy);
    // PDUs that got through are collected here and handled after both queues have been served. An
    // answer caused by this event is therefore queued too late for it and goes out in the next
    // one.
    std::vector<Pdu> arrived_here, arrived_there;
    while(!cn.to_peripheral.empty() && budget_us > 0) {
        Pdu& p = cn.to_peripheral.front();
        while(p.packets_left > 0 && budget_us > 0) {
            p.packets_left--;
            budget_us -= (int64_t)up_us;
        }
        // Out of budget in the middle of a PDU: it stays at the head and is continued in the next
        // event.
        if(p.packets_left > 0) break;
        arrived_here.push_back(std::move(p));
        cn.to_peripheral.pop_front();
        // Nothing behind a terminate is taken, since the link ends with it.
        if(arrived_here.back().terminate) break;
    }
    while(!cn.to_central.empty() && budget_us > 0) {
        Pdu& p = cn.to_central.front();
        // Costs no air time, but it does wait for its turn, so PDUs queued before it are sent
        // first.
        if(p.terminate) {
            arrived_there.push_back(std::move(p));
            cn.to_central.pop_front();
            break;
        }
        while(p.packets_left > 0 && budget_us > 0) {
            p.packets_left--;
            budget_us -= (int64_t)down_us;
        }
        if(p.packets_left > 0) break;
        arrived_there.push_back(std::move(p));
        cn.to_central.pop_front();
    }
    for(Pdu& p : arrived_here) {
        // Handling the previous PDU may have ended the link, as when a central starts encryption
        // with a wrong key from inside a callback.
        if(!c.conn) return;
        if(p.terminate) {
            end_connection(c, p.reason, false);
            return;
        }
        deliver_to_peripheral(c, p);
    }
    for(Pdu& p : arrived_there) {
        if(!c.conn) return;
        Connection& live = *c.conn;
        if(p.terminate) {
            // The two sides get different reasons: the host sees the one stored in the PDU, the
            // central "remote user terminated". That is why end_connection is told not to call the
            // central.
            BleCentral* central = live.central;
            end_connection(c, p.reason, false);
            if(central) central->on_disconnected(RSI_BLE_REASON_REMOTE_USER_TERMINATED);
            return;
        }
        if(p.notification) {
            // The buffer is free again now that the whole notification is out, not when it was
            // queued. The times below are those of the connection event, not of the task's
            // wake-up.
            if(live.buffers_used > 0) live.buffers_used--;
            if(live.notifications_sent == 0) live.first_notification = t;
            live.notifications_sent++;
            live.last_notification = t;
        }
        if(live.central) {
            if(p.cid == kCidAtt) live.central->on_att(p.bytes);
            else if(p.cid == kCidSmp) live.central->on_smp(p.bytes);
        }
    }
    if(!c.conn) return;
    Connection& after = *c.conn;
    // Reported once per refusal: the flag is cleared here and set again by the next notify that
    // finds no buffer. With 2 buffers and 1 in use the event says 1.
    if(after.more_data_wanted && after.buffers_used < after.buffer_count) {
        after.more_data_wanted = false;
        rsi_ble_event_le_dev_buf_ind_t b{};
        std::memcpy(b.remote_dev_bd_addr, after.identity.data(), 6);
        b.avail_buf_cnt = (uint8_t)(after.buffer_count - after.buffers_used);
        queue_event(BleEventKind::MoreData, 0, b);
    }
}

// Says whether there is anything to send. Procedures are not counted, since step looks at their
// due times separately.
bool connection_busy(const Connection& cn) {
    return !cn.to_peripheral.empty() || !cn.to_central.empty();
}

/* Makes the pending connection if the device lets the central in. */
void try_connect(Controller& c, uint64_t t) {
    if(!c.connecting || t < c.connect_due) return;
    const BleConnectRequest& r = c.connect_request;
    // With advertising off or not connectable the attempt counts as refused, and it stays pending
    // until the device allows it or the central cancels.
    bool connectable = c.adv.enabled && (c.adv.params.adv_event_prop & RSI_BLE_ADV_PROP_CONNECTABLE);
    Admission a = connectable ? admit(c, r.address_type, r.address, true) : Admission{};
    // A refusal is silent: the attempt moves on by one advertising interval, in units of 625 us,
    // so 32 units mean the next try after 20 ms. The minimum of one unit keeps the due time moving
    // even if no parameters were set.
    if(!a.allowed || c.conn) {
        /* try again at the next advertising event */
        c.connect_due = t + std::max<uint64_t>(1, c.adv.params.primary_adv_intterval_min) * 625 * kCyclesPerUs;
        return;
    }
    BleCentral* central = c.connecting;
    c.connecting = nullptr;
    // Taken before advertising goes off, so the central is told the address it saw.
    BleAdvertisingState seen = advertising_state(c);
    // The connection ends advertising; the host must start the set again after the link is gone.
    c.adv.enabled = false;
    Connection cn;
    cn.central = central;
    cn.request = r;
    cn.peer = r.address;
    cn.peer_type = r.address_type;
    cn.identity = a.identity;
    cn.identity_type = a.identity_type;
    cn.resolved = a.resolved;
    cn.have_local_rpa = c.adv.have_rpa;
    cn.local_rpa = c.adv.rpa;
    // Units of 1.25 ms with a minimum of 6: 24 gives 30 ms, 0 gives 7.5 ms. The minimum also keeps
    // next_event_at from dividing by zero.
    cn.interval_cycles = (uint64_t)std::max<uint16_t>(6, r.interval) * 1250 * kCyclesPerUs;
    cn.anchor = cn.next_event = t + cn.interval_cycles;
    // The feature exchange runs without the host asking for it and ends one interval after the
    // first connection event.
    cn.procedures.push_back(Procedure{Procedure::Features, cn.anchor + cn.interval_cycles});
    c.conn = std::move(cn);
    rsi_ble_event_enhance_conn_status_t e{};
    e.status = 0;
    e.dev_addr_type = a.identity_type;
    std::memcpy(e.dev_addr, a.identity.data(), 6);
    if(c.adv.have_rpa) std::memcpy(e.local_resolvlable_addr, c.adv.rpa.data(), 6);
    if(a.resolved) std::memcpy(e.peer_resolvlable_addr, r.address.data(), 6);
    e.role = 1;
    e.conn_interval = r.interval;
    e.conn_latency = r.latency;
    e.supervision_timeout = r.timeout;
    // Queued before the central is told, so that events the central causes from its callback reach
    // the host after the connection event.
    queue_event(BleEventKind::EnhancedConnection, 0, e);
    central->on_connected(seen.address, seen.own_address_type);
}

/* Runs whatever is due at `t`; returns the next time something is due (0: nothing). */
uint64_t step(Controller& c, uint64_t t) {
    try_connect(c, t);
    uint64_t next = c.connecting ? c.connect_due : 0;
    // Keeps the earliest time; a zero means "nothing due" and is passed over.
    auto consider = [&next](uint64_t when) {
        if(when && (next == 0 || when < next)) next = when;
    };
    if(!c.conn) return next;
    Connection& cn = *c.conn;
    // A vanished link has no more events or procedures and no SMP time-out; the supervision
    // deadline is all that can happen to it.
    if(cn.vanished) {
        if(t >= cn.vanish_deadline) {
            end_connection(c, RSI_BLE_REASON_SUPERVISION_TIMEOUT, false);
            return next;
        }
        consider(cn.vanish_deadline);
        return next;
    }
    // Ends the pairing, not the link; the failure PDU goes out with the next connection event.
    if(cn.smp.state != SmpState::Idle && t >= cn.smp.deadline) {
        smp_fail(c, RSI_BLE_SMP_REASON_TIMEOUT, true);
    }
    if(!c.conn) return next;
    if(cn.ltk_waiting && t >= cn.ltk_deadline) {
        end_connection(c, 0x22 /* LL response time-out */, true);
        return next;
    }
    /* every connection event that passed, in order; quiet ones are skipped */
    for(int guard = 0; c.conn && c.conn->next_event <= t && guard < 100000; guard++) {
        Connection& x = *c.conn;
        uint64_t at = x.next_event;
        x.next_event += x.interval_cycles;
        bool due = std::any_of(x.procedures.begin(), x.procedures.end(), [at](const Procedure& p) { return p.due <= at; });
        if(!connection_busy(x) && !due) {
            // With nothing to send the rest of the past events need no visit: the next event jumps
            // to the first grid point at or after `t`, so a long idle time costs one round.
            x.next_event = std::max(x.next_event, next_event_at(x, t));
            continue;
        }
        // Uses the event's own time and not `t`, so a task that woke late still works through the
        // events with their proper times. PDUs come before the procedures of the same event.
        if(connection_busy(x)) connection_event(c, at);
        if(!c.conn) break;
        run_procedures(c, at);
    }
    if(!c.conn) return next;
    Connection& live = *c.conn;
    // An idle link asks for no wake-up at all; whoever queues a PDU or a procedure calls wake().
    if(connection_busy(live)) consider(live.next_event);
    for(const Procedure& p : live.procedures) consider(std::max(live.next_event, next_event_at(live, p.due)));
    if(live.smp.state != SmpState::Idle) consider(live.smp.deadline);
    if(live.ltk_waiting) consider(live.ltk_deadline);
    return next;
}

// Each round runs what is due, hands out the events, and runs what is due again, since the sink
// may have called back into the controller. The task sleeps only when no event is left, until the
// next due time or a wake().
void controller_task(void*) {
    Controller& c = ctl();
    for(;;) {
        uint64_t t = now();
        uint64_t due = step(c, t);
        while(!c.events.empty()) {
            Pending p = std::move(c.events.front());
            // Taken off the queue before the sink is called, so the sink may cause new events.
            // Without a sink events are discarded.
            c.events.pop_front();
            if(c.sink) c.sink(p.kind, p.status, p.data.data(), p.data.size());
        }
        t = now();
        due = step(c, t);
        if(!c.events.empty()) continue;
        TickType_t wait = portMAX_DELAY;
        if(due) {
            uint64_t cycles = due > t ? due - t : 0;
            // Rounded up to whole ticks, so the task does not wake before the due time; anything
            // already due still waits one tick. Waking late is harmless because step replays the
            // connection events that passed.
            wait = (TickType_t)((cycles + SIM_CYCLES_PER_TICK - 1) / SIM_CYCLES_PER_TICK);
            if(wait == 0) wait = 1;
        }
        // pdTRUE clears the count, so several wake() calls made meanwhile lead to a single round.
        ulTaskNotifyTake(pdTRUE, wait);
    }
}

/* Creates the task on the first call of a boot. */
void ensure_task() {
    Controller& c = ctl();
    // Power-on drops the handle, so the first call after it creates the task again on the same
    // stack and control block; the old task must no longer be running by then.
    if(c.task) return;
    c.task = xTaskCreateStatic(controller_task, "NwpBle", kTaskStackWords, nullptr, kTaskPriority, c.stack, &c.task_buffer);
    // Only after the task exists, since the handler has nobody to notify before.
    sim_irq_set_handler(kBleIrq, irq_handler);
    sim_irq_set_priority(kBleIrq, kBleIrqPriority);
    sim_irq_enable(kBleIrq);
}

/* A link procedure starts at the next connection event and ends one event later. */
int32_t start_procedure(Connection& cn, Procedure p) {
    // With the events at 1200, 1300, 1400 and the time 1250 the procedure ends at 1400. The caller
    // gets success at once; the outcome comes to the host as an event.
    p.due = next_event_at(cn, now()) + cn.interval_cycles;
    cn.procedures.push_back(p);
    wake();
    return RSI_SUCCESS;
}

/* The checks every connection call shares: the address is the peer's. */
Connection* connection_for(const uint8_t* address) {
    Controller& c = ctl();
    // Null for no link, no address or another peer's address. The pointer is good only until the
    // link ends, so callers use it at once and do not keep it.
    if(!c.conn || !address) return nullptr;
    Connection& cn = *c.conn;
    if(std::memcmp(address, cn.identity.data(), 6) != 0 && std::memcmp(address, cn.peer.data(), 6) != 0) return nullptr;
    return &cn;
}

}  // namespace

/* ---- Power-on and settings ---- */

void ble_controller_reset() {
    ble_power_on(); /* the database too */
}

// Brings the controller to its state after a reset, member by member. The settings are left alone.
// The central of a live link is remembered first and told last, when everything is reset and the
// board's lock is released.
void ble_controller_power_on() {
    Controller& c = ctl();
    BleCentral* central = c.conn ? c.conn->central : nullptr;
    c.task = nullptr;
    c.sink = nullptr;
    c.random_address = {};
    c.local_irk = {};
    c.resolving.clear();
    c.resolution = false;
    c.rpa_timeout = 900;
    c.accept.clear();
    c.adv = Advertising{};
    c.conn.reset();
    c.connecting = nullptr;
    c.events.clear();
    {
        std::lock_guard<std::mutex> guard(board.lock);
        // A seeded board starts the random stream at the same place on each power-on, so addresses
        // and keys repeat from run to run; without a seed the system's random source is used.
        if(board.has_seed) {
            c.rng = board.seed ^ 0x626C655F6374726Cull;
        } else {
            uint64_t r = 0;
            // Repeated until all 8 bytes arrive, since the call can be interrupted.
            while(getrandom(&r, sizeof(r), 0) != (ssize_t)sizeof(r)) {
            }
            c.rng = r;
        }
    }
    /* the device went away under the central's feet: it hears of it as a lost link */
    if(central) central->on_disconnected(RSI_BLE_REASON_SUPERVISION_TIMEOUT);
}

// Takes effect at once, since the address is read from the settings at each use; an RPA already in
// use is not touched.
void ble_set_public_address(const std::array<uint8_t, 6>& msb_first) {
    g_settings.public_msb = msb_first;
}
std::array<uint8_t, 6> ble_public_address() {
    return g_settings.public_msb;
}
// Used from the next MTU exchange on; a link that has done its exchange keeps its MTU.
void ble_set_local_mtu(uint16_t mtu) {
    g_settings.local_mtu = mtu;
}
// Arms a failure for the next `count` calls of that name, replacing one armed before. A count or a
// status of zero disarms it.
void ble_fail_calls(const std::string& call, int32_t status, uint32_t count) {
    if(count == 0 || status == 0) {
        g_settings.failures.erase(call);
        return;
    }
    g_settings.failures[call] = {status, count};
}
// Consumes one armed failure, or returns 0 if there is none. Armed with count 2, it returns the
// status twice and 0 the third time.
int32_t ble_take_failure(const char* call) {
    auto it = g_settings.failures.find(call);
    if(it == g_settings.failures.end()) return 0;
    // Read before the erase below, which invalidates the iterator.
    int32_t status = it->second.first;
    if(--it->second.second == 0) g_settings.failures.erase(it);
    return status;
}
void ble_reset_settings() {
    g_settings = Settings{};
}

BleAdvertisingState ble_advertising() {
    return advertising_state(ctl());
}

// A copy, with default values if there is no link. The interval is the one the central asked for;
// the timing itself uses it with its minimum applied.
BleLinkState ble_link() {
    BleLinkState s;
    Controller& c = ctl();
    if(!c.conn) return s;
    const Connection& cn = *c.conn;
    s.connected = true;
    s.peer = cn.peer;
    s.identity = cn.identity;
    s.resolved = cn.resolved;
    s.interval = cn.request.interval;
    s.latency = cn.request.latency;
    s.timeout = cn.request.timeout;
    s.tx_phy = cn.tx_phy;
    s.rx_phy = cn.rx_phy;
    s.tx_octets = cn.tx_octets;
    s.rx_octets = cn.rx_octets;
    s.mtu = cn.mtu;
    s.encrypted = cn.encrypted;
    s.authenticated = cn.authenticated;
    s.notify_buffers = cn.buffer_count;
    s.notifications_sent = cn.notifications_sent;
    s.first_notification_cycle = cn.first_notification;
    s.last_notification_cycle = cn.last_notification;
    return s;
}

std::vector<BleResolvingEntry> ble_resolving_list() {
    std::vector<BleResolvingEntry> out;
    for(const ResolvingEntry& e : ctl().resolving) out.push_back({e.type, e.identity, e.peer_irk, e.local_irk, e.privacy_mode});
    return out;
}
bool ble_address_resolution() {
    return ctl().resolution;
}
std::vector<std::pair<uint8_t, BleAddress>> ble_accept_list() {
    return ctl().accept;
}
std::array<uint8_t, 16> ble_local_irk() {
    return ctl().local_irk;
}

/* ---- The air ---- */

uint32_t ble_air_ah(const std::array<uint8_t, 16>& irk, uint32_t prand) {
    /* FNV-1a over the key and the random part, folded to 24 bits */
    uint32_t h = 2166136261u;
    // Used both to make and to check an RPA. It is not the AES function of the Bluetooth standard,
    // so a simulated central has to make its addresses through these functions as well. Only the
    // low 24 bits of prand take part.
    for(uint8_t b : irk) h = (h ^ b) * 16777619u;
    for(int i = 0; i < 3; i++) h = (h ^ ((prand >> (8 * i)) & 0xFF)) * 16777619u;
    return (h ^ (h >> 24)) & 0xFFFFFF;
}

// The random part gets the top bits 01 that mark an RPA and goes into the upper three bytes, the
// hash into the lower three, each low byte first. A random of 0 gives prand 0x400000, so a[3] and
// a[4] are 0 and a[5] is 0x40.
BleAddress ble_air_make_rpa(const std::array<uint8_t, 16>& irk, uint32_t random22) {
    uint32_t prand = (random22 & 0x3FFFFF) | 0x400000;
    uint32_t hash = ble_air_ah(irk, prand);
    BleAddress a;
    a[0] = (uint8_t)hash;
    a[1] = (uint8_t)(hash >> 8);
    a[2] = (uint8_t)(hash >> 16);
    a[3] = (uint8_t)prand;
    a[4] = (uint8_t)(prand >> 8);
    a[5] = (uint8_t)(prand >> 16);
    return a;
}

bool ble_air_is_rpa(const BleAddress& address) {
    return (address[5] & 0xC0) == 0x40;
}

// Computes the hash again from the random part inside the address and compares it with the hash
// inside the address.
bool ble_air_rpa_matches(const BleAddress& rpa, const std::array<uint8_t, 16>& irk) {
    if(!ble_air_is_rpa(rpa)) return false;
    uint32_t prand = (uint32_t)rpa[3] | ((uint32_t)rpa[4] << 8) | ((uint32_t)rpa[5] << 16);
    uint32_t hash = (uint32_t)rpa[0] | ((uint32_t)rpa[1] << 8) | ((uint32_t)rpa[2] << 16);
    return ble_air_ah(irk, prand) == hash;
}

// Runs two 64-bit hashes over the same bytes and joins them into 16. The order of the inputs
// matters: a central must pass its own public key and random as the central's, or the keys differ
// and starting encryption ends the link.
std::array<uint8_t, 16> ble_air_derive_ltk(const std::vector<uint8_t>& central_public,
                                           const std::vector<uint8_t>& peripheral_public,
                                           const std::array<uint8_t, 16>& central_random,
                                           const std::array<uint8_t, 16>& peripheral_random) {
    std::array<uint8_t, 16> out{};
    uint64_t h1 = 1469598103934665603ull, h2 = 0x9E3779B97F4A7C15ull;
    auto mix = [&](uint8_t b) {
        h1 = (h1 ^ b) * 1099511628211ull;
        h2 = (h2 ^ b) * 0x100000001B3ull + 0x632BE59BD9B4E019ull;
    };
    for(uint8_t b : central_public) mix(b);
    for(uint8_t b : peripheral_public) mix(b);
    for(uint8_t b : central_random) mix(b);
    for(uint8_t b : peripheral_random) mix(b);
    std::memcpy(out.data(), &h1, 8);
    std::memcpy(out.data() + 8, &h2, 8);
    return out;
}

// What one scanner receives. Advertising data goes to anybody; the scan response is added only if
// the set is scannable and the scanner passes the filter and the privacy mode. Empty if the set is
// off.
std::optional<BleAdvertisement> ble_air_scan(const BleAddress& scanner, uint8_t scanner_type) {
    Controller& c = ctl();
    if(!c.adv.enabled) return std::nullopt;
    BleAdvertisingState s = advertising_state(c);
    BleAdvertisement a;
    a.address_type = s.own_address_type;
    a.address = s.address;
    a.connectable = s.properties & RSI_BLE_ADV_PROP_CONNECTABLE;
    a.data = s.data;
    a.rssi = -52;
    if((s.properties & RSI_BLE_ADV_PROP_SCANNABLE) && admit(c, scanner_type, scanner, false).allowed) {
        a.scan_response = s.scan_response;
    }
    return a;
}

// Records the attempt and returns; the task makes the connection and calls on_connected. A new
// attempt replaces the pending one. The central is not owned and must stay alive until the attempt
// is cancelled or the link has ended.
void ble_air_connect(BleCentral* central, const BleConnectRequest& request) {
    Controller& c = ctl();
    c.connecting = central;
    c.connect_request = request;
    // Counted from the start of advertising if that lies ahead of now, plus one advertising
    // interval.
    uint64_t first = std::max(now(), c.adv.enabled_at);
    c.connect_due = first + std::max<uint64_t>(1, c.adv.params.primary_adv_intterval_min) * 625 * kCyclesPerUs;
    wake();
}

// Drops a pending attempt; a link already made is not affected.
void ble_air_cancel_connect() {
    ctl().connecting = nullptr;
}

// Queues a PDU for the next connection event. Without a link, or after the central vanished, it is
// dropped.
void ble_air_send(uint16_t cid, const std::vector<uint8_t>& pdu) {
    Controller& c = ctl();
    if(!c.conn || c.conn->vanished) return;
    Pdu p;
    p.cid = cid;
    p.bytes = pdu;
    p.packets_left = packets_for(pdu.size(), c.conn->rx_octets);
    c.conn->to_peripheral.push_back(std::move(p));
    wake();
}

// Queued behind what the central has already sent, so those PDUs are still handled. The central
// gets no callbacks from here on, and the host sees the given reason when the PDU arrives.
void ble_air_terminate(uint8_t reason) {
    Controller& c = ctl();
    if(!c.conn) return;
    Pdu p;
    p.terminate = true;
    p.reason = reason;
    p.packets_left = 1;
    c.conn->central = nullptr; /* it knows */
    c.conn->to_peripheral.push_back(std::move(p));
    wake();
}

void ble_air_vanish() {
    Controller& c = ctl();
    if(!c.conn) return;
    c.conn->central = nullptr;
    c.conn->vanished = true;
    // The supervision time-out comes in units of 10 ms, so 400 means 4 seconds from now, after
    // which step reports the loss to the host.
    c.conn->vanish_deadline = now() + (uint64_t)c.conn->request.timeout * 10'000 * kCyclesPerUs;
    wake();
}

void ble_air_start_encryption(uint16_t ediv, const std::array<uint8_t, 8>& rand, const std::array<uint8_t, 16>& ltk) {
    Controller& c = ctl();
    if(!c.conn) return;
    Connection& cn = *c.conn;
    // The end of a pairing: the central has to use the key just derived. Another key counts as a
    // failed integrity check and ends the link.
    if(cn.smp.state == SmpState::WaitEncryption) {
        if(ltk != cn.smp.key) {
            end_connection(c, RSI_BLE_REASON_MIC_FAILURE, true);
            return;
        }
        cn.encrypted = true;
        // The central learns that encryption is on before our keys are queued for it.
        if(cn.central) cn.central->on_encryption(true, 0);
        smp_encrypted(c);
        return;
    }
    // Not in a pairing, so this is a bonded central coming back: the host is asked for the key by
    // ediv and rand and answers through ltk_reply. If it does not answer within 40 seconds, step
    // ends the link.
    cn.ltk_waiting = true;
    cn.ltk_deadline = now() + 40'000'000ull * kCyclesPerUs;
    cn.central_ltk = ltk;
    rsi_bt_event_le_ltk_request_t r{};
    std::memcpy(r.dev_addr, cn.identity.data(), 6);
    r.localediv = ediv;
    std::memcpy(r.localrand, rand.data(), 8);
    r.dev_addr_type = cn.identity_type;
    queue_event(BleEventKind::LtkRequest, 0, r);
}

/* ---- The processor's face ---- */

namespace nwp_ble {

// Starts the task if needed. Events queued earlier and not yet drained go to the sink that is set
// when the task gets to them.
void set_event_sink(BleEventSink sink) {
    ensure_task();
    ctl().sink = sink;
}

int32_t set_random_address(const uint8_t* address) {
    ensure_task();
    ctl().random_address = address_of(address);
    return RSI_SUCCESS;
}

// The IRK handed to centrals during key distribution. The set's own RPA is made from the local IRK
// of a resolving-list entry instead, so the host has to give the key in both places for a central
// to resolve the address.
int32_t set_local_irk(const uint8_t* irk) {
    ensure_task();
    ctl().local_irk = key_of(irk);
    return RSI_SUCCESS;
}

int32_t resolving_list_size(uint8_t* size) {
    *size = kResolvingListSize;
    return RSI_SUCCESS;
}

int32_t resolving_list(uint8_t process, uint8_t type, const uint8_t* address, const uint8_t* peer_irk,
                       const uint8_t* local_irk) {
    ensure_task();
    Controller& c = ctl();
    if(uses_resolving_list(c)) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    // Comes before the address is read, so a clear does not need one.
    if(process == RSI_BLE_RESOLVLIST_CLEAR) {
        c.resolving.clear();
        return RSI_SUCCESS;
    }
    BleAddress identity = address_of(address);
    auto same = [&](const ResolvingEntry& e) { return e.identity == identity && e.type == type; };
    // An old entry for the same identity goes first. Adding it again thus replaces the keys, works
    // in a full list, and sets the privacy mode back to network privacy; removing an unknown
    // identity succeeds.
    c.resolving.erase(std::remove_if(c.resolving.begin(), c.resolving.end(), same), c.resolving.end());
    if(process == RSI_BLE_RESOLVLIST_REMOVE) return RSI_SUCCESS;
    if(c.resolving.size() >= kResolvingListSize) return RSI_ERROR_BLE_DB_FULL;
    c.resolving.push_back(ResolvingEntry{type, identity, key_of(peer_irk), key_of(local_irk), RSI_BLE_PRIVACY_NETWORK});
    return RSI_SUCCESS;
}

int32_t set_address_resolution(uint8_t enable, uint16_t timeout_s) {
    ensure_task();
    Controller& c = ctl();
    // Stricter than for the list itself: the switch cannot be changed during advertising at all,
    // since the set's address was chosen with it.
    if(c.adv.enabled) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    c.resolution = enable != 0;
    c.rpa_timeout = timeout_s;
    return RSI_SUCCESS;
}

int32_t set_privacy_mode(uint8_t type, const uint8_t* address, uint8_t mode) {
    Controller& c = ctl();
    if(uses_resolving_list(c)) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    BleAddress identity = address_of(address);
    for(ResolvingEntry& e : c.resolving) {
        if(e.identity == identity && e.type == type) {
            e.privacy_mode = mode;
            return RSI_SUCCESS;
        }
    }
    return RSI_ERROR_INVALID_PARAM; /* unknown identity, as HCI's "unknown connection identifier" */
}

int32_t clear_accept_list() {
    ensure_task();
    Controller& c = ctl();
    // The list is locked only while advertising filters with it; with policy 0 it may change at
    // any time.
    if(c.adv.enabled && c.adv.params.adv_filter_policy != 0) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    c.accept.clear();
    return RSI_SUCCESS;
}

int32_t add_to_accept_list(const uint8_t* address, uint8_t type) {
    Controller& c = ctl();
    if(c.adv.enabled && c.adv.params.adv_filter_policy != 0) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    BleAddress a = address_of(address);
    // Checked before the size, so adding a known peer to a full list still succeeds.
    if(in_accept_list(c, type, a)) return RSI_SUCCESS;
    if(c.accept.size() >= kAcceptListSize) return RSI_ERROR_BLE_DB_FULL;
    c.accept.push_back({type, a});
    return RSI_SUCCESS;
}

int32_t delete_from_accept_list(const uint8_t* address, uint8_t type) {
    Controller& c = ctl();
    BleAddress a = address_of(address);
    auto it = std::find(c.accept.begin(), c.accept.end(), std::make_pair(type, a));
    if(it != c.accept.end()) c.accept.erase(it);
    return RSI_SUCCESS;
}

int32_t set_ae_params(const rsi_ble_ae_adv_params_t& params, int8_t* selected_power) {
    ensure_task();
    Controller& c = ctl();
    if(params.adv_handle != 0) return RSI_ERROR_INVALID_PARAM;
    if(c.adv.enabled) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    // The shortest interval is 0x20 units, 20 ms, and at least one of the three primary channels
    // must be chosen.
    if(params.primary_adv_intterval_min < 0x20 || params.primary_adv_intterval_min > params.primary_adv_intterval_max ||
       (params.primary_adv_chnl_map & 7) == 0) {
        return RSI_ERROR_INVALID_PARAM;
    }
    c.adv.params = params;
    // Lets start_ae_advertising through. For the power reported below, 127 means no preference and
    // gives 0; other values are capped at 10, so 20 gives 10 and -5 stays.
    c.adv.params_set = true;
    *selected_power = params.adv_tx_power == 127 ? 0 : std::min<int8_t>(params.adv_tx_power, 10);
    return RSI_SUCCESS;
}

int32_t set_ae_scan_params(const rsi_ble_ae_set_scan_params_t& params) {
    ctl().adv.scan = params;
    return RSI_SUCCESS;
}

int32_t set_ae_data(const rsi_ble_ae_data_t& data) {
    Controller& c = ctl();
    if(data.adv_handle != 0 || data.data_len > RSI_BLE_AE_DATA_MAX) return RSI_ERROR_INVALID_PARAM;
    if(data.type != RSI_BLE_AE_ADV_DATA && data.type != RSI_BLE_AE_SCAN_RSP_DATA) return RSI_ERROR_INVALID_PARAM;
    // Judged by the parameters set so far, so the parameters have to be set before the data for
    // the legacy limit to apply.
    if((c.adv.params.adv_event_prop & RSI_BLE_ADV_PROP_LEGACY) && data.data_len > RSI_BLE_LEGACY_DATA_MAX) {
        return RSI_ERROR_INVALID_PARAM;
    }
    std::vector<uint8_t>& target = data.type == RSI_BLE_AE_ADV_DATA ? c.adv.data : c.adv.scan_response;
    // Replaces the old data, also while advertising, and the next scan sees the new. A length of
    // zero empties it.
    target.assign(data.data, data.data + data.data_len);
    return RSI_SUCCESS;
}

int32_t start_ae_advertising(const rsi_ble_ae_adv_enable_t& enable) {
    ensure_task();
    Controller& c = ctl();
    if(enable.adv_handle != 0) return RSI_ERROR_INVALID_PARAM;
    if(!enable.enable) {
        c.adv.enabled = false;
        return RSI_SUCCESS;
    }
    if(!c.adv.params_set || c.conn) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    // Starting a set that is already on succeeds and keeps its address and start time; a new RPA
    // needs a stop in between.
    if(!c.adv.enabled) {
        c.adv.enabled = true;
        c.adv.enabled_at = now();
        choose_advertising_address(c);
    }
    wake();
    return RSI_SUCCESS;
}

int32_t disconnect(const uint8_t* address) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    if(cn->vanished) return RSI_SUCCESS; /* the supervision time-out ends it */
    // One terminate is enough; a second disconnect before it has gone out is refused.
    for(const Pdu& p : cn->to_central) {
        if(p.terminate) return RSI_ERROR_BLE_COMMAND_DISALLOWED; /* already ending */
    }
    Pdu p;
    p.terminate = true;
    p.reason = RSI_BLE_REASON_LOCAL_HOST_TERMINATED;
    // Goes behind the PDUs already queued, so notifications sent before the call still reach the
    // central. The host's Disconnection event follows when this one's turn comes.
    cn->to_central.push_back(std::move(p));
    wake();
    return RSI_SUCCESS;
}

int32_t set_phy(const uint8_t* address, uint8_t tx_phy, uint8_t rx_phy) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    // Masks of three PHY bits, at least one of them set.
    if(tx_phy == 0 || rx_phy == 0 || tx_phy > 7 || rx_phy > 7) return RSI_ERROR_INVALID_PARAM;
    // The due time is a placeholder that start_procedure fills in.
    Procedure p{Procedure::Phy, 0};
    p.tx_phy = tx_phy;
    p.rx_phy = rx_phy;
    return start_procedure(*cn, p);
}

int32_t set_data_length(const uint8_t* address, uint16_t tx_octets, uint16_t tx_time) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    if(tx_octets < 27 || tx_octets > 251 || tx_time < 328 || tx_time > 17040) return RSI_ERROR_INVALID_PARAM;
    Procedure p{Procedure::DataLength, 0};
    p.tx_octets = tx_octets;
    p.tx_time = tx_time;
    return start_procedure(*cn, p);
}

int32_t set_notify_buffers(const uint8_t* address, uint8_t mode, uint8_t count) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    if(mode > 1 || (mode == 1 && (count < 1 || count > 10))) return RSI_ERROR_INVALID_PARAM;
    // Affects later calls of notify only. If the new count is below what is in use, notify is
    // refused until enough notifications have gone out.
    cn->buffer_count = mode == 1 ? count : kSharedBuffers;
    return RSI_SUCCESS;
}

int32_t read_response(const uint8_t* address, uint8_t type, uint16_t handle, uint16_t offset, uint16_t length,
                      const uint8_t* data) {
    (void)offset;
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    bool blob = type == RSI_BLE_READ_BLOB;
    uint8_t expected = blob ? AttReadBlobReq : AttReadReq;
    // The answer must fit the open request in kind and handle; a late or doubled one is refused
    // and sends nothing.
    if(!cn->att_waiting || cn->att_opcode != expected || cn->att_handle != handle) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    cn->att_waiting = false;
    std::vector<uint8_t> rsp{blob ? AttReadBlobRsp : AttReadRsp};
    // Sent as given: for a blob read the host's data must already begin at the requested offset.
    // What exceeds the MTU is cut by att_send.
    rsp.insert(rsp.end(), data, data + length);
    att_send(*cn, std::move(rsp));
    return RSI_SUCCESS;
}

int32_t write_response(const uint8_t* address, uint8_t type) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    // The answer names no handle, so the opcode alone ties it to the open request. Write commands
    // never get here, as they open none.
    if(type != 0 || !cn->att_waiting || cn->att_opcode != AttWriteReq) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    cn->att_waiting = false;
    att_send(*cn, {AttWriteRsp});
    return RSI_SUCCESS;
}

// The other way to close an open request, for reads and writes alike; the opcode is that of the
// request being refused.
int32_t error_response(const uint8_t* address, uint16_t handle, uint8_t opcode, uint8_t error) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    if(!cn->att_waiting || cn->att_opcode != opcode || cn->att_handle != handle) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    cn->att_waiting = false;
    att_error(*cn, opcode, handle, error);
    return RSI_SUCCESS;
}

int32_t notify(const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    // The opcode and the handle take 3 bytes, so an MTU of 23 leaves 20 for the value. A longer
    // one is refused here instead of being cut by att_send.
    if(length + 3u > effective_mtu(*cn)) return RSI_ERROR_INVALID_PARAM;
    // Nothing is queued: the host has to repeat the call after the MoreData event.
    if(cn->buffers_used >= cn->buffer_count) {
        cn->more_data_wanted = true;
        return RSI_ERROR_BLE_DEV_BUF_FULL;
    }
    cn->buffers_used++;
    std::vector<uint8_t> pdu{AttNotify};
    put16(pdu, handle);
    pdu.insert(pdu.end(), data, data + length);
    att_send(*cn, std::move(pdu), true);
    return RSI_SUCCESS;
}

int32_t indicate(const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    if(length + 3u > effective_mtu(*cn)) return RSI_ERROR_INVALID_PARAM;
    // One indication at a time. The flag falls when the central confirms, or the end of the link
    // reports it as failed. Indications use none of the notification buffers.
    if(cn->indication_outstanding) return RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS;
    cn->indication_outstanding = true;
    cn->indication_handle = handle;
    std::vector<uint8_t> pdu{AttIndicate};
    put16(pdu, handle);
    pdu.insert(pdu.end(), data, data + length);
    att_send(*cn, std::move(pdu));
    return RSI_SUCCESS;
}

int32_t indicate_confirm(const uint8_t* address) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    att_send(*cn, {AttConfirm});
    return RSI_SUCCESS;
}

int32_t security_request(const uint8_t* address, uint8_t io_capability, uint8_t mitm) {
    (void)io_capability;
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    uint8_t auth = RSI_BLE_SMP_AUTH_BONDING | RSI_BLE_SMP_AUTH_SC | (mitm ? RSI_BLE_SMP_AUTH_MITM : 0);
    // Only asks: the pairing state does not change until the central answers with a pairing
    // request of its own.
    smp_send(*cn, {SmpSecurityRequest, auth});
    return RSI_SUCCESS;
}

int32_t pair_response(const uint8_t* address, uint8_t io_capability, uint8_t mitm) {
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    Smp& s = cn->smp;
    // Valid once per pairing request, after its event has reached the host.
    if(s.state != SmpState::WaitHost) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    if(io_capability > RSI_BLE_SMP_IO_KEYBOARD_DISPLAY) return RSI_ERROR_INVALID_PARAM;
    uint8_t central_auth = s.request[2];
    s.sc = (central_auth & RSI_BLE_SMP_AUTH_SC) != 0;
    // Other kinds of keys the central offers or asks for are turned down by leaving them out of
    // the answer.
    s.init_keys = s.request[4] & (RSI_BLE_SMP_KEY_ENC | RSI_BLE_SMP_KEY_ID);
    s.resp_keys = s.request[5] & (RSI_BLE_SMP_KEY_ENC | RSI_BLE_SMP_KEY_ID);
    // With secure connections both sides derive the LTK, so it is not distributed. smp_keys_done
    // and smp_encrypted rely on these masks being what the central was told.
    if(s.sc) {
        s.init_keys &= (uint8_t)~RSI_BLE_SMP_KEY_ENC;
        s.resp_keys &= (uint8_t)~RSI_BLE_SMP_KEY_ENC;
    }
    // Bonding and secure connections follow the central's request; MITM is the host's choice.
    uint8_t auth = (uint8_t)((central_auth & RSI_BLE_SMP_AUTH_BONDING) | (mitm ? RSI_BLE_SMP_AUTH_MITM : 0) |
                             (s.sc ? RSI_BLE_SMP_AUTH_SC : 0));
    smp_send(*cn, {SmpPairingResponse, io_capability, 0, auth, 16, s.init_keys, s.resp_keys});
    s.state = SmpState::Phase2;
    s.deadline = now() + kSmpTimeoutUs * kCyclesPerUs;
    /* whatever the MITM flags, no input and no output on our side make it Just Works:
     * the key is unauthenticated */
    cn->authenticated = false;
    return RSI_SUCCESS;
}

int32_t ltk_reply(const uint8_t* address, uint8_t reply_type, const uint8_t* ltk) {
    Controller& c = ctl();
    Connection* cn = connection_for(address);
    if(!cn) return RSI_ERROR_BLE_NO_CONNECTION;
    if(!cn->ltk_waiting) return RSI_ERROR_BLE_COMMAND_DISALLOWED;
    // Cleared for every kind of answer, so the deadline in step no longer applies and a second
    // reply is refused.
    cn->ltk_waiting = false;
    BleCentral* central = cn->central;
    // Without a key the link stays up unencrypted, and it is for the central to decide what to do
    // next.
    if(!(reply_type & RSI_BLE_LTK_REPLY_POSITIVE)) {
        if(central) central->on_encryption(false, 0x06 /* PIN or key missing */);
        return RSI_SUCCESS;
    }
    // A wrong key ends the link as a failed integrity check. The call still succeeds, and the host
    // learns of it from the Disconnection event.
    if(key_of(ltk) != cn->central_ltk) {
        end_connection(c, RSI_BLE_REASON_MIC_FAILURE, true);
        return RSI_SUCCESS;
    }
    cn->encrypted = true;
    rsi_bt_event_encryption_enabled_t e{};
    std::memcpy(e.dev_addr, cn->identity.data(), 6);
    e.dev_addr_type = cn->identity_type;
    e.enabled = RSI_BLE_ENCRYPTION_ON;
    // Taken from the host's word, since the controller keeps no record of how the bond was made.
    e.sc_enable = (reply_type & RSI_BLE_LTK_REPLY_SC) ? 1 : 0;
    queue_event(BleEventKind::EncryptionEnabled, 0, e);
    if(central) central->on_encryption(true, 0);
    return RSI_SUCCESS;
}

}  // namespace nwp_ble

}  // namespace sim_board
