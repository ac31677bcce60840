/* The serial driver on the board's UART and DMA models: rates, polled transfer with its
 * timeouts, DMA blocks with their pacing and flow control, receive line events, the serial
 * control's ownership of the log port. */
#include "board_fixture.h"

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_dma.h"
#include "kelo_hal/kelo_hal_serial.h"
#include "kelo_hal/kelo_hal_serial_control.h"

using namespace board_test;

namespace {

// The upper end of the supported range: at 180 MHz and 16 clocks per bit it needs a divisor of
// exactly 1.
constexpr uint32_t kHostLinkBaud = 11250000;
constexpr uint64_t kHostLinkByteCycles = 160; /* 10 bits at 11.25 Mbaud, 180 cycles per µs */

// What the callbacks saw since the last reset. The two times hold the latest completion, in
// simulated cycles, and rx_events keeps the order of the receive calls.
struct Completions {
    int tx = 0;
    int rx = 0;
    uint64_t tx_at = 0;
    uint64_t rx_at = 0;
    std::vector<uint32_t> rx_events;
};
// A global, so that the callbacks need no context and the wait_for conditions no captures. Tests
// that run several blocks clear it before each one.
Completions done;

void on_tx(KeloHalSerialHandle*, KeloHalSerialTxEvent event, void*) {
    EXPECT_EQ(event, KeloHalSerialTxEventComplete);
    done.tx++;
    done.tx_at = sim_cpu_now();
}

// Records the event but does not read the port. With DMA the bytes are already in the buffer; a
// callback for interrupt reception has to fetch them itself, as ReceiverLineEvents does.
void on_rx(KeloHalSerialHandle*, KeloHalSerialRxEvent event, void*) {
    done.rx++;
    done.rx_at = sim_cpu_now();
    done.rx_events.push_back(event);
}

/* The host link port as the link runs it: 11.25 Mbaud, RTS/CTS, DMA callbacks. */
KeloHalSerialHandle usart0 = {KeloHalSerialIdUsart0, false};

// Runs inside the firmware thread, once per boot, as it starts with the hardware bring-up. The
// port is initialised before flow control, DMA and callbacks are set on it, and the old
// completions are cleared before any new one can arrive.
void open_host_link() {
    hal_up();
    done = Completions{};
    kelo_hal_serial_init(&usart0, kHostLinkBaud);
    kelo_hal_serial_set_hw_flow_control(&usart0, KeloHalSerialHwFlowControlRtsCts);
    kelo_hal_serial_dma_init(&usart0);
    kelo_hal_serial_set_tx_callback(&usart0, on_tx, nullptr);
    kelo_hal_serial_set_rx_callback(&usart0, on_rx, nullptr);
}

// The callbacks go first, so that nothing reports into the test while the port is shut down.
void close_host_link() {
    kelo_hal_serial_set_tx_callback(&usart0, nullptr, nullptr);
    kelo_hal_serial_set_rx_callback(&usart0, nullptr, nullptr);
    kelo_hal_serial_deinit(&usart0);
}

class SerialTest : public BoardTest {};

TEST_F(SerialTest, BaudRatesAtTheEdgesOfTheRange) {
    struct Case {
        uint32_t baud;
        bool supported;
    };
    kelo_test::run_firmware([] {
        hal_up();
        // Both ends of the range are included and the rates one step outside are refused. Refused
        // rates skip the rest of the loop, because the port must not be opened with them.
        for(Case c : {Case{9600, true}, Case{11250000, true}, Case{9599, false}, Case{11250001, false}}) {
            EXPECT_EQ(kelo_hal_serial_is_baud_rate_supported(&usart0, c.baud), c.supported) << c.baud;
            if(!c.supported) continue;
            /* The divisor lands exactly on both ends of the range. */
            kelo_hal_serial_init(&usart0, c.baud);
            EXPECT_EQ(sim_board::uart_baud(sim_board::Uart::Usart0), c.baud);
            // Needed on each pass: a second init of an open port stops the system.
            kelo_hal_serial_deinit(&usart0);
        }
        // The divisor is counted in 64ths: 180,000,000 / (16 x 11,250,000) = 1, hence 64.
        EXPECT_EQ(kelo_hal_serial_divisor_64(180000000, kHostLinkBaud), 64u); /* divisor 1, no fraction */
    });
}

// 1 and 1024 are the two ends of the permitted block size; SerialDmaSizeDeathTest covers 0 and
// 1025.
TEST_F(SerialTest, DmaBlocksOfOneAndOfMaximumSizeArriveWhole) {
    FakeHost host;
    sim_board::attach_host_link(&host);
    kelo_test::run_firmware([&] {
        open_host_link();
        for(size_t size : {size_t{1}, size_t{1024}}) {
            done = Completions{};
            host.received.clear();
            std::vector<uint8_t> sent = pattern(size, (uint8_t)size);
            // The host sends the same bytes it is to receive, so one vector serves to check both
            // directions, which run at the same time.
            host.to_send.assign(sent.begin(), sent.end());
            // One byte longer than the block and filled with 0xEE, so that a write past the end
            // shows up in the last element.
            std::vector<uint8_t> buffer(size + 1, 0xEE);
            kelo_hal_serial_dma_rx_start(&usart0, buffer.data(), size);
            kelo_hal_serial_dma_tx(&usart0, sent.data(), size);
            /* The descriptors: count - 1, byte elements, end pointers on the last element. */
            const KeloHalDmaDescriptor* tx = kelo_hal_dma_get_descriptor(KeloHalDmaChannelDstUsart0);
            const KeloHalDmaDescriptor* rx = kelo_hal_dma_get_descriptor(KeloHalDmaChannelSrcUsart0);
            // The count is stored less one: 0 for the single byte, 1023 for the full block.
            EXPECT_EQ((tx->config & SOC_UDMA_CTRL_N_MINUS_1_MASK) >> SOC_UDMA_CTRL_N_MINUS_1_SHIFT, size - 1);
            // The end pointer names the last byte itself, not the one after it. The descriptor
            // field has 32 bits, so the host's pointer is cut down the same way before comparing.
            EXPECT_EQ(tx->src_end_addr, (uint32_t)(uintptr_t)(sent.data() + size - 1));
            // On the peripheral side the end address is the data register itself, with nothing
            // added for the size, since the port's address does not advance with the block.
            EXPECT_EQ(tx->dst_end_addr, SOC_USART0_BASE + SOC_UART_THR);
            EXPECT_EQ(rx->src_end_addr, SOC_USART0_BASE + SOC_UART_RBR);
            EXPECT_EQ(rx->dst_end_addr, (uint32_t)(uintptr_t)(buffer.data() + size - 1));
            // A failed ASSERT returns from the firmware lambda alone, so the host is still
            // detached after run_firmware.
            ASSERT_TRUE(wait_for([] { return done.tx == 1 && done.rx == 1; })) << size;
            // Time enough for a second, wrong completion to show up before the counts are checked
            // again.
            kelo_delay_ms(5);
            EXPECT_EQ(done.tx, 1) << "one completion per block";
            EXPECT_EQ(done.rx, 1);
            EXPECT_EQ(done.rx_events, std::vector<uint32_t>{KeloHalSerialRxEventData});
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + size), sent);
            EXPECT_EQ(buffer[size], 0xEE) << "nothing written past the block";
            EXPECT_EQ(host.received, sent);
        }
        close_host_link();
    });
    // The board holds a pointer to the host, which lives on this stack frame; it has to be
    // detached before the function returns.
    sim_board::attach_host_link(nullptr);
}

TEST_F(SerialTest, DmaFrameTakesItsTimeOnTheLine) {
    FakeHost host;
    sim_board::attach_host_link(&host);
    std::vector<uint8_t> frame = pattern(1024);
    host.to_send.assign(frame.begin(), frame.end());
    kelo_test::run_firmware([&] {
        open_host_link();
        std::vector<uint8_t> buffer(1024);
        // Taken right before both transfers start, with the buffer already allocated, so that the
        // measured span is the time on the line.
        uint64_t start = sim_cpu_now();
        kelo_hal_serial_dma_tx(&usart0, frame.data(), frame.size());
        kelo_hal_serial_dma_rx_start(&usart0, buffer.data(), buffer.size());
        ASSERT_TRUE(wait_for([] { return done.tx == 1 && done.rx == 1; }));
        /* 1024 bytes of 10 bits at 11.25 Mbaud: 163840 cycles, about 0.91 ms. */
        uint64_t frame_cycles = 1024 * kHostLinkByteCycles;
        // Uses the time noted in the callback, not the time at which wait_for returned: that one
        // moves in steps of 1 ms, longer than the whole frame. Both directions get the same bound
        // because they share the line at once; one after the other, the second would end near
        // 327,680 cycles.
        EXPECT_NEAR((double)(done.tx_at - start), (double)frame_cycles, 2.0 * SIM_QUANTUM_CYCLES);
        EXPECT_NEAR((double)(done.rx_at - start), (double)frame_cycles, 2.0 * SIM_QUANTUM_CYCLES);
        EXPECT_EQ(buffer, frame);
        close_host_link();
    });
    sim_board::attach_host_link(nullptr);
}

TEST_F(SerialTest, HostThatStopsReadingStallsTheTransmitterWithoutLoss) {
    FakeHost host;
    // An absolute time on the simulated clock, not a delay from the moment the port opens. The
    // bring-up and the 10 ms wait below must together stay under 20 ms, or the host would start
    // reading before the stall is checked.
    host.ready_from = 20 * SIM_CYCLES_PER_TICK; /* the host's RTS comes up at 20 ms */
    sim_board::attach_host_link(&host);
    std::vector<uint8_t> frame = pattern(1024, 3);
    kelo_test::run_firmware([&] {
        open_host_link();
        EXPECT_FALSE(kelo_hal_serial_get_pin_state(&usart0, KeloHalSerialPinCts)) << "a present host holds CTS low";
        kelo_hal_serial_dma_tx(&usart0, frame.data(), frame.size());
        // An open line would need less than 1 ms for the frame, so no completion after 10 ms means
        // that the transmitter is really held.
        kelo_delay_ms(10);
        EXPECT_EQ(done.tx, 0);
        EXPECT_TRUE(host.received.empty());
        /* A host that can take bytes again says so; the block then goes out whole. */
        while(sim_cpu_now() < host.ready_from) kelo_delay_ms(1);
        sim_board::host_link_notify();
        ASSERT_TRUE(wait_for([] { return done.tx == 1; }));
        // The whole frame, in order: the stall may delay bytes but must not drop or repeat one.
        EXPECT_EQ(host.received, frame);
        close_host_link();
    });
    sim_board::attach_host_link(nullptr);
}

TEST_F(SerialTest, HostBytesWaitWhileTheDeviceCannotTakeThem) {
    FakeHost host;
    std::vector<uint8_t> bytes = pattern(300, 9);
    host.to_send.assign(bytes.begin(), bytes.end());
    sim_board::attach_host_link(&host);
    kelo_test::run_firmware([&] {
        open_host_link();
        /* No receive transfer armed: the FIFO fills, the rest stays with the host. */
        kelo_delay_ms(5);
        // With its FIFO full the device signals that it is not ready, which is what keeps the
        // remaining bytes in the host's queue.
        EXPECT_FALSE(sim_board::host_link_device_ready());
        EXPECT_EQ(host.to_send.size(), bytes.size() - SOC_UART_FIFO_DEPTH);
        std::vector<uint8_t> buffer(bytes.size());
        // Takes the first 100 of the 300 bytes, beginning with those that waited in the FIFO. That
        // makes room again, and the host goes on sending.
        kelo_hal_serial_dma_rx_start(&usart0, buffer.data(), 100);
        ASSERT_TRUE(wait_for([] { return done.rx == 1; }));
        // Armed once the first block is complete. Bytes that come in between the two have to wait
        // as before, so the joined buffer shows that the gap loses none. The completions are not
        // reset, hence the count of 2.
        kelo_hal_serial_dma_rx_start(&usart0, buffer.data() + 100, 200);
        ASSERT_TRUE(wait_for([] { return done.rx == 2; }));
        EXPECT_EQ(buffer, bytes);
        close_host_link();
    });
    sim_board::attach_host_link(nullptr);
}

TEST_F(SerialTest, PolledTransmitTimeouts) {
    FakeHost host;
    // Keeps the host from reading during the bring-up, whose length in simulated time the test
    // does not fix; the real moment is set once the port is open.
    host.ready_from = UINT64_MAX;
    sim_board::attach_host_link(&host);
    kelo_test::run_firmware([&] {
        open_host_link();
        /* the host reads again 5 ms after the port is open (the bring-up's log takes its time) */
        host.ready_from = sim_cpu_now() + 5 * SIM_CYCLES_PER_TICK;
        // Has to be longer than the FIFO is deep, otherwise the send on the stalled line would fit
        // and not come back short.
        std::vector<uint8_t> bytes = pattern(40);
        /* Nothing at all with a zero timeout, even with room in the FIFO. */
        EXPECT_EQ(kelo_hal_serial_tx(&usart0, bytes.data(), bytes.size(), 0), 0u);
        // The call above put nothing into the port, so the transmitter is already empty and the
        // wait succeeds although the host is not reading.
        EXPECT_TRUE(kelo_hal_serial_tx_wait_complete(&usart0, 1));
        /* A stalled line: a finite timeout gives a short count (the FIFO's worth). */
        EXPECT_EQ(kelo_hal_serial_tx(&usart0, bytes.data(), bytes.size(), 1), SOC_UART_FIFO_DEPTH);
        // The FIFO still holds the short send. The two 1 ms timeouts together use about 2 of the 5
        // ms, so the host is still closed here.
        EXPECT_FALSE(kelo_hal_serial_tx_wait_complete(&usart0, 1));
        /* Waiting forever writes everything once the host reads again. */
        EXPECT_EQ(kelo_hal_serial_tx(&usart0, bytes.data(), bytes.size(), KeloWaitForever), bytes.size());
        // The FIFO was full when the endless send began, so it cannot have finished before the
        // host started to read.
        EXPECT_GE(sim_cpu_now(), host.ready_from);
        EXPECT_TRUE(kelo_hal_serial_tx_wait_complete(&usart0, 10));
        EXPECT_TRUE(kelo_hal_serial_tx_wait_complete(&usart0, KeloWaitForever));
        // A short count means bytes accepted, not bytes withdrawn: they stay in the FIFO and go
        // out later. The next call began again at the first byte, so the host sees the start of
        // the data twice.
        std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + SOC_UART_FIFO_DEPTH);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        EXPECT_EQ(host.received, expected);
        close_host_link();
    });
    sim_board::attach_host_link(nullptr);
}

TEST_F(SerialTest, PolledReceive) {
    FakeHost host;
    host.to_send = {0x12, 0x34};
    sim_board::attach_host_link(&host);
    kelo_test::run_firmware([&] {
        open_host_link();
        ASSERT_TRUE(wait_for([] { return kelo_hal_serial_rx_available(&usart0); }));
        EXPECT_EQ(kelo_hal_serial_rx(&usart0), 0x12);
        // The second byte may still be on the line when the first one has been read, so
        // availability is awaited again before each read.
        ASSERT_TRUE(wait_for([] { return kelo_hal_serial_rx_available(&usart0); }));
        EXPECT_EQ(kelo_hal_serial_rx(&usart0), 0x34);
        EXPECT_FALSE(kelo_hal_serial_rx_available(&usart0));
        close_host_link();
    });
    sim_board::attach_host_link(nullptr);
}

// The flag picks the direction, true for transmit; the second value is the block size.
class SerialDmaSizeDeathTest : public ::testing::TestWithParam<std::pair<bool, size_t>> {};

TEST_P(SerialDmaSizeDeathTest, SizeOutsideOneTo1024StopsTheSystem) {
    bool transmit = GetParam().first;
    size_t size = GetParam().second;
    KELO_EXPECT_CRASH(kelo_test::run_firmware([&] {
                          open_host_link();
                          // Larger than the 1025 bytes of the longest case, so the size check is
                          // what stops the system and not a buffer that is too small.
                          static uint8_t buffer[1100];
                          if(transmit) kelo_hal_serial_dma_tx(&usart0, buffer, size);
                          else kelo_hal_serial_dma_rx_start(&usart0, buffer, size);
                      }),
                      CRASH_REPORT("DMA block must be 1 to 1024 bytes"));
}

// No name generator is given, so GoogleTest numbers the cases 0 to 3 in this order.
INSTANTIATE_TEST_SUITE_P(Sizes, SerialDmaSizeDeathTest,
                         ::testing::Values(std::pair<bool, size_t>{true, 0}, std::pair<bool, size_t>{true, 1025},
                                           std::pair<bool, size_t>{false, 0}, std::pair<bool, size_t>{false, 1025}));

TEST(SerialDeathTest, LogPortHasNoDma) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          hal_up();
                          // A valid port that initialises normally; it is the start of a DMA block
                          // that must be refused.
                          static KeloHalSerialHandle log = {KeloHalSerialIdUlpuart, false};
                          static uint8_t byte;
                          kelo_hal_serial_init(&log, 230400);
                          kelo_hal_serial_dma_tx(&log, &byte, 1);
                      }),
                      CRASH_REPORT("The port has no DMA channel"));
}

// The timeout is measured on the 32-bit cycle counter, which holds 4,294,967,295. At 180,000
// cycles per millisecond, 23,860 ms is 4,294,800,000 and fits, while 23,861 ms is 4,294,980,000
// and does not; the misuse case below uses that next value.
TEST_F(SerialTest, LongestFiniteTimeoutIsAccepted) {
    kelo_test::run_firmware([] {
        hal_up();
        static KeloHalSerialHandle uart1 = {KeloHalSerialIdUart1, false};
        static const uint8_t byte = 0x42;
        kelo_hal_serial_init(&uart1, 115200);
        /* The cycle counter's range at 180 MHz: 23,860 ms. */
        EXPECT_EQ(kelo_hal_serial_tx(&uart1, &byte, 1, 23860), 1u);
        EXPECT_TRUE(kelo_hal_serial_tx_wait_complete(&uart1, 23860));
        kelo_hal_serial_deinit(&uart1);
    });
}

/* Misuse of the port driver and the serial control stops the system with its report. */
struct MisuseCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; the ports they use are
    // globals or come from the serial control.
    void (*body)();
    const char* report;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct. It must stay in the same namespace as MisuseCase to be found.
void PrintTo(const MisuseCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialMisuseDeathTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(SerialMisuseDeathTest, StopsTheSystem) {
    MisuseCase c = GetParam();
    // Any thread name made of letters is accepted before the report, where CRASH_REPORT would
    // insist on "[Test]".
    KELO_EXPECT_CRASH(kelo_test::run_firmware([c] {
                          hal_up();
                          c.body();
                      }),
                      std::string("\\[CRASH\\]\\[[A-Za-z]+\\] ") + c.report);
}

// Its id is the enumeration's end marker and names no port, which the driver has to notice before
// it uses the id.
KeloHalSerialHandle no_port = {KeloHalSerialIdMax, false};
KeloHalSerialHandle uart1_port = {KeloHalSerialIdUart1, false};

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialMisuseDeathTest,
    ::testing::Values(
        MisuseCase{"InitOfNoPort", [] { kelo_hal_serial_init(&no_port, 115200); }, "Invalid serial id"},
        MisuseCase{"DeinitOfNoPort", [] { kelo_hal_serial_deinit(&no_port); }, "Invalid serial id"},
        MisuseCase{"InitTwice",
                   [] {
                       kelo_hal_serial_init(&uart1_port, 115200);
                       // No deinit in between, so the port is still open.
                       kelo_hal_serial_init(&uart1_port, 115200);
                   },
                   "Serial port already initialised"},
        MisuseCase{"UnknownFlowControl",
                   [] {
                       kelo_hal_serial_init(&uart1_port, 115200);
                       // The cast gets a value through the compiler that is none of the supported
                       // modes, so the check has to happen at run time.
                       kelo_hal_serial_set_hw_flow_control(&uart1_port, (KeloHalSerialHwFlowControl)2);
                   },
                   "Invalid flow control"},
        MisuseCase{"TimeoutBeyondTheCycleCounter",
                   [] {
                       static const uint8_t byte = 0;
                       kelo_hal_serial_init(&uart1_port, 115200);
                       kelo_hal_serial_tx(&uart1_port, &byte, 1, 23861);
                   },
                   "Serial timeout too long for the cycle counter"},
        MisuseCase{"WaitBeyondTheCycleCounter",
                   [] {
                       kelo_hal_serial_init(&uart1_port, 115200);
                       // 30,000 ms would be 5,400,000,000 cycles. The wait has the same limit as
                       // the send, although no byte is outstanding here.
                       kelo_hal_serial_tx_wait_complete(&uart1_port, 30000);
                   },
                   "Serial timeout too long for the cycle counter"},
        MisuseCase{"LogRateAboveFourMbaud", [] { kelo_hal_serial_control_set_logging_config(KeloHalSerialIdUlpuart, 4000001); },
                   "Log baud rate must be 9600 to 4000000"},
        MisuseCase{"LogRateBelow9600", [] { kelo_hal_serial_control_set_logging_config(KeloHalSerialIdUlpuart, 9599); },
                   "Log baud rate must be 9600 to 4000000"},
        MisuseCase{"ControlTwice",
                   [] {
                       kelo_hal_serial_control_init();
                       kelo_hal_serial_control_init();
                   },
                   "Serial control already initialised"},
        MisuseCase{"ReleaseOfAFreePort",
                   [] {
                       kelo_hal_serial_control_init();
                       // The first release is a proper one, after acquire and init. It ends the
                       // ownership, so the second release of the same handle finds a port that
                       // nobody holds.
                       KeloHalSerialHandle* handle = kelo_hal_serial_control_acquire(KeloHalSerialIdUart1);
                       kelo_hal_serial_init(handle, 115200);
                       kelo_hal_serial_control_release(handle);
                       kelo_hal_serial_control_release(handle);
                   },
                   "Serial port released but not acquired"}),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return info.param.name; });

TEST_F(SerialTest, ReceiverLineEvents) {
    struct Case {
        uint32_t lsr;
        // The flags expected in the callback, combined when several errors come with one byte.
        // Zero still means that the callback runs, just without a flag.
        uint32_t event;
    };
    const Case cases[] = {
        {SOC_UART_LSR_PE, 0}, /* parity is not reported: the event carries no bit */
        {SOC_UART_LSR_FE, KeloHalSerialRxEventFrameError},
        {SOC_UART_LSR_OE, KeloHalSerialRxEventOverrunError},
        {SOC_UART_LSR_BI, KeloHalSerialRxEventBreak},
        {SOC_UART_LSR_OE | SOC_UART_LSR_FE | SOC_UART_LSR_BI,
         KeloHalSerialRxEventOverrunError | KeloHalSerialRxEventFrameError | KeloHalSerialRxEventBreak},
    };
    kelo_test::run_firmware([&] {
        hal_up();
        static KeloHalSerialHandle uart1 = {KeloHalSerialIdUart1, false};
        // Static because the receive callback is a lambda without captures and could not reach a
        // local variable.
        static std::vector<uint8_t> bytes;
        kelo_hal_serial_init(&uart1, 115200);
        kelo_hal_serial_set_rx_callback(
            &uart1,
            [](KeloHalSerialHandle* handle, KeloHalSerialRxEvent event, void* context) {
                // The event is recorded first, then the FIFO is emptied in the same call. As the
                // byte is gone by then, no separate data event follows and the list holds exactly
                // one entry.
                on_rx(handle, event, context);
                while(kelo_hal_serial_rx_available(handle)) bytes.push_back(kelo_hal_serial_rx(handle));
            },
            nullptr);
        // Started after the callback is in place, and stopped below before it is taken away, so a
        // receive interrupt finds it set.
        kelo_hal_serial_rx_interrupt_start(&uart1);
        for(const Case& c : cases) {
            done = Completions{};
            bytes.clear();
            // Puts one byte into the receiver together with the line status of this case, with no
            // host or real line error needed.
            sim_board::uart_inject_rx(sim_board::Uart::Uart1, {0x5A}, c.lsr);
            ASSERT_TRUE(wait_for([] { return !bytes.empty(); }));
            /* The line event comes first; the callback takes the byte with it. */
            EXPECT_EQ(done.rx_events, std::vector<uint32_t>{c.event}) << c.lsr;
            EXPECT_EQ(bytes, std::vector<uint8_t>{0x5A});
        }
        kelo_hal_serial_rx_interrupt_stop(&uart1);
        kelo_hal_serial_set_rx_callback(&uart1, nullptr, nullptr);
        kelo_hal_serial_deinit(&uart1);
    });
}

TEST_F(SerialTest, OwnerOfTheLogPortSilencesTheLogUntilRelease) {
    // Exists before the boot and is read after it, so it covers the whole run.
    sim_board::LogCapture log;
    kelo_test::BootOptions options;
    options.check_heap = false; /* the control and its thread live for ever */
    kelo_test::run_firmware(
        [] {
            hal_up();
            kelo_hal_serial_control_init();
            KELO_LOG_I("Probe", "before");
            KeloHalSerialHandle* owner = kelo_hal_serial_control_acquire(KeloHalSerialIdUlpuart);
            ASSERT_NE(owner, nullptr);
            // A port in use gives a null handle at once; the caller is not made to wait for the
            // owner.
            EXPECT_EQ(kelo_hal_serial_control_acquire(KeloHalSerialIdUlpuart), nullptr) << "a port has one owner";
            EXPECT_TRUE(kelo_hal_serial_control_is_busy(KeloHalSerialIdUlpuart));
            /* The owner runs the port its own way, then gives it back. */
            kelo_hal_serial_init(owner, 115200);
            // Dropped, not kept for later: the text is searched after the release and the line
            // must still be absent.
            KELO_LOG_I("Probe", "while owned");
            EXPECT_EQ(sim_board::uart_baud(sim_board::Uart::UlpUart), 115200u);
            kelo_hal_serial_control_release(owner);
            KELO_LOG_I("Probe", "after");
            // The release has undone the owner's 115200 and put the log's own rate back without
            // any call from the test.
            EXPECT_EQ(sim_board::uart_baud(sim_board::Uart::UlpUart), 230400u);
            // Lets the last line leave the port before the firmware ends; otherwise the capture
            // could lack it.
            kelo_delay_ms(50);
        },
        options);
    std::string text = log.text();
    EXPECT_NE(text.find("before\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("while owned"), std::string::npos) << text;
    EXPECT_NE(text.find("after\r\n"), std::string::npos) << text;
}

TEST_F(SerialTest, LogBeforeTheSerialControlGoesStraightToTheLogUart) {
    sim_board::LogCapture log;
    kelo_test::BootOptions options;
    options.check_heap = false; /* the control and its thread live for ever */
    kelo_test::run_firmware(
        [] {
            hal_up(); /* its early stage logs before any handler exists */
            KELO_LOG_I("Probe", "early");
            EXPECT_EQ(sim_board::uart_baud(sim_board::Uart::UlpUart), 230400u) << "the log UART's own rate";
            kelo_hal_serial_control_init();
            // The first line logged with the control in place; it must follow the early ones on
            // the same UART, with no line lost or out of order at the change.
            KELO_LOG_I("Probe", "routed");
            kelo_delay_ms(50);
        },
        options);
    std::string text = log.text();
    // Positions in the captured text, compared below to prove the order: bring-up, then the line
    // before the control, then the one after it.
    size_t hal = text.find("[I][KeloHalOs] \x1b[0mInit OK\r\n");
    size_t early = text.find("[I][Probe] \x1b[0mearly\r\n");
    size_t routed = text.find("[I][Probe] \x1b[0mrouted\r\n");
    ASSERT_NE(hal, std::string::npos) << text;
    ASSERT_NE(early, std::string::npos) << text;
    ASSERT_NE(routed, std::string::npos) << text;
    EXPECT_LT(hal, early);
    EXPECT_LT(early, routed);
    // The search starts behind the first hit, since sizeof counts the prefix, the word and the
    // closing null character. A second "early" would mean that the line was also sent through the
    // control.
    EXPECT_EQ(text.find("early", early + sizeof("[I][Probe] \x1b[0mearly")), std::string::npos) << "each line once\n"
                                                                                          << text;
}

}  // namespace
