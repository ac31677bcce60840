/* A simulated phone: a BLE central that does over the simulated air (the board's BLE
 * controller, sim_ble_controller.h) what a phone's app does with a peripheral: scan, connect
 * (with its resolvable private address, or its identity address), exchange the MTU, discover
 * services, characteristics and descriptors, pair with Just Works (LE Secure Connections, or
 * legacy pairing when asked) and encrypt, read (long values with Read Blob), write with and
 * without response, enable notifications and indications through the CCCD, confirm the
 * indications and keep what arrives, disconnect. Its identity (address, IRK) and its bond
 * live in a file, so that it reconnects encrypted after the device restarts.
 *
 * Operations are synchronous for the caller and run on the simulated CPU; how the caller
 * waits is the phone's Driver:
 * - PausedCpu: the caller drives the CPU (a test with the CPU paused): the phone runs the
 *   board until the operation ends (sim_board::run_until, or the caller's Options::run_until);
 * - FirmwareThread: the caller is a firmware thread on the CPU (kelo_test::run_firmware):
 *   the phone sleeps in 1 ms steps of device time;
 * - OtherThread: the CPU runs on its own (q73-sim): the phone posts the operation and waits.
 * Every operation ends in device time on its own (ATT's 30 s time-out at the latest).
 *
 * Services and characteristics are named as the phone's dictionary knows them ("Nordic
 * UART", "Uart Rx"; case and '-' or '_' for blanks do not matter), by UUID ("0x2A19",
 * "6E400002-B5A3-F393-E0A9-E50E24DCCA9E") or by attribute handle ("#14"). */
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim_ble_controller.h"

namespace sim_phone {

using Key = std::array<uint8_t, 16>;
using sim_board::BleAddress;

enum class Driver { PausedCpu, FirmwareThread, OtherThread };

struct Options {
    /* the file that keeps the phone's identity and bond ("" keeps them in memory) */
    std::string file;
    /* identity: used when the file has none yet */
    BleAddress identity = {0x33, 0x22, 0x11, 0x70, 0xF3, 0x5C}; /* 5C:F3:70:11:22:33, public */
    uint64_t seed = 1;                                            /* its IRK and randoms */
    bool le_2m = true;
    bool length_extension = true;
    uint16_t mtu = 247; /* what it asks for in the MTU exchange; 0: no exchange */
    bool secure_connections = true;
    uint16_t interval = 24; /* connection interval, 1.25 ms units */
    Driver driver = Driver::PausedCpu;
    /* PausedCpu: how the caller runs the device until `done` (at most `limit_ms`), for a
     * caller that has more to do between steps (a simulated host to serve); empty: the
     * board's own sim_board::run_until */
    std::function<bool(const std::function<bool()>& done, uint32_t limit_ms)> run_until;
};

struct Descriptor {
    uint16_t handle;
    std::string uuid;
};

struct Characteristic {
    uint16_t declaration = 0, handle = 0, cccd = 0;
    uint8_t properties = 0;
    std::string uuid, name;
};

struct Service {
    uint16_t start = 0, end = 0;
    std::string uuid, name;
    std::vector<Characteristic> characteristics;
};

/* A notification or indication that arrived. */
struct Received {
    bool indication = false;
    uint16_t handle = 0;
    std::string service, characteristic; /* names, or UUIDs when the dictionary has none */
    std::vector<uint8_t> value;
};

struct Bond {
    BleAddress device_identity{};
    uint8_t device_type = 0;
    Key device_irk{};
    Key ltk{};
    uint16_t ediv = 0;
    std::array<uint8_t, 8> rand{};
    bool secure_connections = false;
};

struct Result {
    bool ok = false;
    std::string text;            /* what happened, one line (the error when !ok) */
    std::vector<uint8_t> value;  /* read */
    std::vector<std::string> lines; /* scan results, discovery, ... */
};

class Phone : public sim_board::BleCentral {
public:
    explicit Phone(Options options);
    ~Phone() override;
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    /* Listens for `ms` of device time; one line per advertiser seen (address, type, name,
     * service UUIDs, whether it is connectable, the raw data). */
    Result scan(uint32_t ms = 1000);
    /* Connects to the advertiser (with its RPA unless `identity_address`), encrypts with
     * the bond when it has one for this device, exchanges the MTU and discovers the GATT
     * database. Waits up to `timeout_ms` for the device to take the connection. */
    Result connect(bool identity_address = false, uint32_t timeout_ms = 5000);
    /* Pairs (Just Works; `legacy`: without Secure Connections) and encrypts; keeps the bond.
     * A bond it had for this device is dropped first. */
    Result pair(bool legacy = false);
    /* Starts encryption with its bond again on the open connection. */
    Result encrypt();
    Result mtu(uint16_t mtu);
    Result discover();
    Result read(const std::string& service, const std::string& characteristic);
    Result read_handle(uint16_t handle, uint16_t offset = 0, bool blob = false);
    Result write(const std::string& service, const std::string& characteristic, const std::vector<uint8_t>& value,
                 bool with_response = true);
    Result write_handle(uint16_t handle, const std::vector<uint8_t>& value, bool with_response = true);
    /* Enables notifications or indications (whichever the characteristic offers; both
     * offered: notifications unless `indicate`), or disables both. */
    Result subscribe(const std::string& service, const std::string& characteristic, bool indicate = false);
    Result unsubscribe(const std::string& service, const std::string& characteristic);
    /* The next notification or indication (arrived already, or within `ms`). */
    Result wait(uint32_t ms = 5000);
    Result disconnect();
    /* Goes out of range: the link ends on the device's side after its supervision time-out. */
    Result vanish();
    /* Drops the bond (in its file too). */
    Result forget();
    /* Any ATT PDU, its answer (if it is a request) as hex; for tests and fuzzing. */
    Result raw_att(const std::vector<uint8_t>& pdu, bool expect_answer);
    Result status();

    bool connected() const;
    bool encrypted() const;
    std::optional<Bond> bond() const;
    std::vector<Service> services() const;
    std::deque<Received> received() const;
    BleAddress identity() const;
    /* Finds a characteristic's value handle as the names above allow; nothing when unknown. */
    std::optional<Characteristic> find(const std::string& service, const std::string& characteristic) const;

    /* BleCentral (called on the CPU by the controller) */
    void on_connected(const BleAddress& advertiser, uint8_t advertiser_type) override;
    void on_disconnected(uint8_t reason) override;
    void on_att(const std::vector<uint8_t>& pdu) override;
    void on_smp(const std::vector<uint8_t>& pdu) override;
    void on_encryption(bool on, uint8_t error) override;
    void on_phy(uint8_t tx_phy, uint8_t rx_phy) override;
    void on_data_length(uint16_t tx_octets, uint16_t rx_octets) override;

    struct State;

private:
    Result run(const std::function<void(State&)>& start, uint32_t limit_ms);
    std::unique_ptr<State> state_;
};

/* Hexadecimal and text forms of values, as the phone shows them. */
std::string hex(const std::vector<uint8_t>& bytes);
std::string printable(const std::vector<uint8_t>& bytes);
std::string address_text(const BleAddress& address); /* "02:17:91:00:00:02" */
/* A value as people type it: "0x4b01" or "4b 01" after --hex is hexadecimal, anything else
 * its bytes. Nothing, with `error`, for bad hexadecimal. */
std::optional<std::vector<uint8_t>> parse_value(const std::string& text, bool hex_value, std::string& error);

}  // namespace sim_phone
