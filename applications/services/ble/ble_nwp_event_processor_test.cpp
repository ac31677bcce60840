// The worker's inbox: events are copied, handled on the loop's thread in order, refused while
// stopped, and types without a handler are not acted on.
#include "kelo_test.h"

#include <cstring>
#include <string>
#include <vector>

#include "ble/ble_nwp_event_processor.h"
#include "kelo/core/thread.h"

namespace {

// One handled event as the handler saw it. The bytes are copied out because the processor frees
// the event's data once the handler returns.
struct Seen {
    int type;
    std::vector<uint8_t> data;
};

// Handlers are plain function pointers and the firmware body captures nothing, so the results
// reach the test through this global.
std::vector<Seen>* g_seen = nullptr;

// A handler is not told which type it was called for, so each type gets its own instantiation with
// the number built in.
template <int Type>
bool record(uint32_t size, const void* data, void* context) {
    (void)context;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    g_seen->push_back({Type, std::vector<uint8_t>(bytes, bytes + size)});
    return Type != BleIncomingNwpEventTypeMtu;  // one handler that reports a failure
}

// Ends kelo_event_loop_run from inside the loop. It needs the processor as its context and relies
// on subscribe having stored the loop there.
bool stop_loop(uint32_t, const void*, void* context) {
    kelo_event_loop_stop(static_cast<BleIncomingNwpEventProcessor*>(context)->event_loop);
    return true;
}

BleIncomingNwpEventHandler g_handlers[BleIncomingNwpEventTypeCount] = {};

TEST(BleNwpEventProcessor, HandlesCopiesInOrderAndRefusesWhileStopped) {
    std::vector<Seen> seen;
    g_seen = &seen;
    g_handlers[BleIncomingNwpEventTypeConnected] = record<BleIncomingNwpEventTypeConnected>;
    g_handlers[BleIncomingNwpEventTypeMtu] = record<BleIncomingNwpEventTypeMtu>;
    g_handlers[BleIncomingNwpEventTypeExit] = stop_loop;
    kelo_test::run_firmware([] {
        kelo_test::LogCapture log;
        BleIncomingNwpEventProcessor* processor = ble_incoming_nwp_event_processor_alloc(nullptr, g_handlers);
        // The processor can't be passed to its own alloc, so the context is filled in afterwards,
        // before any handler can run.
        processor->context = processor;
        uint8_t early[3] = {1, 2, 3};
        // Not subscribed yet, so this is refused and must not show up among the seen events.
        ble_incoming_nwp_event_processor_spawn_event(processor, BleIncomingNwpEventTypeConnected, 3, early);
        EXPECT_NE(log.text().find("Processor stopped, discard event: 3"), std::string::npos) << log.text();

        KeloEventLoop* loop = kelo_event_loop_alloc();
        ble_incoming_nwp_event_processor_subscribe(processor, loop);
        uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        ble_incoming_nwp_event_processor_spawn_event(processor, BleIncomingNwpEventTypeConnected, 8, data);
        std::memset(data, 0, sizeof(data));  // the processor holds its own copy
        ble_incoming_nwp_event_processor_spawn_event(processor, BleIncomingNwpEventTypeMtu, 2, data);
        // not produced by the platform: never acted on
        for(int type : {0, 11, 17, 18, 200}) {
            // Types 0, 18 and 200 fail the range check, while 11 and 17 pass it and find an empty
            // table entry; both ways end in the same warning.
            ble_incoming_nwp_event_processor_spawn_event(processor, static_cast<BleIncomingNwpEventType>(type), 0,
                                                         nullptr);
        }
        // Queued last, so the loop stops only after the others were handled. That makes 1 + 1 + 5
        // + 1 = 8 events, which fit the 20 places although nobody is reading yet.
        ble_incoming_nwp_event_processor_spawn_event(processor, BleIncomingNwpEventTypeExit, 0, nullptr);
        kelo_event_loop_run(loop);

        ASSERT_EQ(g_seen->size(), 2u);
        EXPECT_EQ((*g_seen)[0].type, BleIncomingNwpEventTypeConnected);
        EXPECT_EQ((*g_seen)[0].data, (std::vector<uint8_t>{9, 8, 7, 6, 5, 4, 3, 2}));
        EXPECT_EQ((*g_seen)[1].type, BleIncomingNwpEventTypeMtu);
        EXPECT_NE(log.text().find("Failed event: 12, sz: 2"), std::string::npos) << log.text();
        for(int type : {0, 11, 17, 18, 200}) {
            EXPECT_NE(log.text().find("Event " + std::to_string(type) + " has no handler"), std::string::npos) << type;
        }

        // queued but not yet handled when the worker stops: dropped, and their memory freed
        ble_incoming_nwp_event_processor_spawn_event(processor, BleIncomingNwpEventTypeConnected, 8, data);
        // Stopping the loop did not clear `run`, so the event above was accepted; it is this call
        // that drops it, and the count of seen events stays at 2.
        ble_incoming_nwp_event_processor_unsubscribe(processor, loop);
        log.clear();
        ble_incoming_nwp_event_processor_spawn_event(processor, BleIncomingNwpEventTypeMtu, 2, data);
        EXPECT_NE(log.text().find("Processor stopped, discard event: 12"), std::string::npos);
        EXPECT_EQ(g_seen->size(), 2u);
        kelo_event_loop_free(loop);
        ble_incoming_nwp_event_processor_free(processor);
    });
    // `seen` is about to go out of scope, so the global must not keep pointing at it.
    g_seen = nullptr;
}

// The loop runs from 0 to 20 inclusive, which is 21 events for 20 places: the last put waits out
// its 100 ms and trips the check.
TEST(BleNwpEventProcessorDeathTest, AQueueThatStaysFullIsFatal) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
        BleIncomingNwpEventProcessor* processor = ble_incoming_nwp_event_processor_alloc(nullptr, g_handlers);
        KeloEventLoop* loop = kelo_event_loop_alloc();
        ble_incoming_nwp_event_processor_subscribe(processor, loop);
        // nobody runs the loop
        for(uint32_t i = 0; i <= BLE_NWP_EVENT_QUEUE_SIZE; i++) {
            ble_incoming_nwp_event_processor_spawn_event(processor, BleIncomingNwpEventTypeMtu, 0, nullptr);
        }
    }),
                      "\\[CRASH\\]\\[Test\\] BLE event queue full");
}

}  // namespace
