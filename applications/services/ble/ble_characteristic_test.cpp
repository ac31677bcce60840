// Characteristic values and their numbering, from the host's and the phone's side.
#include "kelo_test.h"

#include <cstring>
#include <vector>

#include "ble/ble_service.h"
#include "kelo/core/kernel.h"

namespace {

// An initial size of 0 gives an unsized characteristic; the name is what the tests look for in the
// log.
BleCharacteristicConfig config_of(uint8_t initial_size, const char* name) {
    BleCharacteristicConfig c{};
    c.intercom_index = 1;
    c.uuid.Char_UUID_16 = 0x2A19;
    c.uuid_size = 2;
    c.char_properties = BLE_CHAR_PROP_READ;
    c.initial_data_size = initial_size;
    c.name = name;
    return c;
}

// A host Request header. The index 1 matches config_of, though the decoder under test does not
// compare it.
BleCharacteristicDataHeader request(uint32_t seq, size_t size) {
    return {1, static_cast<uint16_t>(size), BleIntercomFrameTypeRequest, seq};
}

// The entry the characteristic writes for the host.
struct Encoded {
    BleCharacteristicDataHeader header;
    std::vector<uint8_t> value;
};
// Changes the characteristic as well as reading it: it sends the phone's value or acknowledges the
// host's, which frees the value again.
Encoded encode(BleCharacteristicObject* ch) {
    // Room for the largest entry, a 9-byte header and 255 bytes of value.
    uint8_t out[9 + 255] = {};
    size_t n = ble_characteristic_encode(ch, out);
    Encoded e{};
    // No entry was due; the caller sees a zeroed header and an empty value.
    if(n == 0) return e;
    std::memcpy(&e.header, out, 9);
    e.value.assign(out + 9, out + n);
    return e;
}

// One characteristic with the host's two moves and a log capture. The config is declared before
// the characteristic because members are built in that order and the characteristic keeps a
// pointer to it.
struct Fixture {
    BleServiceObject parent{};
    BleCharacteristicConfig config;
    BleCharacteristicObject* ch;
    kelo_test::LogCapture log;
    explicit Fixture(uint8_t initial_size, const char* name = "Test Char")
        : config(config_of(initial_size, name)), ch(ble_characteristic_alloc(&config, &parent)) {}
    ~Fixture() { ble_characteristic_free(ch); }
    // True means the entry was taken, even when its value was refused; tests that care about the
    // value check the data or the log.
    bool host_sets(uint32_t seq, std::vector<uint8_t> value) {
        BleCharacteristicDataHeader h = request(seq, value.size());
        return ble_characteristic_decode(ch, &h, value.data());
    }
    // The number can stay at its default in every call, since the decoder does not compare the
    // number of a Response.
    bool host_acknowledges(uint32_t seq = 0) {
        BleCharacteristicDataHeader h{1, 0, BleIntercomFrameTypeResponse, seq};
        return ble_characteristic_decode(ch, &h, nullptr);
    }
    // Searches all that was logged since the fixture was built, so a text from an earlier step
    // still matches.
    bool has(const char* text) const { return log.text().find(text) != std::string::npos; }
};

TEST(BleCharacteristic, FirstValueFixesTheSizeOfAnUnsizedCharacteristic) {
    kelo_test::run_firmware([] {
        Fixture f(0);
        std::vector<uint8_t> ten(10, 7);
        EXPECT_TRUE(f.host_sets(0, ten));
        EXPECT_EQ(ble_characteristic_get_data_size(f.ch), 10);
        // Encoding the acknowledgement sends number 0 and leaves 1 as the next one due, which the
        // following Requests use.
        Encoded ack = encode(f.ch);
        EXPECT_EQ(ack.header.frame_type, BleIntercomFrameTypeResponse);
        EXPECT_EQ(ack.header.seq_num, 0u) << "acknowledged with the number the host sent";
        EXPECT_TRUE(ack.value.empty());

        // Eleven bytes do not fit the ten fixed by the first value. The buffer is left alone and
        // no change is pending afterwards.
        EXPECT_TRUE(f.host_sets(1, std::vector<uint8_t>(11, 1))) << "the entry is taken, its value refused";
        EXPECT_TRUE(f.has("Test Char - Unable to set data, wrong size!"));
        EXPECT_TRUE(f.has("Test Char - remote set data failed!"));
        EXPECT_EQ(ble_characteristic_get_data_size(f.ch), 10) << "value unchanged";
        EXPECT_FALSE(ble_characteristic_is_modified(f.ch));

        // Number 1 again: the refused entry was never acknowledged, so it did not move the count.
        // Three bytes fit the fixed size of ten.
        EXPECT_TRUE(f.host_sets(1, {1, 2, 3}));
        EXPECT_EQ(ble_characteristic_get_data_size(f.ch), 3);
        EXPECT_EQ(std::memcmp(ble_characteristic_get_data(f.ch), "\x01\x02\x03", 3), 0);
        // Acknowledges the last value, so the lock is free when the fixture goes.
        encode(f.ch);
    });
}

TEST(BleCharacteristic, RefusesValuesAboveItsSize) {
    struct Case {
        uint8_t initial;
        size_t value;
        bool taken;
    };
    // Pairs around each limit: one byte above a configured size of 1 and of 237, an exact fit, and
    // for unsized characteristics 255 against 256, the first size that no longer fits a uint8_t.
    const Case cases[] = {{1, 2, false}, {1, 1, true}, {0, 255, true}, {0, 256, false}, {237, 238, false}};
    for(const Case& c : cases) {
        // A fresh fixture for each case, because a first value fixes the size and the log keeps
        // earlier warnings.
        kelo_test::run_firmware([&] {
            Fixture f(c.initial, "Battery Level");
            EXPECT_EQ(ble_characteristic_set_data(f.ch, std::vector<uint8_t>(c.value, 1).data(), c.value), c.taken)
                << int(c.initial) << " / " << c.value;
            // The warning has to appear exactly when the value is refused, so a needless one fails
            // the test as well.
            EXPECT_EQ(f.has("Battery Level - local set data failed!"), !c.taken);
            // A taken value has to be sent and then acknowledged before the lock is free; a
            // refused one has released it already and leaves the size as it was.
            if(c.taken) encode(f.ch);
            else EXPECT_EQ(ble_characteristic_get_data_size(f.ch), c.initial);
            if(c.taken) f.host_acknowledges();
        });
    }
}

TEST(BleCharacteristic, HostNumberOutOfStepIsAppliedWithAWarning) {
    kelo_test::run_firmware([] {
        Fixture f(1, "Battery Level");
        // Three acknowledged values, numbered 0 to 2, bring the count to 3.
        for(uint8_t i = 0; i < 3; i++) {
            ASSERT_TRUE(f.host_sets(i, {i}));
            encode(f.ch);
        }
        // The host skips ahead to 5. The value 9 is applied all the same, and the acknowledgement
        // carries the own number 3 and not the host's.
        ASSERT_TRUE(f.host_sets(5, {9}));
        EXPECT_TRUE(f.has("Battery Level - sequence mismatch 5 != 3"));
        EXPECT_EQ(ble_characteristic_get_data(f.ch)[0], 9);
        EXPECT_EQ(encode(f.ch).header.seq_num, 3u);
    });
}

// Walks one characteristic through its states and offers each time an entry that does not belong
// there.
TEST(BleCharacteristic, EntriesThatDoNotFitTheStateAreRejected) {
    kelo_test::run_firmware([] {
        Fixture f(4);
        EXPECT_FALSE(f.host_acknowledges()) << "a Response with nothing waiting (Init)";
        EXPECT_TRUE(f.has("Test Char - DECODE_ERROR!"));
        ASSERT_TRUE(f.host_sets(0, {1}));
        // Refused by the state before the lock is tried, so this step does not wait for a timeout.
        EXPECT_FALSE(f.host_sets(0, {2})) << "a Request while the last one is unacknowledged";
        encode(f.ch);
        EXPECT_FALSE(f.host_acknowledges()) << "a Response in Idle";
        // Type 7 is neither Request nor Response; the state is Idle, where a Request would be
        // taken, so the type alone causes the refusal.
        BleCharacteristicDataHeader odd{1, 0, 7, 0};
        EXPECT_FALSE(ble_characteristic_decode(f.ch, &odd, nullptr)) << "an unknown entry type";
    });
}

TEST(BleCharacteristic, PhoneValueGoesToTheHostAndItsAcknowledgementMovesTheNumberOn) {
    kelo_test::run_firmware([] {
        Fixture f(4);
        // Static, so that the lambda can reach it without a capture and convert to a plain
        // function pointer. It is set to 0 separately because a static keeps its value if the test
        // runs again.
        static int done = 0;
        done = 0;
        ble_characteristic_register_tx_done_callback(f.ch, [](void*) { done++; }, nullptr);
        ASSERT_TRUE(ble_characteristic_set_data(f.ch, (const uint8_t*)"ab", 2));
        EXPECT_TRUE(ble_characteristic_is_modified(f.ch));
        Encoded e = encode(f.ch);
        EXPECT_EQ(e.header.frame_type, BleIntercomFrameTypeRequest);
        EXPECT_EQ(e.header.seq_num, 0u);
        EXPECT_EQ(e.value, (std::vector<uint8_t>{'a', 'b'}));
        EXPECT_FALSE(ble_characteristic_is_modified(f.ch)) << "waiting for the host";

        // The second value has to wait for the lock for the whole timeout of 250 ticks and then
        // fail, because the first one is still unanswered.
        uint32_t before = kelo_get_tick();
        EXPECT_FALSE(ble_characteristic_set_data(f.ch, (const uint8_t*)"cd", 2)) << "one change at a time";
        EXPECT_EQ(kelo_get_tick() - before, 250u);
        EXPECT_TRUE(f.has("Test Char - Lock failed!"));

        EXPECT_TRUE(f.host_acknowledges());
        EXPECT_EQ(done, 1);
        // The same value that failed before is taken now: the Response released the lock and moved
        // the number from 0 to 1.
        ASSERT_TRUE(ble_characteristic_set_data(f.ch, (const uint8_t*)"cd", 2));
        EXPECT_EQ(encode(f.ch).header.seq_num, 1u) << "the next phone value carries the next number";
        f.host_acknowledges();
    });
}

TEST(BleCharacteristic, ResetGivesUpAnUnacknowledgedChangeAndRestartsTheNumbering) {
    // ModifiedLocal, WaitResponse and ModifiedRemote each hold the value's lock.
    for(int state = 0; state < 3; state++) {
        // State 0 stops after the phone's change, state 1 also encodes it, and state 2 has a
        // change from the host instead.
        kelo_test::run_firmware([&] {
            Fixture f(4);
            // One acknowledged value first, so the number stands at 1 and its return to 0 can be
            // seen.
            ASSERT_TRUE(f.host_sets(0, {1}));
            encode(f.ch);
            if(state == 2) {
                ASSERT_TRUE(f.host_sets(1, {2}));
            } else {
                ASSERT_TRUE(ble_characteristic_set_data(f.ch, (const uint8_t*)"x", 1));
                if(state == 1) encode(f.ch);
            }
            ble_characteristic_reset(f.ch);
            // A Request is only taken in Init or Idle, so this fails if the reset left the old
            // state in place. Number 0 without a mismatch warning shows that the count restarted
            // from 1.
            EXPECT_TRUE(f.host_sets(0, {3})) << "state " << state << ": the next Init's value is taken";
            EXPECT_EQ(f.log.text().find("sequence mismatch"), std::string::npos);
            encode(f.ch);
        });
    }
}

TEST(BleCharacteristicDeathTest, HandleSetTwiceIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          // no log capture: the report goes to standard error
                          static BleServiceObject parent{};
                          static BleCharacteristicConfig config = config_of(1, "Twice");
                          BleCharacteristicObject* ch = ble_characteristic_alloc(&config, &parent);
                          // The first handle is accepted because the field is still 0; the second
                          // finds 3 there and has to stop at the check.
                          ble_characteristic_set_handle(ch, 3);
                          ble_characteristic_set_handle(ch, 5);
                      }),
                      "\\[CRASH\\]\\[Test\\] Characteristic handle set twice");
}

}  // namespace
