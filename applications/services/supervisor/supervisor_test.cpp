/* The supervisor over the real key storage and crypto engine (the board's flash, the NVM
 * service up), in virtual time: silent while the TLS key signs or is absent, fatal after
 * eleven failing polls, forgiving after ten quiet seconds. */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"
#include "kelo_hal/kelo_hal_crypto.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "kelo_test.h"
#include "nvm_fixture.h"
#include "sim_board.h"
#include "supervisor/testing/supervisor_testing.h"

namespace {

constexpr uint32_t kTlsKeyId = 0x11;
const char kWarning[] = "[W][Supervisor] \x1b[0mHealth check failed: TlsCrypto";

enum class Key { None, Signs, CannotSign };

/* Stores the TLS device key as `key` says: a random P-256 key, or one whose scalar is 0, which
 * the engine refuses to sign with. */
void store_tls_key(Key key) {
    if(key == Key::None) return;
    KeloHalCryptoKey* object = nullptr;
    if(key == Key::Signs) {
        ASSERT_EQ(kelo_hal_crypto_gen_random_key(&object, KeloHalCryptoKeyTypeEcdsaPriv256), KeloHalCryptoStatusOk);
    } else {
        const uint8_t zero[32] = {};
        ASSERT_EQ(kelo_hal_crypto_key_init_raw(&object, KeloHalCryptoKeyTypeEcdsaPriv256, zero, sizeof(zero)),
                  KeloHalCryptoStatusOk);
    }
    ASSERT_EQ(kelo_hal_crypto_storage_write(object, KeloHalCryptoPartitionMain, kTlsKeyId), KeloHalCryptoStatusOk);
    kelo_hal_crypto_key_free(object);
}

void forget_tls_key() {
    ASSERT_EQ(kelo_hal_crypto_storage_wipe(KeloHalCryptoPartitionMain), KeloHalCryptoStatusOk);
}

/* The service's loop in a thread "Supervisor" of its own, stoppable by the test. */
class RunningSupervisor {
public:
    RunningSupervisor() {
        thread_ = kelo_thread_alloc_ex("Supervisor", 2048, body, this);
        kelo_thread_start(thread_);
        while(!__atomic_load_n(&instance_, __ATOMIC_ACQUIRE)) kelo_delay_ms(1);
    }
    ~RunningSupervisor() {
        kelo_event_loop_stop(instance_->event_loop);
        kelo_thread_join(thread_);
        kelo_thread_free(thread_);
    }
    /* Sleeps until `ms` after the loop started. */
    void until(uint32_t ms) const {
        uint32_t now = kelo_get_tick() - started_at_;
        if(ms > now) kelo_delay_ms(ms - now);
    }
    uint32_t started_at() const { return started_at_; }

private:
    static int32_t body(void* context) {
        auto* self = static_cast<RunningSupervisor*>(context);
        Supervisor* instance = supervisor_alloc();
        self->started_at_ = kelo_get_tick();  // the poll timer's start
        __atomic_store_n(&self->instance_, instance, __ATOMIC_RELEASE);
        kelo_event_loop_run(instance->event_loop);
        supervisor_free(instance);
        return 0;
    }
    KeloThread* thread_ = nullptr;
    Supervisor* instance_ = nullptr;
    uint32_t started_at_ = 0;
};

/* Ticks of the log lines that contain `text`. */
std::vector<uint32_t> ticks_of(const std::string& log, const std::string& text) {
    std::vector<uint32_t> ticks;
    size_t line = 0;
    while(line < log.size()) {
        size_t end = log.find("\r\n", line);
        if(end == std::string::npos) end = log.size();
        std::string one = log.substr(line, end - line);
        if(one.find(text) != std::string::npos) ticks.push_back((uint32_t)std::stoul(one));
        line = end + 2;
    }
    return ticks;
}

class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override { sim_board::reset_settings(); }
    void TearDown() override { sim_board::reset_settings(); }
};

TEST_F(SupervisorTest, SilentWhileTheKeySignsOrIsAbsent) {
    for(Key key : {Key::None, Key::Signs}) {
        sim_board::reset_settings();
        nvm_fixture::with_nvm([&] {
            store_tls_key(key);
            kelo_log_set_level(KeloLogLevelDebug);
            kelo_test::LogCapture log;
            {
                RunningSupervisor supervisor;
                supervisor.until(25500);
            }
            EXPECT_EQ(log.text(), "") << (key == Key::None ? "no key" : "a key that signs");
            EXPECT_TRUE(supervisor_is_tls_crypto_healthy());
            forget_tls_key();
        });
    }
}

TEST_F(SupervisorTest, AKeyThatCannotSignWarnsOnceASecond) {
    nvm_fixture::with_nvm([] {
        store_tls_key(Key::CannotSign);
        kelo_test::LogCapture log;
        {
            RunningSupervisor supervisor;
            supervisor.until(10500);
            std::vector<uint32_t> warned = ticks_of(log.text(), kWarning);
            ASSERT_EQ(warned.size(), 10u) << log.text();
            for(size_t i = 0; i < warned.size(); i++) {
                EXPECT_EQ(warned[i] - supervisor.started_at(), 1000 * (i + 1)) << i;
            }
        }
        forget_tls_key();
    });
}

/* Every check's log line on standard error, where the death test reads the crash report. */
void log_to_stderr(const uint8_t* data, size_t size, void*) {
    (void)!write(2, data, size);
}

TEST_F(SupervisorTest, EleventhFailingPollEndsTheFirmware) {
    KELO_EXPECT_CRASH(nvm_fixture::with_nvm([] {
                          store_tls_key(Key::CannotSign);
                          kelo_log_add_handler({log_to_stderr, nullptr});
                          RunningSupervisor supervisor;
                          supervisor.until(11500);  // the eleventh poll is the last
                      }),
                      "(Health check failed: TlsCrypto.*){11}\\[CRASH\\]\\[Supervisor\\] Error threshold exceeded");
}

TEST_F(SupervisorTest, FailuresLessThanTenSecondsApartAddUp) {
    /* each failing poll starts the ten seconds again: six, eight quiet seconds, five more */
    KELO_EXPECT_CRASH(nvm_fixture::with_nvm([] {
                          kelo_log_add_handler({log_to_stderr, nullptr});
                          RunningSupervisor supervisor;
                          store_tls_key(Key::CannotSign);
                          supervisor.until(6500);  // polls 1 to 6 fail
                          forget_tls_key();
                          supervisor.until(14500);  // polls 7 to 14 pass
                          store_tls_key(Key::CannotSign);
                          supervisor.until(19500);  // the count passes ten at poll 19
                      }),
                      "(Health check failed: TlsCrypto.*){11}\\[CRASH\\]\\[Supervisor\\] Error threshold exceeded");
}

TEST_F(SupervisorTest, FailuresSeparatedByTenQuietSecondsNeverAddUp) {
    /* six and six: without the reset in between the count would pass ten */
    nvm_fixture::with_nvm([] {
        kelo_log_set_level(KeloLogLevelDebug);
        kelo_test::LogCapture log;
        {
            RunningSupervisor supervisor;
            store_tls_key(Key::CannotSign);
            supervisor.until(6500);  // polls 1 to 6 fail
            forget_tls_key();
            supervisor.until(16500);  // ten passing polls; the count is forgiven at 16 s
            store_tls_key(Key::CannotSign);
            supervisor.until(22500);  // polls 17 to 22 fail
            forget_tls_key();
            supervisor.until(33500);
            std::string text = log.text();
            EXPECT_EQ(ticks_of(text, kWarning).size(), 12u) << text;
            std::vector<uint32_t> resets = ticks_of(text, "[D][Supervisor] \x1b[0mResetting error count");
            ASSERT_EQ(resets.size(), 2u) << text;
            EXPECT_EQ(resets[0] - supervisor.started_at(), 16000u) << "ten seconds after the last failing poll";
            EXPECT_EQ(resets[1] - supervisor.started_at(), 32000u);
        }
    });
}

}  // namespace
