// The BLE peripheral end to end: the whole firmware with the simulated host on channel 5 and
// the simulated phone over the board's controller, in virtual time (ble_phone_rig.h).
#include <gtest/gtest.h>
#include <sim_ble_controller.h>

#include <random>
#include <string>
#include <vector>

#include "ble_phone_rig.h"
#include "kelo/core/memmgr.h"

namespace {

namespace ble = hostlink::ble;
using ble_rig::bytes;

class BlePhone : public ::testing::Test {
protected:
    void SetUp() override {
        sim_board::ble_reset_settings();
        ASSERT_TRUE(rig_.start()) << rig_.device.log();
    }
    void enable() { ASSERT_TRUE(rig_.enable()) << rig_.device.log(); }
    sim_phone::Result phone(const std::function<sim_phone::Result(sim_phone::Phone&)>& operation,
                            uint32_t limit_ms = 40000) {
        return rig_.phone(operation, limit_ms);
    }
    void run(uint32_t ms) { rig_.run(ms); }
    ble::Frame ask(BleSystemCommand command) {
        ble::Frame reply = rig_.ask(command);
        EXPECT_EQ(reply.header.command, command) << ble::system_command_name(command) << "\n" << rig_.device.log();
        return reply;
    }

    ble_rig::BlePhoneRig rig_;
    sim_fixtures::FirmwareWithHost& device_ = rig_.device;
    sim_phone::Phone& phone_ = rig_.handset;
    std::vector<ble::State>& states_ = rig_.states;
    std::vector<ble_rig::Written>& written_ = rig_.written;
};

TEST_F(BlePhone, PairWriteNotifyIndicateThenForgetAndPairAgain) {
    enable();
    sim_phone::Result scan = phone([](sim_phone::Phone& p) { return p.scan(); });
    ASSERT_TRUE(scan.ok) << scan.text;
    ASSERT_FALSE(scan.lines.empty());
    EXPECT_NE(scan.lines[0].find("name \"TAVO Bar\""), std::string::npos) << scan.lines[0];
    EXPECT_NE(scan.lines[0].find("308A"), std::string::npos) << scan.lines[0];

    sim_phone::Result r = phone([](sim_phone::Phone& p) { return p.connect(); });
    ASSERT_TRUE(r.ok) << r.text << "\n" << device_.log();
    run(100);
    EXPECT_TRUE(states_.empty()) << "the host hears of the phone only once the link is encrypted";

    // Before pairing: the value does not reach the host, the phone is told to encrypt.
    r = phone([](sim_phone::Phone& p) { return p.write("Nordic UART", "Uart Rx", bytes("early")); });
    EXPECT_FALSE(r.ok) << r.text;
    EXPECT_TRUE(written_.empty());

    r = phone([](sim_phone::Phone& p) { return p.pair(); });
    run(2000);
    ASSERT_TRUE(r.ok) << r.text << "\n" << device_.log();
    ASSERT_EQ(rig_.state_count(BleServiceStatusConnected), 1u) << device_.log();
    EXPECT_EQ(states_[0].address.size(), 17u);
    sim_board::BleLinkState link = sim_board::ble_link();
    EXPECT_TRUE(link.encrypted);
    EXPECT_FALSE(link.authenticated) << "Just Works is never authenticated";
    EXPECT_EQ(link.tx_phy, RSI_BLE_PHY_2M);
    EXPECT_EQ(link.tx_octets, 251);
    EXPECT_EQ(link.notify_buffers, 10);
    EXPECT_NE(device_.log().find("Security data saved"), std::string::npos);
    EXPECT_NE(device_.log().find("RPA keys saved"), std::string::npos) << device_.log();

    // The phone writes the Nordic UART's Rx: the host sees the bytes, then the phone its answer.
    r = phone([](sim_phone::Phone& p) { return p.write("Nordic UART", "Uart Rx", bytes("hello")); });
    ASSERT_TRUE(r.ok) << r.text << "\n" << device_.log();
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_EQ(written_[0].service, BleServiceIndexNordicUart);
    EXPECT_EQ(written_[0].index, 0);
    EXPECT_EQ(written_[0].value, bytes("hello"));

    // Notifications: the host's new HM10 Tx reaches the subscribed phone.
    r = phone([](sim_phone::Phone& p) { return p.subscribe("HM10 UART", "HM10 Tx"); });
    ASSERT_TRUE(r.ok) << r.text;
    rig_.host_set(BleServiceIndexHm10Uart, 1, bytes("to phone"));
    r = phone([](sim_phone::Phone& p) { return p.wait(); });
    ASSERT_TRUE(r.ok) << r.text << "\n" << device_.log();
    EXPECT_EQ(r.text.rfind("notification HM10 UART / HM10 Tx", 0), 0u) << r.text;
    EXPECT_EQ(r.value, bytes("to phone"));

    // Indications: confirmed by the phone, so the sending does not time out.
    r = phone([](sim_phone::Phone& p) { return p.subscribe("Nordic UART", "Uart Tx", true); });
    ASSERT_TRUE(r.ok) << r.text;
    rig_.host_set(BleServiceIndexNordicUart, 1, bytes("indicated"));
    r = phone([](sim_phone::Phone& p) { return p.wait(); });
    ASSERT_TRUE(r.ok) << r.text << "\n" << device_.log();
    EXPECT_EQ(r.text.rfind("indication Nordic UART / Uart Tx", 0), 0u) << r.text;
    EXPECT_EQ(r.value, bytes("indicated"));
    run(100);
    EXPECT_EQ(device_.log().find("Indicate timeout expired"), std::string::npos);

    // The CCCD reads back as the descriptor the phone wrote.
    std::optional<sim_phone::Characteristic> tx = phone_.find("Nordic UART", "Uart Tx");
    ASSERT_TRUE(tx && tx->cccd);
    r = phone([&](sim_phone::Phone& p) { return p.read_handle(tx->cccd); });
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, (std::vector<uint8_t>{2, 0}));

    // ForgetPairing: the phone is let go, the host hears Advertising, the phone must pair again.
    size_t before = states_.size();
    ble::Frame forget = ask(BleCommandForgetPairing);
    EXPECT_EQ(forget.header.result, 1);
    run(500);
    EXPECT_FALSE(phone_.connected());
    ASSERT_EQ(states_.size(), before + 1) << "one SetStatus";
    EXPECT_EQ(states_.back().status, BleServiceStatusAdvertising);
    EXPECT_NE(device_.log().find("Security data removed"), std::string::npos);
    EXPECT_EQ(sim_board::ble_advertising().data.size(), 15u) << "to everyone again";

    r = phone([](sim_phone::Phone& p) { return p.connect(); });
    ASSERT_TRUE(r.ok) << r.text;
    run(2000);
    EXPECT_FALSE(sim_board::ble_link().encrypted) << "the device gives its old key to nobody";
    r = phone([](sim_phone::Phone& p) { return p.pair(); });
    ASSERT_TRUE(r.ok) << r.text << "\n" << device_.log();
    run(2000);
    EXPECT_EQ(rig_.state_count(BleServiceStatusConnected), 2u);
}

TEST_F(BlePhone, ABondedPhoneReconnectsEncryptedAndOnlyItIsAdvertisedTo) {
    enable();
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.connect(); }).ok);
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.pair(); }).ok) << device_.log();
    run(2000);
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.disconnect(); }).ok);
    run(500);
    EXPECT_EQ(states_.back().status, BleServiceStatusConnectable);
    sim_board::BleAdvertisingState advertising = sim_board::ble_advertising();
    EXPECT_TRUE(advertising.enabled);
    EXPECT_EQ(advertising.data.size(), 7u) << "flags and the service only";
    EXPECT_TRUE(advertising.scan_response.empty());
    EXPECT_EQ(advertising.filter_policy, RSI_BLE_ADV_FILTER_ACCEPT_LIST_ALL);
    EXPECT_EQ(sim_board::ble_resolving_list().size(), 1u);
    EXPECT_TRUE(sim_board::ble_address_resolution());

    uint32_t heap = memmgr_get_free_heap();
    sim_phone::Result r = phone([](sim_phone::Phone& p) { return p.connect(); });
    ASSERT_TRUE(r.ok) << r.text << "\n" << device_.log();
    run(2000);
    EXPECT_TRUE(sim_board::ble_link().encrypted);
    EXPECT_NE(device_.log().find("Encryption start with previously paired device"), std::string::npos);
    EXPECT_EQ(rig_.state_count(BleServiceStatusConnected), 2u) << device_.log();

    // A second encryption start on the same link: no second tuning, no second report.
    r = phone([](sim_phone::Phone& p) { return p.encrypt(); });
    run(2000);
    EXPECT_EQ(rig_.state_count(BleServiceStatusConnected), 2u) << device_.log();
    EXPECT_NE(device_.log().find("Encryption restarted on the connection, nothing more to do"), std::string::npos)
        << r.text;

    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.disconnect(); }).ok);
    run(500);
    EXPECT_EQ(memmgr_get_free_heap(), heap) << "a connection leaves nothing behind";

    // Disable with the phone connected: returns after the disconnection, with no SetStatus.
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.connect(); }).ok);
    run(2000);
    size_t before = states_.size();
    ble::Frame reply = ask(BleCommandDisable);
    EXPECT_EQ(reply.header.result, 1);
    EXPECT_FALSE(sim_board::ble_link().connected);
    run(200);
    EXPECT_EQ(states_.size(), before);
    reply = ask(BleCommandEnable);
    EXPECT_EQ(reply.data, std::vector<uint8_t>{BleServiceStatusConnectable});
}

// Writes the host refuses or does not answer in time: the phone gets its answer or its ATT
// time-out, and the next write goes through.
TEST_F(BlePhone, RefusedAndUnansweredWritesLeaveTheNextWriteFree) {
    enable();
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.connect(); }).ok);
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.pair(); }).ok);
    run(2000);

    // Uart Cnt holds 4 bytes: 5 are refused at once, with an error for the phone.
    sim_phone::Result r = phone([](sim_phone::Phone& p) { return p.write("Nordic UART", "Uart Cnt", {1, 2, 3, 4, 5}); });
    EXPECT_FALSE(r.ok) << r.text;
    r = phone([](sim_phone::Phone& p) { return p.write("Nordic UART", "Uart Cnt", {1, 2, 3, 4}); });
    EXPECT_TRUE(r.ok) << r.text << "\n" << device_.log();
    ASSERT_EQ(written_.size(), 1u);
    EXPECT_EQ(written_.back().value, (std::vector<uint8_t>{1, 2, 3, 4}));

    // An empty value is read back empty, not left to the phone's time-out.
    rig_.host_set(BleServiceIndexHm10Uart, 0, {});
    run(100);
    r = phone([](sim_phone::Phone& p) { return p.read("HM10 UART", "HM10 Rx"); });
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value.empty());

    // A host that does not answer: the phone times out and leaves; the late answer finds no
    // phone, and the next connection's write goes through.
    rig_.acknowledge = false;
    r = phone([](sim_phone::Phone& p) { return p.write("Nordic UART", "Uart Rx", bytes("unanswered")); }, 60000);
    EXPECT_FALSE(r.ok) << r.text;
    run(1000);
    rig_.acknowledge_held();
    run(500);
    if(!phone_.connected()) {
        ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.connect(); }).ok) << device_.log();
    }
    run(2000);
    r = phone([](sim_phone::Phone& p) { return p.write("Nordic UART", "Uart Rx", bytes("answered")); });
    EXPECT_TRUE(r.ok) << r.text << "\n" << device_.log();
    EXPECT_EQ(written_.back().value, bytes("answered"));

    // An MTU below ATT's 23 is taken as 23.
    r = phone([](sim_phone::Phone& p) { return p.raw_att({0x02, 10, 0}, true); });
    run(100);
    EXPECT_NE(device_.log().find("MTU size: 23, max payload size: 20"), std::string::npos) << r.text;
}

TEST_F(BlePhone, MalformedAndRandomAttRequestsAreAnsweredOrDroppedAndLeakNothing) {
    enable();
    // A first bond and its forgetting size the store's index for the bond record for good.
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.connect(); }).ok);
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.pair(); }).ok);
    run(2000);
    EXPECT_EQ(ask(BleCommandForgetPairing).header.result, 1);
    run(500);
    ASSERT_FALSE(phone_.connected());
    phone([](sim_phone::Phone& p) { return p.forget(); });
    uint32_t heap = memmgr_get_free_heap();

    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.connect(); }).ok);
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.pair(); }).ok);
    run(2000);
    std::optional<sim_phone::Characteristic> tx = phone_.find("HM10 UART", "HM10 Tx");
    std::optional<sim_phone::Characteristic> rx = phone_.find("Nordic UART", "Uart Rx");
    ASSERT_TRUE(tx && rx);

    struct Case {
        const char* what;
        std::vector<uint8_t> pdu;
        std::string answer;  // the answer's hex: an Error Response (opcode, handle, error)
    };
    uint16_t c = tx->cccd;
    uint8_t cl = static_cast<uint8_t>(c), ch = static_cast<uint8_t>(c >> 8);
    uint8_t vl = static_cast<uint8_t>(rx->handle), vh = static_cast<uint8_t>(rx->handle >> 8);
    auto error = [](uint8_t opcode, uint8_t lo, uint8_t hi, uint8_t code) {
        return sim_phone::hex({0x01, opcode, lo, hi, code});
    };
    const std::vector<Case> cases = {
        {"CCCD write of one byte", {0x12, cl, ch, 0x01}, error(0x12, cl, ch, 0x0D)},
        {"CCCD write of three bytes", {0x12, cl, ch, 0x01, 0x00, 0x00}, error(0x12, cl, ch, 0x0D)},
        {"read past the value", {0x0C, vl, vh, 0xF0, 0x00}, error(0x0C, vl, vh, 0x07)},
        {"read of a handle nobody has", {0x0A, 0xF0, 0x7F}, error(0x0A, 0xF0, 0x7F, 0x01)},
    };
    for(const Case& k : cases) {
        sim_phone::Result r = phone([&](sim_phone::Phone& p) { return p.raw_att(k.pdu, true); });
        EXPECT_TRUE(r.ok) << k.what << ": " << r.text;
        EXPECT_NE(r.text.find(k.answer), std::string::npos) << k.what << ": " << r.text;
    }

    std::mt19937 random(19);
    for(int i = 0; i < 300; i++) {
        std::vector<uint8_t> pdu(1 + random() % 60);
        for(uint8_t& b : pdu) b = static_cast<uint8_t>(random());
        if(i % 3 == 0) pdu[0] = static_cast<uint8_t>(std::vector<uint8_t>{0x0A, 0x0C, 0x12, 0x52}[random() % 4]);
        if(i % 2 == 0 && pdu.size() >= 3) pdu[2] = 0;  // handles the database has
        bool request = pdu[0] == 0x0A || pdu[0] == 0x0C || pdu[0] == 0x12;
        phone([&](sim_phone::Phone& p) { return p.raw_att(pdu, request); });
        if(!phone_.connected()) {
            ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.connect(); }).ok) << device_.log();
            run(2000);
        }
    }
    // Whatever was written reached the host as values and was acknowledged; the device serves on.
    ble::Frame status = ask(BleCommandGetStatus);
    EXPECT_EQ(status.header.result, 1);
    ASSERT_TRUE(phone([](sim_phone::Phone& p) { return p.disconnect(); }).ok);
    run(1000);
    EXPECT_EQ(memmgr_get_free_heap(), heap);
}

}  // namespace
