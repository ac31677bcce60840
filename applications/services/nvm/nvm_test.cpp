/* The NVM service over the NVM3 store and the board's flash, with the test standing in for
 * the Wi-Fi service (its record, the network processor started). */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/record.h"
#include "kelo/core/testing/core_testing.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"
#include "nvm.h"
#include "testing/nvm_testing.h"
#include "nvm_fixture.h"
#include "si91x_nwp.h"
#include "sim_board.h"

namespace {

// Only its address is used, as the value of the record "wifi"; the start-up hook waits for that
// record and ignores what it points to.
int wifi_record_stand_in;

// Board settings are reset on both sides of each test, so neither stored objects nor a stopped
// processor carry over from one test to the next.
class NvmTest : public ::testing::Test {
protected:
    void SetUp() override { sim_board::reset_settings(); }
    void TearDown() override {
        si91x_nwp_set_running(false);
        sim_board::reset_settings();
    }
};

/* `body` with the service's record, the service as the start-up leaves it. */
void with_service(const std::function<void(Nvm*)>& body) {
    // The record is opened and closed around the body, so the body gets a valid instance and must
    // not keep it. A failed assertion in here leaves only this lambda, not the calling test.
    nvm_fixture::with_nvm([&] {
        Nvm* nvm = (Nvm*)kelo_record_open(RECORD_NVM);
        ASSERT_NE(nvm, nullptr);
        body(nvm);
        kelo_record_close(RECORD_NVM);
    });
}

TEST_F(NvmTest, ReadsNeedTheExactLengthOrARangeInside) {
    with_service([](Nvm* nvm) {
        std::vector<uint8_t> bond(118);
        // Multiplying by 3 modulo 256 gives 118 different bytes (index 86 wraps to 2), so a read
        // from a wrong offset cannot match by chance.
        for(size_t i = 0; i < bond.size(); i++) bond[i] = (uint8_t)(i * 3);
        ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, bond.data(), bond.size()));

        size_t len = 0;
        EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, &len));
        EXPECT_EQ(len, 118u);
        EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyCryptoAccessMode, nullptr));

        // Larger than the longest whole read tried, 119 bytes, so a read wrongly accepted stays
        // inside the buffer.
        std::vector<uint8_t> out(200);
        struct Case {
            const char* name;
            bool partial;
            size_t offset, length;
            bool ok;
        } cases[] = {
            {"117 bytes", false, 0, 117, false},
            {"118 bytes", false, 0, 118, true},
            {"119 bytes", false, 0, 119, false},
            {"to the end", true, 18, 100, true},
            {"one byte past the end", true, 18, 101, false},
            {"offset plus length wrapping round", true, 0xFFFFFFFFu, 2, false},
        };
        // The object ends at 118: 18 + 100 just fits, 18 + 101 is one too many. In 32-bit
        // arithmetic 0xFFFFFFFF + 2 wraps to 1, which a bounds check on the sum alone would
        // accept.
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            bool ok = c.partial ? nvm_read_partial(nvm, NvmKeyBlePairingData, out.data(), c.offset, c.length)
                                : nvm_read(nvm, NvmKeyBlePairingData, out.data(), c.length);
            EXPECT_EQ(ok, c.ok);
            if(ok) {
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + (long)c.length, bond.begin() + (long)c.offset));
            }
        }
    });
}

TEST_F(NvmTest, CountersAndDataAreKeptApartAndDeletesStick) {
    with_service([](Nvm* nvm) {
        uint32_t value = 0;
        uint8_t byte = 1;
        ASSERT_TRUE(nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 1));
        ASSERT_TRUE(nvm_write(nvm, 0x20000, &byte, 1));
        EXPECT_FALSE(nvm_read_counter(nvm, 0x20000, &value));
        // The length is right, since a counter counts as 4 bytes, so this read can fail only
        // because of the object's kind.
        EXPECT_FALSE(nvm_read(nvm, NvmKeyCryptoAccessMode, &value, sizeof(value)));
        ASSERT_TRUE(nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value));
        EXPECT_EQ(value, 1u);
        // The result is the value after the addition: 1 becomes 2.
        EXPECT_TRUE(nvm_increment_counter(nvm, NvmKeyCryptoAccessMode, &value));
        EXPECT_EQ(value, 2u);

        ASSERT_TRUE(nvm_delete(nvm, 0x20000));
        EXPECT_FALSE(nvm_exists(nvm, 0x20000, nullptr));
        EXPECT_FALSE(nvm_read(nvm, 0x20000, &byte, 1));
        // Deleting a key that is already gone reports failure, so callers can't treat false as a
        // flash error alone.
        EXPECT_FALSE(nvm_delete(nvm, 0x20000));
        EXPECT_FALSE(nvm_read_counter(nvm, 0x30000, &value));
    });
}

TEST_F(NvmTest, KeysAboveTwentyBitsAreRejectedByEveryCall) {
    with_service([](Nvm* nvm) {
        uint8_t data[4] = {1, 2, 3, 4};
        uint32_t value = 0;
        size_t len = 0;
        // 0x100000 is the first key past the limit. Cut down to 20 bits it would become 0, and
        // 0xFFFFFFFF would become 0xFFFFF, both valid keys, so these values also catch a key that
        // is truncated instead of refused.
        for(uint32_t key : {0x100000u, (uint32_t)NvmKeyRangeMax, 0xFFFFFFFFu}) {
            SCOPED_TRACE(key);
            EXPECT_FALSE(nvm_write(nvm, key, data, sizeof(data)));
            EXPECT_FALSE(nvm_write_counter(nvm, key, 1));
            EXPECT_FALSE(nvm_increment_counter(nvm, key, &value));
            EXPECT_FALSE(nvm_exists(nvm, key, &len));
            EXPECT_FALSE(nvm_read(nvm, key, data, sizeof(data)));
            EXPECT_FALSE(nvm_read_partial(nvm, key, data, 0, 1));
            EXPECT_FALSE(nvm_read_counter(nvm, key, &value));
            EXPECT_FALSE(nvm_delete(nvm, key));
        }
        // The highest valid key, with the same data, shows that the refusals above were due to the
        // key.
        EXPECT_TRUE(nvm_write(nvm, 0xFFFFF, data, sizeof(data)));
    });
}

// One per thread. `failures` is written by that thread alone and read after the join, so it needs
// no lock.
struct Writer {
    Nvm* nvm;
    uint32_t key;
    uint8_t fill;
    int failures = 0;
};

int32_t writer_body(void* context) {
    Writer* w = (Writer*)context;
    std::vector<uint8_t> value(1500);
    for(int round = 0; round < 40; round++) {
        // Over 40 rounds the first writer fills with 0x10 to 0x37 and the second with 0x80 to
        // 0xA7. The ranges do not overlap, so data from the other thread's key would show in the
        // read-back.
        std::fill(value.begin(), value.end(), (uint8_t)(w->fill + round));
        if(!nvm_write(w->nvm, w->key, value.data(), value.size())) w->failures++;
        std::vector<uint8_t> back(value.size());
        // Each write is read back while the other thread may be writing; a failed read and wrong
        // contents both count.
        if(!nvm_read(w->nvm, w->key, back.data(), back.size()) || back != value) w->failures++;
        kelo_delay_tick(0);
    }
    return 0;
}

TEST_F(NvmTest, TwoThreadsWritingDifferentKeysBothSucceed) {
    with_service([](Nvm* nvm) {
        /* 80 writes of 1500 bytes repack the store several times while both run */
        Writer a{nvm, 0x40001, 0x10}, b{nvm, 0x40002, 0x80};
        KeloThread* ta = kelo_thread_alloc_ex("WriterA", 2048, writer_body, &a);
        KeloThread* tb = kelo_thread_alloc_ex("WriterB", 2048, writer_body, &b);
        kelo_thread_start(ta);
        kelo_thread_start(tb);
        // Both joins must come before the counters are read and before `a` and `b`, which the
        // threads point to, go out of scope.
        kelo_thread_join(ta);
        kelo_thread_join(tb);
        kelo_thread_free(ta);
        kelo_thread_free(tb);
        EXPECT_EQ(a.failures, 0);
        EXPECT_EQ(b.failures, 0);
        std::vector<uint8_t> out(1500);
        ASSERT_TRUE(nvm_read(nvm, 0x40001, out.data(), out.size()));
        // Round 39 is the last, so its fill value is what must remain: 0x10 + 39 = 0x37, and 0x80
        // + 39 = 0xA7 for the other key.
        EXPECT_EQ(out, std::vector<uint8_t>(1500, 0x10 + 39));
        ASSERT_TRUE(nvm_read(nvm, 0x40002, out.data(), out.size()));
        EXPECT_EQ(out, std::vector<uint8_t>(1500, 0x80 + 39));
    });
}

TEST_F(NvmTest, StartWaitsForTheWifiRecordThenLogsInitOk) {
    kelo_test::run_firmware(
        [] {
            kelo_record_init();
            kelo_test::LogCapture log;
            // The processor is already running, so the missing record is all that holds the hook
            // back.
            si91x_nwp_set_running(true);
            // The hook blocks until the record appears, so it gets a thread of its own and this
            // one stays free to create the record.
            KeloThread* hook = kelo_thread_alloc_ex(
                "Hook thread", 2560,
                [](void*) -> int32_t {
                    nvm_on_system_start();
                    return 0;
                },
                nullptr);
            kelo_thread_start(hook);
            kelo_delay_ms(500);
            // A timeout of 0 asks whether the record is there now instead of waiting for it.
            EXPECT_EQ(kelo_record_open_ex(RECORD_NVM, 0), nullptr) << "published before the processor was up";
            // Releases the hook; the join that follows returns once the store is open and the
            // service published.
            kelo_record_create("wifi", &wifi_record_stand_in);
            kelo_thread_join(hook);
            kelo_thread_free(hook);
            EXPECT_NE(log.text().find("[I][Nvm] \x1b[0mInit OK\r\n"), std::string::npos) << log.text();
            Nvm* nvm = (Nvm*)kelo_record_open_ex(RECORD_NVM, 0);
            EXPECT_NE(nvm, nullptr);
            if(nvm) kelo_record_close(RECORD_NVM);
            // Closes the store and clears the mutex pointer, without which a later start in the
            // same process would fail its check.
            nvm_power_off();
            kelo_record_deinit();
        });
}

TEST_F(NvmTest, RecordsSurviveARestartWithTheSameStateFolder) {
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/q73-nvm-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern, error;
    ASSERT_TRUE(sim_board::set_state_folder(folder, error)) << error;
    with_service([](Nvm* nvm) {
        // Stores 9 characters without the terminator, which is why the read below uses a 9-byte
        // buffer and an explicit length.
        ASSERT_TRUE(nvm_write(nvm, 0x10005, "persisted", 9));
        ASSERT_TRUE(nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 0));
    });
    /* a new power-on: memory gone, the files stay */
    sim_board::reset_settings();
    // The folder is chosen again after the reset, so the second start finds the files the first
    // one left.
    ASSERT_TRUE(sim_board::set_state_folder(folder, error)) << error;
    with_service([](Nvm* nvm) {
        char text[9];
        ASSERT_TRUE(nvm_read(nvm, 0x10005, text, sizeof(text)));
        EXPECT_EQ(std::string(text, 9), "persisted");
        // Starts at 7 so that a read which reports success without storing the 0 is noticed.
        uint32_t value = 7;
        ASSERT_TRUE(nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value));
        EXPECT_EQ(value, 0u);
    });
    std::filesystem::remove_all(folder);
}

// Key 1 holds nothing, so the store alone would just report false; the crash must come from the
// pointer checks. The last case fails because with_service has already started the service and its
// mutex exists.
TEST(NvmDeathTest, MisuseIsACheckFailure) {
    struct Case {
        const char* name;
        void (*misuse)(Nvm* nvm);
    } cases[] = {
        {"null instance", [](Nvm*) { nvm_exists(nullptr, 1, nullptr); }},
        {"null read buffer", [](Nvm* nvm) { nvm_read(nvm, 1, nullptr, 4); }},
        {"null write data", [](Nvm* nvm) { nvm_write(nvm, 1, nullptr, 4); }},
        {"null counter result", [](Nvm* nvm) { nvm_read_counter(nvm, 1, nullptr); }},
        {"second start", [](Nvm*) { nvm_on_system_start(); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KELO_EXPECT_CRASH(with_service([&](Nvm* nvm) { c.misuse(nvm); }), "\\[CRASH\\]\\[Test\\] kelo_check failed");
    }
}

// Runs outside the fixture, so it resets the board itself. The record is created to let the hook
// past its wait, which leaves opening the store as the step that fails.
TEST(NvmDeathTest, AStoreThatCannotBeOpenedStopsTheSystem) {
    /* a fresh device whose processor refuses the first write (its format) */
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          kelo_record_init();
                          sim_board::reset_settings();
                          si91x_nwp_set_running(false);
                          kelo_record_create("wifi", &wifi_record_stand_in);
                          nvm_on_system_start();
                      }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
}

}  // namespace
