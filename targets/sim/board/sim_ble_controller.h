/* The network processor's BLE controller on the simulated board, beyond its GATT database
 * (sim_nwp_ble.h): addresses and privacy, advertising, the one connection with its link
 * procedures, the ATT server over the database, SMP pairing as the responder, and the air
 * between the controller and a central (the simulated phone, targets/sim/phone).
 *
 * Two faces:
 * - the processor's, for the BLE stand-in (platform/si91x/ble): `nwp_ble::` calls with the
 *   arguments of the rsi_ble_* calls, made from firmware tasks, and one event sink through
 *   which the controller task "NwpBle" hands every event over, never from inside a call;
 * - the air's, for a central: `ble_air_*` calls and the BleCentral interface.
 *
 * Threads. Everything here runs on the simulated CPU: firmware tasks, the controller task,
 * board events (a central's timers, work posted from other host threads with sim_post) or a
 * test while the CPU is paused. The CPU runs one of them at a time and none of these calls
 * blocks, so the state needs no lock; a call from a board event only marks work and raises
 * the controller's interrupt line, whose handler wakes the task.
 *
 * Timing. Advertising, connection events and the link procedures take device time: a
 * connection is made at the next advertising event, every PDU travels at the next connection
 * event (anchor + k × interval), and a connection event carries as many link-layer packets as
 * fit into it at the PHY's rate with the negotiated data length. Procedures (feature
 * exchange, PHY and data-length updates) complete two connection events after they start.
 * With nothing to do the task waits without a deadline, so virtual time jumps.
 *
 * Keys and addresses. Resolvable private addresses and the pairing's key derivation use the
 * model's own keyed hash (ble_air_ah, ble_air_derive_ltk), not AES: both ends of the air use
 * the same functions, and nothing here protects anything. What the model keeps exact is who
 * holds which key, which address resolves to whom, and what a wrong or missing key does. */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rsi_ble_apis.h"

namespace sim_board {

using BleAddress = std::array<uint8_t, 6>; /* least significant byte first, as on the air */

/* ---- The processor's face ---------------------------------------------------------------- */

/* Events, by the callback that takes them. */
enum class BleEventKind : uint16_t {
    EnhancedConnection,
    Disconnection,       /* status: the reason */
    PhyUpdate,           /* status: 0, or 0x1A when the peer does not support the PHY */
    ConnectionUpdate,
    DataLength,
    RemoteFeatures,
    MoreData,
    ReadRequest,
    Write,
    Mtu,
    IndicationConfirmation, /* status: 0 confirmed, else the disconnection's reason */
    SmpRequest,             /* the peer's Security Request (not raised: we are the peripheral) */
    SmpResponse,            /* the peer's Pairing Request */
    SmpFailed,              /* status: RSI_BLE_SMP_FAILED_BASE + reason */
    EncryptionEnabled,
    LtkRequest,
    SecurityKeys,
};

/* Called on the controller task with the event's packed structure (rsi_ble_apis.h); `data` is
 * valid only during the call. */
using BleEventSink = void (*)(BleEventKind kind, uint16_t status, const void* data, size_t size);

namespace nwp_ble {

void set_event_sink(BleEventSink sink);

int32_t set_random_address(const uint8_t* address);
int32_t set_local_irk(const uint8_t* irk);
int32_t resolving_list_size(uint8_t* size);
int32_t resolving_list(uint8_t process, uint8_t type, const uint8_t* address, const uint8_t* peer_irk,
                       const uint8_t* local_irk);
int32_t set_address_resolution(uint8_t enable, uint16_t timeout_s);
int32_t set_privacy_mode(uint8_t type, const uint8_t* address, uint8_t mode);
int32_t clear_accept_list();
int32_t add_to_accept_list(const uint8_t* address, uint8_t type);
int32_t delete_from_accept_list(const uint8_t* address, uint8_t type);
int32_t set_ae_params(const rsi_ble_ae_adv_params_t& params, int8_t* selected_power);
int32_t set_ae_scan_params(const rsi_ble_ae_set_scan_params_t& params);
int32_t set_ae_data(const rsi_ble_ae_data_t& data);
int32_t start_ae_advertising(const rsi_ble_ae_adv_enable_t& enable);
int32_t disconnect(const uint8_t* address);
int32_t set_phy(const uint8_t* address, uint8_t tx_phy, uint8_t rx_phy);
int32_t set_data_length(const uint8_t* address, uint16_t tx_octets, uint16_t tx_time);
int32_t set_notify_buffers(const uint8_t* address, uint8_t mode, uint8_t count);
int32_t read_response(const uint8_t* address, uint8_t type, uint16_t handle, uint16_t offset, uint16_t length,
                      const uint8_t* data);
int32_t write_response(const uint8_t* address, uint8_t type);
int32_t error_response(const uint8_t* address, uint16_t handle, uint8_t opcode, uint8_t error);
int32_t notify(const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data);
int32_t indicate(const uint8_t* address, uint16_t handle, uint16_t length, const uint8_t* data);
int32_t indicate_confirm(const uint8_t* address);
int32_t security_request(const uint8_t* address, uint8_t io_capability, uint8_t mitm);
int32_t pair_response(const uint8_t* address, uint8_t io_capability, uint8_t mitm);
int32_t ltk_reply(const uint8_t* address, uint8_t reply_type, const uint8_t* ltk);

}  // namespace nwp_ble

/* ---- Settings and what tests observe (CPU paused, or on the CPU) -------------------------- */

/* The controller's public address, written most significant byte first (default
 * 02:17:91:00:00:02). Kept over power-ons. */
void ble_set_public_address(const std::array<uint8_t, 6>& msb_first);
std::array<uint8_t, 6> ble_public_address(); /* most significant byte first */
/* The controller's own receive MTU in the MTU exchange (default 240). */
void ble_set_local_mtu(uint16_t mtu);
/* The next `count` calls of the rsi function `call` (its name, "rsi_ble_indicate_value")
 * return `status` without doing anything. 0 clears; kept until used up or reset. */
void ble_fail_calls(const std::string& call, int32_t status, uint32_t count);
/* The injected status for `call`, consuming one, or 0. */
int32_t ble_take_failure(const char* call);
/* Every setting above back to its default (between boots). */
void ble_reset_settings();
/* The controller's power-on, its GATT database emptied (the board's bring-up does it; a test that boots the CPU without
 * the board calls it at the start of each boot). */
void ble_controller_reset();

struct BleAdvertisingState {
    bool enabled = false;
    uint16_t properties = 0;
    uint8_t own_address_type = 0;   /* as the air shows it: 0 public, 1 random */
    BleAddress address{};           /* the address advertised with */
    uint8_t filter_policy = 0;
    uint32_t interval_min = 0, interval_max = 0; /* 0.625 ms units */
    std::vector<uint8_t> data, scan_response;
};
BleAdvertisingState ble_advertising();

struct BleLinkState {
    bool connected = false;
    BleAddress peer{};       /* the address the peer connected with */
    BleAddress identity{};   /* its identity when resolved, else the same */
    bool resolved = false;
    uint16_t interval = 0, latency = 0, timeout = 0;
    uint8_t tx_phy = 1, rx_phy = 1;
    uint16_t tx_octets = 27, rx_octets = 27;
    uint16_t mtu = 23;
    bool encrypted = false;
    bool authenticated = false; /* never after Just Works */
    uint8_t notify_buffers = 2;
    uint32_t notifications_sent = 0; /* PDUs that reached the central */
    uint64_t first_notification_cycle = 0, last_notification_cycle = 0;
};
BleLinkState ble_link();
/* The resolving list and accept list as the controller holds them. */
struct BleResolvingEntry {
    uint8_t type;
    BleAddress identity;
    std::array<uint8_t, 16> peer_irk, local_irk;
    uint8_t privacy_mode;
};
std::vector<BleResolvingEntry> ble_resolving_list();
bool ble_address_resolution();
std::vector<std::pair<uint8_t, BleAddress>> ble_accept_list();
std::array<uint8_t, 16> ble_local_irk();

/* ---- The air's face (a central) ----------------------------------------------------------- */

/* The model's address hash: the 24-bit hash of an RPA's 24-bit random part under an IRK. */
uint32_t ble_air_ah(const std::array<uint8_t, 16>& irk, uint32_t prand);
/* An RPA from an IRK and 22 random bits; whether an RPA resolves with an IRK. */
BleAddress ble_air_make_rpa(const std::array<uint8_t, 16>& irk, uint32_t random22);
bool ble_air_rpa_matches(const BleAddress& rpa, const std::array<uint8_t, 16>& irk);
bool ble_air_is_rpa(const BleAddress& address);
/* Both ends of a Secure Connections pairing derive the LTK from the exchanged values. */
std::array<uint8_t, 16> ble_air_derive_ltk(const std::vector<uint8_t>& central_public, const std::vector<uint8_t>& peripheral_public,
                                           const std::array<uint8_t, 16>& central_random,
                                           const std::array<uint8_t, 16>& peripheral_random);

/* What the central asks for when it connects. */
struct BleConnectRequest {
    uint8_t address_type = RSI_BLE_ADDR_PUBLIC;
    BleAddress address{};
    uint16_t interval = 24;  /* 30 ms */
    uint16_t latency = 0;
    uint16_t timeout = 500;  /* 5 s */
    std::array<uint8_t, 8> features{}; /* LE feature mask */
    uint16_t max_rx_octets = 251; /* what it takes when the length extension is supported */
};

/* The central's side of the air. Called on the CPU (the controller task or a board event);
 * may call ble_air_* again, never block. */
class BleCentral {
public:
    virtual ~BleCentral() = default;
    virtual void on_connected(const BleAddress& advertiser, uint8_t advertiser_type) = 0;
    virtual void on_disconnected(uint8_t reason) = 0;
    virtual void on_att(const std::vector<uint8_t>& pdu) = 0;
    virtual void on_smp(const std::vector<uint8_t>& pdu) = 0;
    /* the encryption it started is on (true) or was refused (false, with the error code) */
    virtual void on_encryption(bool on, uint8_t error) = 0;
    virtual void on_phy(uint8_t tx_phy, uint8_t rx_phy) = 0;
    virtual void on_data_length(uint16_t tx_octets, uint16_t rx_octets) = 0;
};

/* The advertising a scanner at `scanner` (its address and type) sees now, with the scan
 * response if the filter policy lets it ask; nothing when the device does not advertise. */
struct BleAdvertisement {
    uint8_t address_type;
    BleAddress address;
    bool connectable;
    std::vector<uint8_t> data, scan_response;
    int8_t rssi;
};
std::optional<BleAdvertisement> ble_air_scan(const BleAddress& scanner, uint8_t scanner_type);
/* Starts a connection attempt: made at the next advertising event if the device advertises
 * connectably and its filters and privacy let this address in (then on_connected), else the
 * attempt stays pending until cancelled. One central at a time. */
void ble_air_connect(BleCentral* central, const BleConnectRequest& request);
void ble_air_cancel_connect();
/* On the connection: a PDU of the fixed channels (ATT 4, SMP 6), for the next connection
 * event; the central's LL_TERMINATE_IND (reason); its encryption start with a key. */
void ble_air_send(uint16_t cid, const std::vector<uint8_t>& pdu);
void ble_air_terminate(uint8_t reason);
void ble_air_start_encryption(uint16_t ediv, const std::array<uint8_t, 8>& rand, const std::array<uint8_t, 16>& ltk);
/* The central stops answering (it left, or went out of range): the link ends after the
 * supervision time-out on the controller's side; the central hears nothing more. */
void ble_air_vanish();

}  // namespace sim_board
