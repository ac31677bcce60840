/* Stream buffers: when a blocked reader is released (trigger level, time-out, writes from an
 * interrupt) and how long a writer waits for room. */
#include "test/kernel_test_support.h"

using namespace ktest;

namespace {

constexpr uint32_t kIrq = 6;

struct TriggerCase {
    const char* name;
    size_t trigger;        /* at creation */
    size_t set_trigger;    /* 0: keep; else xStreamBufferSetTriggerLevel before the writes */
    bool from_isr;         /* the writes come from an interrupt handler */
    TickType_t timeout;    /* of the reader */
    const char* trace;     /* the reader's release: bytes@tick, and the woken flags of the ISR */
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class StreamTrigger : public KernelTest, public ::testing::WithParamInterface<TriggerCase> {};

StaticStreamBuffer_t sb_block;
uint8_t sb_storage[17];
StreamBufferHandle_t sb;
TriggerCase tc;

void isr_write() {
    static const uint8_t two[2] = {1, 2};
    BaseType_t woken = pdFALSE;
    xStreamBufferSendFromISR(sb, two, sizeof two, &woken);
    trace(woken ? "isr-woke" : "isr");
    portYIELD_FROM_ISR(woken);
}

void raise(void*) { sim_irq_set_pending(kIrq); }

}  // namespace

/* Two bytes arrive at ticks 1, 2 and 3; the reader waits from tick 0. */
TEST_P(StreamTrigger, ReaderIsReleasedAtTheTriggerLevelOrItsTimeout) {
    tc = GetParam();
    boot([] {
        sb = xStreamBufferCreateStatic(16, tc.trigger, sb_storage, &sb_block);
        if (tc.set_trigger) xStreamBufferSetTriggerLevel(sb, tc.set_trigger);
        sim_irq_set_handler(kIrq, isr_write);
        sim_irq_set_priority(kIrq, 40);
        sim_irq_enable(kIrq);
        spawn("reader", 6, [] {
            uint8_t buf[16];
            size_t n = xStreamBufferReceive(sb, buf, sizeof buf, tc.timeout);
            trace(std::to_string(n) + "@" + std::to_string(xTaskGetTickCount()));
        });
        if (tc.from_isr) {
            for (int i = 1; i <= 3; i++) sim_event_at(i * SIM_CYCLES_PER_TICK + 10, raise, nullptr);
        } else {
            spawn("writer", 5, [] {
                static const uint8_t two[2] = {1, 2};
                for (int i = 0; i < 3; i++) {
                    vTaskDelay(1);
                    xStreamBufferSend(sb, two, sizeof two, 0);
                }
            });
        }
    });
    run_ms(20);
    EXPECT_EQ(trace_str(), tc.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, StreamTrigger,
    ::testing::Values(TriggerCase{"level_1", 1, 0, false, portMAX_DELAY, "2@1"},
                      TriggerCase{"level_0_counts_as_1", 0, 0, false, portMAX_DELAY, "2@1"},
                      TriggerCase{"level_4", 4, 0, false, portMAX_DELAY, "4@2"},
                      TriggerCase{"level_5_needs_three_writes", 5, 0, false, portMAX_DELAY, "6@3"},
                      TriggerCase{"level_raised_later", 1, 4, false, portMAX_DELAY, "4@2"},
                      TriggerCase{"timeout_takes_what_is_there", 8, 0, false, 2, "2@2"},
                      TriggerCase{"from_isr_level_4", 4, 0, true, portMAX_DELAY, "isr isr-woke 4@2 isr"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, StreamWriterWaitsForRoomForItsWholeMessage) {
    static StaticStreamBuffer_t b;
    static uint8_t storage[9];
    static StreamBufferHandle_t s;
    boot([] {
        s = xStreamBufferCreateStatic(8, 1, storage, &b);
        static const uint8_t six[6] = {}, four[4] = {};
        xStreamBufferSend(s, six, sizeof six, 0);
        spawn("writer", 6, [] {
            size_t n = xStreamBufferSend(s, four, sizeof four, portMAX_DELAY);
            trace("wrote" + std::to_string(n) + "@" + std::to_string(xTaskGetTickCount()));
        });
        spawn("reader", 5, [] {
            uint8_t one;
            for (int i = 0; i < 2; i++) {
                vTaskDelay(2);
                xStreamBufferReceive(s, &one, 1, 0);
                trace("read@" + std::to_string(xTaskGetTickCount()));
            }
        });
    });
    run_ms(10);
    /* Room for 3 bytes after the first read is not enough; the second makes room for 4. */
    EXPECT_EQ(trace_str(), "read@2 wrote4@4 read@4");
}

/* A message longer than the buffer cannot ever fit whole: the writer waits only until the
 * buffer is empty, then writes what fits. */
TEST_F(KernelTest, StreamWriterOfAMessageLongerThanTheBufferWaitsOnlyForAnEmptyBuffer) {
    static StaticStreamBuffer_t b;
    static uint8_t storage[9];
    static StreamBufferHandle_t s;
    boot([] {
        s = xStreamBufferCreateStatic(8, 1, storage, &b);
        static const uint8_t two[2] = {};
        xStreamBufferSend(s, two, sizeof two, 0);
        spawn("writer", 6, [] {
            static const uint8_t twelve[12] = {};
            size_t n = xStreamBufferSend(s, twelve, sizeof twelve, 50);
            trace("wrote" + std::to_string(n) + "@" + std::to_string(xTaskGetTickCount()));
        });
        spawn("reader", 5, [] {
            uint8_t buf[2];
            vTaskDelay(3);
            xStreamBufferReceive(s, buf, sizeof buf, 0);
        });
    });
    run_ms(60);
    EXPECT_EQ(trace_str(), "wrote8@3");
}
