// The BLE peripheral driven by the host over channel 5: system frames, service frames, the
// processor's GATT database after the services' Init, and frames that break the format.
#include <gtest/gtest.h>
#include <sim_nwp_ble.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostlink/ble_protocol.h"
#include "kelo/core/memmgr.h"
#include "sim_host_board.h"

namespace {

namespace ble = hostlink::ble;
using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;

constexpr uint8_t kBle = ble::kChannel;

FirmwareOptions with_ble_host() {
    FirmwareOptions options;
    options.host.open_channels = {kBle};
    return options;
}

// The terminator counts as part of the value: bytes("TAVO Bar", true) is 9 bytes long, which is
// the length expected of the Device Name attribute.
std::vector<uint8_t> bytes(const std::string& text, bool terminator = false) {
    std::vector<uint8_t> out(text.begin(), text.end());
    if(terminator) out.push_back(0);
    return out;
}

// The values a host gives the six services at Init, in index order.
std::vector<std::vector<std::vector<uint8_t>>> default_values() {
    // The outer position is the service index, the inner one the characteristic index. The lengths
    // matter as well as the contents: InitOfAllSixServicesFillsTheGattDatabase lists them again,
    // for example 9 bytes at handle 3 and 5 bytes at handle 34, so a change here has to be made
    // there too.
    return {
        {bytes("TAVO Bar", true), {0x80, 0x08}},
        {{0, 0, 0, 0}},
        {bytes("SN-0001", true), bytes("HW 2", true), bytes("SW 1.4", true)},
        {{100}, {1, 2, 3}},
        {bytes("rx"), bytes("tx"), {0, 0, 0, 0}},
        {bytes("hm rx"), bytes("hm tx")},
    };
}

// The value of the attribute at `handle`; a test failure when there is none.
std::vector<uint8_t> value_at(uint16_t handle) {
    std::optional<sim_board::GattAttribute> attribute = sim_board::gatt_attribute(handle);
    if(!attribute) {
        // Marks the test as failed without ending it; the empty value returned next lets the
        // caller's comparison go on without touching a missing attribute.
        ADD_FAILURE() << "no attribute at handle " << handle;
        return {};
    }
    return attribute->value;
}

// Counts matches that do not overlap, since the search resumes behind the end of the last one.
// part must not be empty: the search would then stay at the same position and the loop would not
// end.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for(size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

// Gives the tests a booted device and a host that speaks raw frames. A test sends through
// exchange() or ask(), which run the device for a fixed time and then collect the answers with
// take(). The host's list of payloads keeps growing, so seen_ marks how far it was read; frames
// left over from an earlier step turn up in the next exchange.
class BleScenario : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the host
    // link being up.
    void SetUp() override { ASSERT_TRUE(device_.run_until_ready(kBle)) << device_.log(); }

    // Sends one payload and returns the BLE frames the host received within `ms`.
    std::vector<ble::Frame> exchange_raw(const std::vector<uint8_t>& payload, uint32_t ms = 100) {
        EXPECT_EQ(device_.send(kBle, payload.data(), payload.size()), payload.size());
        device_.run(ms);
        return take();
    }
    std::vector<ble::Frame> exchange(const ble::Frame& frame, uint32_t ms = 100) {
        return exchange_raw(ble::encode(frame), ms);
    }
    // Reads on from seen_ to the end of the host's list. A payload that does not decode fails the
    // test but still counts as seen, so it is not reported a second time by the next call.
    std::vector<ble::Frame> take() {
        std::vector<std::vector<uint8_t>> all = device_.host().payloads(kBle);
        std::vector<ble::Frame> out;
        for(; seen_ < all.size(); seen_++) {
            std::string error;
            std::optional<ble::Frame> frame = ble::decode(all[seen_], &error);
            EXPECT_TRUE(frame) << error;
            if(frame) out.push_back(*frame);
        }
        return out;
    }
    // One system request answered by exactly one Response of the same command.
    ble::Frame ask(BleSystemCommand command, std::vector<uint8_t> data = {}) {
        // The count must be exactly one, so an unexpected extra frame fails here as well as a
        // missing answer. Deinit has no reply and therefore goes through exchange() in these
        // tests.
        std::vector<ble::Frame> replies = exchange(ble::system_request(command, std::move(data)));
        EXPECT_EQ(replies.size(), 1u) << ble::system_command_name(command) << "\n" << device_.log();
        // EXPECT_EQ does not stop the function, so this return is what keeps replies[0] from being
        // read out of an empty vector.
        if(replies.empty()) return {};
        EXPECT_EQ(replies[0].header.source, BleIntercomFrameSourceSystem);
        EXPECT_EQ(replies[0].header.frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(replies[0].header.command, command);
        return replies[0];
    }
    uint8_t status() {
        ble::Frame reply = ask(BleCommandGetStatus);
        std::optional<ble::State> state = ble::decode_state(reply.data);
        EXPECT_TRUE(state) << "GetStatus carries 19 bytes, not " << reply.data.size();
        // 0xFF takes the place of a status that could not be decoded, after the failure has been
        // recorded above.
        return state ? state->status : 0xFF;
    }
    // The service's Init with one Request entry per value; returns the device's frames.
    std::vector<ble::Frame> init_service(uint16_t service, const std::vector<std::vector<uint8_t>>& values,
                                         uint32_t num = 0) {
        // The position in values becomes the characteristic index, and the entries start with
        // sequence number 0. For example {{42}, {1, 2, 3}} gives entry 0 with one byte and entry 1
        // with three.
        std::vector<ble::Entry> entries;
        for(size_t i = 0; i < values.size(); i++) {
            entries.push_back({static_cast<uint16_t>(i), BleIntercomFrameTypeRequest, 0, values[i]});
        }
        return exchange(ble::service_frame(service, BleServiceCommandInit, BleIntercomFrameTypeRequest, num, entries));
    }
    // The system Init has to come first, because a service cannot be registered before the worker
    // exists. The services follow in index order, which is also the order of the handles that the
    // database test expects.
    void init_all() {
        ask(BleCommandInit);
        std::vector<std::vector<std::vector<uint8_t>>> values = default_values();
        for(uint16_t s = 0; s < BleServiceIndexCount; s++) {
            std::vector<ble::Frame> replies = init_service(s, values[s]);
            // An ASSERT in a helper leaves the helper and not the test, so the caller goes on with
            // the services that follow uninitialised.
            ASSERT_EQ(replies.size(), 1u) << "service " << s << "\n" << device_.log();
        }
    }
    // The later comparison is exact, to the byte. Take the mark when the device is in the same
    // state as at the check, and after steps that allocate something for good on their first use.
    void mark_heap() { heap_mark_ = memmgr_get_free_heap(); }
    void expect_heap_back() { EXPECT_EQ(memmgr_get_free_heap(), heap_mark_) << "firmware heap leak"; }

    FirmwareWithHost device_{with_ble_host()};
    size_t seen_ = 0;
    size_t heap_mark_ = 0;
};

TEST_F(BleScenario, SystemCommandsThroughEnableDisableAndDeinit) {
    ble::Frame reply = ask(BleCommandGetStatus);
    EXPECT_EQ(reply.header.result, 1);
    EXPECT_EQ(reply.data, std::vector<uint8_t>(19, 0)) << "status Reset and no address";

    // The header fields and the data are given values a default answer would not have, so the
    // checks below show that the Response carries them back from the request.
    ble::Frame init = ble::system_request(BleCommandInit, {1, 2, 3});
    init.header.num = 77;
    init.header.service_index = 3;
    init.header.result = 1;
    std::vector<ble::Frame> echo = exchange(init);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].header.frame_type, BleIntercomFrameTypeResponse);
    EXPECT_EQ(echo[0].header.num, 77u);
    EXPECT_EQ(echo[0].header.service_index, 3);
    EXPECT_EQ(echo[0].header.result, 1);
    EXPECT_EQ(echo[0].data, (std::vector<uint8_t>{1, 2, 3}));

    reply = ask(BleCommandEnable);
    EXPECT_EQ(reply.header.result, 1);
    EXPECT_EQ(reply.data, std::vector<uint8_t>{BleServiceStatusAdvertising}) << "no bond: advertising to everyone";
    EXPECT_NE(device_.log().find("Worker Thread Start"), std::string::npos);
    EXPECT_EQ(status(), BleServiceStatusAdvertising);

    reply = ask(BleCommandDisable);
    EXPECT_EQ(reply.header.result, 1);
    EXPECT_TRUE(reply.data.empty());
    EXPECT_NE(device_.log().find("BLE Stopped"), std::string::npos);
    EXPECT_EQ(status(), BleServiceStatusReady);

    // Asked while the peripheral is disabled but still initialised; before the first Init the same
    // command is refused with result 0.
    reply = ask(BleCommandForgetPairing);
    EXPECT_EQ(reply.header.result, 1) << "answered with the worker stopped";

    // One Enable and Disable have already run above, so what the first round allocates for good is
    // not taken for a leak; the mark and the check both fall in the disabled state.
    mark_heap();
    reply = ask(BleCommandEnable);
    reply = ask(BleCommandDisable);
    expect_heap_back();

    // exchange() is used in place of ask(), which would fail on the missing reply. GetStatus is
    // still answered after the Deinit, and repeating Deinit or sending Disable leaves the status
    // at Error.
    EXPECT_TRUE(exchange(ble::system_request(BleCommandDeinit)).empty()) << "Deinit has no reply";
    EXPECT_EQ(status(), BleServiceStatusError);
    EXPECT_TRUE(exchange(ble::system_request(BleCommandDeinit)).empty());
    EXPECT_TRUE(exchange(ble::system_request(BleCommandDisable)).empty()) << "Disable in Error has no reply";
    EXPECT_EQ(status(), BleServiceStatusError);
}

TEST_F(BleScenario, CommandsThatNeedTheWorkerAreRefusedBeforeInit) {
    for(BleSystemCommand command : {BleCommandEnable, BleCommandForgetPairing}) {
        ble::Frame reply = ask(command);
        EXPECT_EQ(reply.header.result, 0) << ble::system_command_name(command);
    }
    // One warning for each of the two commands; the refused commands also leave the status at
    // Reset.
    EXPECT_EQ(count(device_.log(), "the peripheral is not initialised (send Init first)"), 2u);
    EXPECT_EQ(status(), BleServiceStatusReset);
}

TEST_F(BleScenario, BackToBackSystemFramesAreBothAnsweredInOrder) {
    std::vector<uint8_t> init = ble::encode(ble::system_request(BleCommandInit));
    std::vector<uint8_t> get = ble::encode(ble::system_request(BleCommandGetStatus));
    // The device is not run between the two sends, so the second frame is handed over before any
    // answer to the first has been collected. Both answers must come, in the order of the
    // requests.
    ASSERT_EQ(device_.send(kBle, init.data(), init.size()), init.size());
    ASSERT_EQ(device_.send(kBle, get.data(), get.size()), get.size());
    device_.run(100);
    std::vector<ble::Frame> replies = take();
    ASSERT_EQ(replies.size(), 2u) << device_.log();
    EXPECT_EQ(replies[0].header.command, BleCommandInit);
    EXPECT_EQ(replies[1].header.command, BleCommandGetStatus);
    EXPECT_EQ(device_.log().find("Packet lost!"), std::string::npos);
}

// One frame the device has to drop: what names it in a failure message, payload is sent byte for
// byte, and warning is a piece of the log line that gives the reason.
struct MalformedCase {
    const char* what;
    std::vector<uint8_t> payload;
    const char* warning;
};

// Copies the header as it stands and does not adjust data_size to the data, which is what lets a
// case announce 20 bytes and deliver 4.
std::vector<uint8_t> with_header(BleIntercomFrameHeader header, std::vector<uint8_t> data) {
    std::vector<uint8_t> out(sizeof(header) + data.size());
    std::memcpy(out.data(), &header, sizeof(header));
    // Skipped for empty data, whose data() may be a null pointer that memcpy must not be given.
    if(!data.empty()) std::memcpy(out.data() + sizeof(header), data.data(), data.size());
    return out;
}

// A well-formed header without data: everything not set here is zero. The cases start from it and
// change the field they are about, so the expected warning has one cause.
BleIntercomFrameHeader system_header(uint8_t command, uint8_t type = BleIntercomFrameTypeRequest) {
    BleIntercomFrameHeader h{};
    h.result = 1;
    h.command = command;
    h.source = BleIntercomFrameSourceSystem;
    h.frame_type = type;
    return h;
}

std::vector<MalformedCase> malformed_cases() {
    BleIntercomFrameHeader too_long = system_header(BleCommandInit);
    too_long.data_size = 20;  // 4 came
    BleIntercomFrameHeader no_source = system_header(BleCommandGetStatus);
    no_source.source = 0;
    BleIntercomFrameHeader no_type = system_header(BleCommandGetStatus, 0);
    BleIntercomFrameHeader bad_source = system_header(BleCommandGetStatus);
    bad_source.source = 3;
    BleIntercomFrameHeader service7 = system_header(BleServiceCommandInit);
    service7.source = BleIntercomFrameSourceService;
    // Valid indexes run from 0 to 5, so 6 is the first one past the end.
    service7.service_index = 6;
    BleIntercomFrameHeader set_status = system_header(BleCommandSetStatus);
    // The announced size matches the 19 bytes sent, so the frame gets past the size check and is
    // dropped for its command.
    set_status.data_size = 19;
    // Commands 0 and 8 sit just outside the two ends of the valid range 1 to 7. The order of the
    // cases has no meaning, but their warnings must differ, because the test searches the whole
    // log for them.
    return {
        {"shorter than a header", {1, 5, 0, 0, 0, 0, 0, 0, 1, 1}, "Frame of 10 bytes dropped"},
        {"data_size past the payload", with_header(too_long, {1, 2, 3, 4}),
         "Frame dropped: it announces 20 data bytes, 4 came"},
        {"source 0", with_header(no_source, {}), "Frame dropped: source 0, type 1"},
        {"frame type 0", with_header(no_type, {}), "Frame dropped: source 1, type 0"},
        {"unknown source", with_header(bad_source, {}), "Frame dropped: unknown source 3"},
        {"command 0", with_header(system_header(0), {}), "Unknown frame: command 0 (1 to 7)"},
        {"command 8", with_header(system_header(8), {}), "Unknown frame: command 8 (1 to 7)"},
        {"Response for Deinit", with_header(system_header(BleCommandDeinit, BleIntercomFrameTypeResponse), {}),
         "Unknown frame: command 2 of type 2"},
        {"SetStatus from the host", with_header(set_status, std::vector<uint8_t>(19, 5)),
         "SetStatus from the host dropped"},
        {"service index 6", with_header(service7, {0, 0, 0, 0}), "Service frame dropped: no service 6 (0 to 5)"},
    };
}

TEST_F(BleScenario, MalformedFramesAreDroppedWithAWarningAndServingGoesOn) {
    init_all();
    ASSERT_EQ(status(), BleServiceStatusReady);
    mark_heap();
    // The log also holds the lines of earlier cases, so a warning proves something only because no
    // other case produces the same text. status() after each case shows that the device still
    // answers, with exactly one frame, and that the services stayed Ready.
    for(const MalformedCase& c : malformed_cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(exchange_raw(c.payload).empty());
        EXPECT_NE(device_.log().find(c.warning), std::string::npos) << device_.log();
        EXPECT_EQ(status(), BleServiceStatusReady) << "and the service still answers";
    }
    expect_heap_back();
}

TEST_F(BleScenario, MalformedServiceDataIsRefusedWithoutTouchingAValue) {
    ask(BleCommandInit);
    mark_heap();
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        const char* warning;
    };
    BleCharacteristicDataHeader past{0, 50, BleIntercomFrameTypeRequest, 0};  // 50 value bytes, 1 given
    std::vector<uint8_t> past_data = {1, 0, 0, 0};
    // The header is 9 bytes long in the frame. With the count of 1 in four bytes before it and one
    // value byte after it, the data is 4 + 9 + 1 = 14 bytes, while the entry claims 50 value
    // bytes.
    past_data.insert(past_data.end(), reinterpret_cast<uint8_t*>(&past), reinterpret_cast<uint8_t*>(&past) + 9);
    past_data.push_back(7);
    const Case cases[] = {
        {"a characteristic beyond the service's two",
         ble::encode_entries({{2, BleIntercomFrameTypeRequest, 0, {50}}}), "no characteristic 2 (the service has 2)"},
        {"an entry's value past the frame", past_data, "entry 0: 50 value bytes run past the frame"},
        {"more entries than the frame holds", {3, 0, 0, 0}, "entry 0 of 3 runs past the frame"},
        {"no entry count", {1, 0}, "service data of 2 bytes has no entry count"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ble::Frame frame = ble::service_frame(BleServiceIndexBattery, BleServiceCommandInit,
                                              BleIntercomFrameTypeRequest, 0, {});
        // Replaces the data built by service_frame() with the raw bytes of the case, which the
        // normal encoder would not produce.
        frame.data = c.data;
        EXPECT_TRUE(exchange(frame).empty()) << "a failed Init sends nothing";
        EXPECT_NE(device_.log().find(c.warning), std::string::npos) << device_.log();
    }
    // The service still takes a good Init; no value above was applied.
    std::vector<ble::Frame> replies = init_service(BleServiceIndexBattery, {{42}, {1, 2, 3}});
    ASSERT_EQ(replies.size(), 1u) << device_.log();
    std::vector<sim_board::GattService> db = sim_board::gatt_database();
    // One service, not several: the refused Inits before it must not have entered the Battery
    // service.
    ASSERT_EQ(db.size(), 1u);
    // The service's own handle is not among the attributes: the first is the level's declaration,
    // the second its value.
    EXPECT_EQ(db[0].attributes[1].value, std::vector<uint8_t>{42});
}

TEST_F(BleScenario, InitOfAllSixServicesFillsTheGattDatabase) {
    init_all();
    EXPECT_EQ(status(), BleServiceStatusReady);
    std::vector<sim_board::GattService> db = sim_board::gatt_database();
    ASSERT_EQ(db.size(), 6u);
    struct Expected {
        uint16_t start, end;
        const char* uuid;
    };
    // A service takes one handle for itself, two for a characteristic (declaration and value) and
    // one more for a CCCD. Generic Access has two characteristics without a CCCD, 1 + 2 x 2 = 5
    // handles, so 1 to 5; the next service has one with a CCCD, 1 + 2 + 1 = 4, so 6 to 9. A
    // characteristic added to one service moves the handles of those behind it.
    const Expected services[] = {
        {1, 5, "0x1800"},
        {6, 9, "0x1801"},
        {10, 16, "0x180A"},
        {17, 23, "0x180F"},
        {24, 31, "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
        {32, 37, "0000FFE0-0000-1000-8000-00805F9B34FB"},
    };
    for(size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(services[i].uuid);
        EXPECT_EQ(db[i].start_handle, services[i].start);
        EXPECT_EQ(db[i].end_handle, services[i].end);
        EXPECT_EQ(db[i].uuid, services[i].uuid);
    }
    // Every value attribute: handle, UUID, properties and the length of its initial value.
    struct Value {
        uint16_t handle;
        const char* uuid;
        uint8_t property;
        size_t length;
        bool cccd;
    };
    // The properties are the GATT bits: 0x02 read, 0x08 write, 0x10 notify, 0x20 indicate. 0x12 is
    // thus read and notify, 0x0A read and write. The last column is true exactly in the rows with
    // notify or indicate, the ones a phone can subscribe to.
    const Value values[] = {
        {3, "0x2A00", 0x02, 9, false},   {5, "0x2A01", 0x02, 2, false},   {8, "0x2A05", 0x20, 4, true},
        {12, "0x2A25", 0x02, 8, false},  {14, "0x2A27", 0x02, 5, false},  {16, "0x2A26", 0x02, 7, false},
        {19, "0x2A19", 0x12, 1, true},   {22, "0x2BED", 0x12, 3, true},
        {26, "6E400002-B5A3-F393-E0A9-E50E24DCCA9E", 0x08, 2, false},
        {28, "6E400003-B5A3-F393-E0A9-E50E24DCCA9E", 0x22, 2, true},
        {31, "6E400004-B5A3-F393-E0A9-E50E24DCCA9E", 0x0A, 4, false},
        {34, "0000FFE2-0000-1000-8000-00805F9B34FB", 0x0A, 5, false},
        {36, "0000FFE1-0000-1000-8000-00805F9B34FB", 0x12, 5, true},
    };
    for(const Value& v : values) {
        SCOPED_TRACE(v.uuid);
        // A characteristic's declaration sits directly before its value, so the value at handle 3
        // is declared at handle 2.
        std::optional<sim_board::GattAttribute> decl = sim_board::gatt_attribute(static_cast<uint16_t>(v.handle - 1));
        ASSERT_TRUE(decl);
        EXPECT_EQ(decl->uuid, "0x2803");
        EXPECT_EQ(decl->property, 0x02);
        // Fatal, because the checks below index the first four bytes of the declaration.
        ASSERT_GE(decl->value.size(), 6u);
        EXPECT_EQ(decl->value[0], v.property);
        EXPECT_EQ(decl->value[2] | decl->value[3] << 8, v.handle) << "the declaration points at the value";
        // A declaration is one property byte, one zero byte, two bytes of handle and the UUID. A
        // text such as "0x2A00" has 6 characters and means a 16-bit UUID, 4 + 2 = 6 bytes; the
        // long form is a 128-bit one, 4 + 16 = 20 bytes.
        EXPECT_EQ(decl->value.size(), std::string(v.uuid).size() == 6 ? 6u : 20u);
        std::optional<sim_board::GattAttribute> value = sim_board::gatt_attribute(v.handle);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->uuid, v.uuid);
        EXPECT_EQ(value->property, v.property);
        EXPECT_EQ(value->config_bitmap, 0x11);
        EXPECT_EQ(value->value.size(), v.length);
        // The handle after a value holds its CCCD if it has one. Otherwise it may be the next
        // characteristic's declaration, as handle 4 is after the value at 3, or no attribute at
        // all, and both are accepted below.
        std::optional<sim_board::GattAttribute> cccd = sim_board::gatt_attribute(static_cast<uint16_t>(v.handle + 1));
        if(v.cccd) {
            ASSERT_TRUE(cccd);
            EXPECT_EQ(cccd->uuid, "0x2902");
            EXPECT_EQ(cccd->property, 0x0A);
            EXPECT_EQ(cccd->value, (std::vector<uint8_t>{0, 0}));
        } else if(cccd) {
            EXPECT_EQ(cccd->uuid, "0x2803") << "the next characteristic's declaration, no CCCD";
        }
    }
    // A 128-bit value UUID in the declaration, in the processor's layout.
    std::optional<sim_board::GattAttribute> rx = sim_board::gatt_attribute(25);
    ASSERT_TRUE(rx);
    // Property 0x08, a zero byte and value handle 26, low byte first. The UUID follows in pieces,
    // each with its bytes reversed: 6E400002 becomes 02 00 40 6E, B5A3 becomes A3 B5, and at the
    // end E50E becomes 0E E5 and 24DCCA9E becomes 9E CA DC 24.
    const std::vector<uint8_t> layout = {0x08, 0, 26, 0, 0x02, 0x00, 0x40, 0x6E, 0xA3, 0xB5, 0x93, 0xF3,
                                         0xA9, 0xE0, 0x0E, 0xE5, 0x9E, 0xCA, 0xDC, 0x24};
    EXPECT_EQ(rx->value, layout);
    EXPECT_EQ(value_at(3), bytes("TAVO Bar", true));
}

TEST_F(BleScenario, ServiceInitAndUpdateAnswerWithAcknowledgementsAndSequenceNumbers) {
    ask(BleCommandInit);
    std::vector<ble::Frame> replies = init_service(BleServiceIndexBattery, {{90}, {1, 2, 3}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header.command, BleServiceCommandInit);
    EXPECT_EQ(replies[0].header.frame_type, BleIntercomFrameTypeResponse);
    EXPECT_EQ(replies[0].header.source, BleIntercomFrameSourceService);
    EXPECT_EQ(replies[0].header.service_index, BleServiceIndexBattery);
    EXPECT_EQ(replies[0].header.num, 0u);
    // The pack is sized for the values it might carry (4 + 2 x 9 + 1 + 3); acknowledgements
    // carry none, so the bytes after them mean nothing.
    EXPECT_EQ(replies[0].data.size(), 26u);
    std::vector<ble::Entry> entries;
    ASSERT_TRUE(ble::decode_entries(replies[0].data, entries));
    ASSERT_EQ(entries.size(), 2u);
    for(uint16_t i = 0; i < 2; i++) {
        EXPECT_EQ(entries[i].index, i);
        EXPECT_EQ(entries[i].frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(entries[i].seq_num, 0u);
        EXPECT_TRUE(entries[i].data.empty());
    }

    // Alone in the database: the service at 1, the level's declaration at 2, its value at 3.
    const uint16_t kLevel = 3;
    ASSERT_TRUE(sim_board::gatt_attribute(kLevel));
    EXPECT_EQ(sim_board::gatt_attribute(kLevel)->uuid, "0x2A19");
    // Taken after the Init, so that the accepted, the mismatched and the refused updates below
    // must together leave the heap as it was.
    mark_heap();
    // A new Battery Level, numbered as the device expects: acknowledged with that number.
    replies = exchange(ble::service_frame(BleServiceIndexBattery, BleServiceCommandUpdate, BleIntercomFrameTypeRequest,
                                          1, {{0, BleIntercomFrameTypeRequest, 1, {55}}}));
    ASSERT_EQ(replies.size(), 1u) << device_.log();
    EXPECT_EQ(replies[0].header.command, BleServiceCommandUpdate);
    EXPECT_EQ(replies[0].header.num, 1u) << "one more than the service's previous frame";
    ASSERT_TRUE(ble::decode_entries(replies[0].data, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].seq_num, 1u);
    EXPECT_EQ(value_at(kLevel), std::vector<uint8_t>{55}) << "the attribute follows the host";

    // A number the device does not expect: applied all the same, with a warning.
    replies = exchange(ble::service_frame(BleServiceIndexBattery, BleServiceCommandUpdate, BleIntercomFrameTypeRequest,
                                          2, {{0, BleIntercomFrameTypeRequest, 5, {56}}}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header.num, 2u);
    EXPECT_NE(device_.log().find("Battery Level - sequence mismatch 5 != 2"), std::string::npos);
    EXPECT_EQ(value_at(kLevel), std::vector<uint8_t>{56});

    // Too long for a 1-byte characteristic: refused, the value stays.
    replies = exchange(ble::service_frame(BleServiceIndexBattery, BleServiceCommandUpdate, BleIntercomFrameTypeRequest,
                                          3, {{0, BleIntercomFrameTypeRequest, 3, {1, 2}}}));
    EXPECT_TRUE(replies.empty()) << "nothing was modified";
    EXPECT_NE(device_.log().find("Battery Level - Unable to set data, wrong size!"), std::string::npos);
    EXPECT_EQ(value_at(kLevel), std::vector<uint8_t>{56});

    // An acknowledgement of a value nobody sent stops the frame.
    replies = exchange(ble::service_frame(BleServiceIndexBattery, BleServiceCommandUpdate, BleIntercomFrameTypeRequest,
                                          3, {{1, BleIntercomFrameTypeResponse, 0, {}}, {0, BleIntercomFrameTypeRequest, 3, {57}}}));
    EXPECT_TRUE(replies.empty());
    EXPECT_NE(device_.log().find("Battery Status - DECODE_ERROR!"), std::string::npos);
    EXPECT_NE(device_.log().find("Battery Service - update decode error"), std::string::npos);
    EXPECT_EQ(value_at(kLevel), std::vector<uint8_t>{56}) << "the entry after it is not taken";
    expect_heap_back();
}

TEST_F(BleScenario, FailedServiceFramesLeaveTheServiceNotReadyAndSendNothing) {
    ask(BleCommandInit);
    ble::Frame empty = ble::service_frame(BleServiceIndexDeviceInfo, BleServiceCommandInit,
                                          BleIntercomFrameTypeRequest, 0, {});
    // Removes the entry count as well, leaving a service Init with no data at all rather than one
    // with zero entries.
    empty.data.clear();
    EXPECT_TRUE(exchange(empty).empty());
    EXPECT_TRUE(sim_board::gatt_database().empty()) << "not registered";

    std::vector<std::vector<std::vector<uint8_t>>> values = default_values();
    // The same Device Information service that failed above is initialised here with the others,
    // so the failed attempt must not stand in its way.
    for(uint16_t s = 0; s < BleServiceIndexCount; s++) ASSERT_EQ(init_service(s, values[s]).size(), 1u);
    EXPECT_EQ(status(), BleServiceStatusReady);

    ble::Frame failure = ble::service_frame(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                                            BleIntercomFrameTypeRequest, 1, {{0, BleIntercomFrameTypeRequest, 1, {9}}});
    // The frame is a valid update apart from this: result 0 marks it as a failure. Its value 9
    // differs from the initial "hm rx", so an update applied by mistake would show at handle 34.
    failure.header.result = 0;
    EXPECT_TRUE(exchange(failure).empty()) << "a failure from the host is not answered";
    EXPECT_EQ(value_at(34), bytes("hm rx")) << "and not applied";

    ble::Frame unknown = ble::service_frame(BleServiceIndexHm10Uart, BleServiceCommandUpdate,
                                            BleIntercomFrameTypeRequest, 1, {});
    // Set on the finished frame, so the rest of the header is still that of a normal update to
    // this service.
    unknown.header.command = 9;
    EXPECT_TRUE(exchange(unknown).empty());
    EXPECT_NE(device_.log().find("HM10 UART - unknown command 9 dropped"), std::string::npos);
}

TEST_F(BleScenario, DeinitThenInitAgainServesTheSameDatabase) {
    init_all();
    ask(BleCommandEnable);
    // Taken while the peripheral is enabled, as the reference for the number of services and their
    // start handles after the later Inits.
    std::vector<sim_board::GattService> before = sim_board::gatt_database();
    EXPECT_TRUE(exchange(ble::system_request(BleCommandDeinit)).empty());
    EXPECT_EQ(status(), BleServiceStatusError);

    // Marked after a Deinit, and checked after the Deinit that ends the last round, so the two
    // figures belong to the same state.
    mark_heap();
    // Two rounds, with battery levels 70 and 71: a value kept from the round before would show up
    // at handle 19.
    for(int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ble::Frame reply = ask(BleCommandInit);
        EXPECT_EQ(reply.header.result, 1);
        std::vector<std::vector<std::vector<uint8_t>>> values = default_values();
        values[BleServiceIndexBattery][0] = {static_cast<uint8_t>(70 + round)};
        for(uint16_t s = 0; s < BleServiceIndexCount; s++) {
            std::vector<ble::Frame> replies = init_service(s, values[s]);
            ASSERT_EQ(replies.size(), 1u) << "service " << s << "\n" << device_.log();
            std::vector<ble::Entry> entries;
            ASSERT_TRUE(ble::decode_entries(replies[0].data, entries));
            EXPECT_EQ(entries.size(), values[s].size()) << "every characteristic acknowledged";
            // The first life of the services ended with the Deinit, so a number above 0 here would
            // mean that a counter survived it.
            for(const ble::Entry& e : entries) EXPECT_EQ(e.seq_num, 0u) << "numbering restarted by the Deinit";
        }
        EXPECT_EQ(status(), BleServiceStatusReady);
        std::vector<sim_board::GattService> after = sim_board::gatt_database();
        ASSERT_EQ(after.size(), before.size()) << "the services are not entered twice";
        for(size_t i = 0; i < after.size(); i++) EXPECT_EQ(after[i].start_handle, before[i].start_handle);
        EXPECT_EQ(value_at(19), std::vector<uint8_t>{static_cast<uint8_t>(70 + round)});
        ask(BleCommandEnable);
        EXPECT_TRUE(exchange(ble::system_request(BleCommandDeinit)).empty());
    }
    // One start comes from before the loop and one from each of the two rounds.
    EXPECT_EQ(count(device_.log(), "Worker Thread Start"), 3u) << "one worker, started three times";
    expect_heap_back();
}

TEST_F(BleScenario, FailedServiceInitLeavesTheValuesFreeForTheNextInit) {
    std::vector<std::vector<std::vector<uint8_t>>> values = default_values();
    // Sent before the system Init on purpose. The values are taken but the service cannot be
    // registered, and the good Init further down must find them free again.
    EXPECT_TRUE(init_service(BleServiceIndexBattery, values[BleServiceIndexBattery]).empty())
        << "no worker yet: not registered";
    EXPECT_NE(device_.log().find("Battery Service - no worker yet: initialise the peripheral (system Init) first"),
              std::string::npos);
    // Two entries, the second naming no characteristic: the first was taken before the stop.
    EXPECT_TRUE(exchange(ble::service_frame(BleServiceIndexNordicUart, BleServiceCommandInit,
                                            BleIntercomFrameTypeRequest, 0,
                                            {{0, BleIntercomFrameTypeRequest, 0, {1}},
                                             {7, BleIntercomFrameTypeRequest, 0, {2}}}))
                    .empty());
    // With the worker there, the two services that failed above get the same kind of Init again
    // and must each answer with one frame.
    ask(BleCommandInit);
    std::vector<ble::Frame> battery = init_service(BleServiceIndexBattery, values[BleServiceIndexBattery]);
    std::vector<ble::Frame> uart = init_service(BleServiceIndexNordicUart, values[BleServiceIndexNordicUart]);
    ASSERT_EQ(battery.size(), 1u) << device_.log();
    ASSERT_EQ(uart.size(), 1u) << device_.log();
    // The whole log is searched, so neither message may have appeared at any point of the test,
    // the failed Inits included.
    EXPECT_EQ(device_.log().find("DECODE_ERROR"), std::string::npos);
    EXPECT_EQ(device_.log().find("Lock failed"), std::string::npos);
}

TEST_F(BleScenario, LosingTheHostLinkStopsTheWorker) {
    init_all();
    ask(BleCommandEnable);
    device_.host().stop_reading();
    // The next heartbeat is not taken within the transmit timeout: the link fails for good.
    ASSERT_TRUE(device_.run_until([&] { return device_.log().find("BLE Stopped") != std::string::npos; }, 10000))
        << device_.log();
    std::string log = device_.log();
    // A negative tick means that the message was not logged, which is why it is ruled out before
    // the two ticks are compared.
    long failed_at = device_.log_tick_of("Unrecoverable error encountered");
    ASSERT_GE(failed_at, 0) << log;
    // The link failure must be logged no later than the stop, as its cause; the count after it
    // makes sure that the worker was stopped once and not again.
    EXPECT_LE(failed_at, device_.log_tick_of("BLE Stopped")) << log;
    EXPECT_EQ(count(log, "BLE Stopped"), 1u);
}

TEST_F(BleScenario, DeviceNameFromTheHostBecomesTheAdvertisedName) {
    ask(BleCommandInit);
    EXPECT_NE(device_.log().find("New device name: TAVO Bar, size: 8"), std::string::npos) << "the default";
    // The new name is as long as the default, 8 characters and 9 bytes with the terminator; the
    // size in the log leaves the terminator out.
    ASSERT_EQ(init_service(BleServiceIndexGenericAccess, {bytes("Desk Bar", true), {0x80, 0x08}}).size(), 1u);
    EXPECT_NE(device_.log().find("New device name: Desk Bar, size: 8"), std::string::npos);
    std::string longer = "A status bar with a name of 35 char";
    ASSERT_EQ(longer.size(), 35u);
    // 35 characters and the terminator make 36 bytes, against the 9 that the Init above settled.
    // Being the only entry in the frame, its refusal leaves nothing to acknowledge.
    ble::Frame update = ble::service_frame(BleServiceIndexGenericAccess, BleServiceCommandUpdate,
                                           BleIntercomFrameTypeRequest, 1,
                                           {{0, BleIntercomFrameTypeRequest, 1, bytes(longer, true)}});
    std::vector<ble::Frame> replies = exchange(update);
    EXPECT_EQ(replies.size(), 0u) << "the first value fixed the size at 9 bytes";
    EXPECT_NE(device_.log().find("Device Name - Unable to set data, wrong size!"), std::string::npos);
}

TEST_F(BleScenario, ValuesLongerThanACharacteristicCanHoldAreRefused) {
    ask(BleCommandInit);
    // Only the first of the three values is too long. The Init as a whole is still answered and
    // the service registered, which leaves Serial Number in the database with an empty value.
    std::vector<uint8_t> huge(300, 'x');
    std::vector<ble::Frame> replies = init_service(BleServiceIndexDeviceInfo, {huge, bytes("HW"), bytes("SW")});
    ASSERT_EQ(replies.size(), 1u) << "the entry is taken, its value refused";
    EXPECT_NE(device_.log().find("Serial Number - Unable to set data, wrong size!"), std::string::npos);
    // Alone in the database: Serial Number's value at handle 3.
    std::optional<sim_board::GattAttribute> serial = sim_board::gatt_attribute(3);
    ASSERT_TRUE(serial);
    EXPECT_EQ(serial->uuid, "0x2A25");
    EXPECT_TRUE(serial->value.empty());
}

}  // namespace
