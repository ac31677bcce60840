/*
 * Plays the host link in memory behind the real link functions. Frames from the test go through a
 * queue to a receive thread, which calls the channel's callback; frames from the device are copied
 * into a list that the test takes away. All state sits in one global Link, so install must run
 * before any other call and uninstall after the last user has finished.
 */
#include "fake_intercom.h"

#include <cstring>

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/record.h"
#include "kelo/core/state.h"
#include "kelo/core/thread.h"

struct Intercom {
    KeloState* state;
};

struct IntercomChannel {
    IntercomChannelId id;
    IntercomRxCallback callback;
    void* context;
};

namespace fake_intercom {
namespace {

// Larger than the 64 bytes of the longest valid message, so tests can also send frames that are
// too long.
constexpr size_t kMessageMax = 70;

struct RxItem {
    bool stop;
    uint8_t size;
    uint8_t data[kMessageMax];
};

struct Link {
    Intercom intercom;
    IntercomChannel channel;
    bool channel_open = false;
    KeloMessageQueue* rx_queue = nullptr;
    KeloThread* rx_thread = nullptr;
    // The sending side raises queued and the receive thread raises delivered; equal counts mean
    // that nothing is waiting or still being handled.
    volatile uint32_t queued = 0;
    volatile uint32_t delivered = 0;
    bool accepting = true;
    std::vector<std::string> on_open;
    std::vector<std::string> sent;
};

Link* link = nullptr;

void deliver(const uint8_t* data, size_t size) {
    // A frame that comes before the channel is open is dropped, yet rx_thread still counts it, so
    // wait_delivered does not hang.
    if(link->channel_open && link->channel.callback) link->channel.callback(data, size, link->channel.context);
}

int32_t rx_thread(void*) {
    for(;;) {
        RxItem item;
        kelo_check(kelo_message_queue_get(link->rx_queue, &item, KeloWaitForever) == KeloStatusOk);
        if(item.stop) return 0;
        deliver(item.data, item.size);
        // Raised after the callback returns, so wait_delivered also waits for the callback's work.
        link->delivered = link->delivered + 1;
    }
}

}  // namespace

void install() {
    link = new Link();
    link->intercom.state = kelo_state_alloc(sizeof(IntercomStatus));
    set_status(IntercomStatusOk);
    link->rx_queue = kelo_message_queue_alloc(16, sizeof(RxItem));
    link->rx_thread = kelo_thread_alloc_ex("IntercomRxSrv", 2048, rx_thread, nullptr);
    kelo_thread_start(link->rx_thread);
    // Published last, when state, queue and thread are ready for whoever opens the record.
    kelo_record_create(RECORD_INTERCOM, &link->intercom);
}

void uninstall() {
    RxItem stop = {};
    // The stop item takes its place in the same queue, so frames sent earlier are still delivered
    // before the thread ends.
    stop.stop = true;
    kelo_check(kelo_message_queue_put(link->rx_queue, &stop, KeloWaitForever) == KeloStatusOk);
    kelo_thread_join(link->rx_thread);
    kelo_thread_free(link->rx_thread);
    kelo_message_queue_free(link->rx_queue);
    kelo_state_free(link->intercom.state);
    delete link;
    link = nullptr;
}

void deliver_on_open(const std::string& message) {
    link->on_open.push_back(message);
}

void host_send(const std::string& message) {
    kelo_check(message.size() <= kMessageMax);
    RxItem item = {};
    item.size = static_cast<uint8_t>(message.size());
    memcpy(item.data, message.data(), message.size());
    // Counted before the put: the receive thread may handle the item at once, and delivered must
    // not get ahead of queued.
    link->queued = link->queued + 1;
    kelo_check(kelo_message_queue_put(link->rx_queue, &item, KeloWaitForever) == KeloStatusOk);
}

void wait_delivered() {
    while(link->delivered != link->queued) kelo_delay_tick(1);
}

std::vector<std::string> take_sent() {
    std::vector<std::string> sent;
    sent.swap(link->sent);
    return sent;
}

void set_accepting(bool accepting) {
    link->accepting = accepting;
}

void set_status(IntercomStatus status) {
    auto* value = static_cast<IntercomStatus*>(kelo_state_acquire(link->intercom.state));
    *value = status;
    kelo_state_release(link->intercom.state);
}

}  // namespace fake_intercom

using fake_intercom::link;

extern "C" IntercomChannel* intercom_channel_open(
    Intercom* instance, IntercomChannelId channel_id, IntercomRxCallback callback, void* context) {
    kelo_check(instance == &link->intercom);
    kelo_check(channel_id == IntercomChannelIdCli);
    link->channel = {channel_id, callback, context};
    // Set before the replay, since deliver drops frames for a closed channel. The replay runs in
    // the opening thread and leaves both counters alone.
    link->channel_open = true;
    for(const std::string& message : link->on_open) {
        fake_intercom::deliver(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    }
    // Cleared so that a second open does not replay the same messages.
    link->on_open.clear();
    return &link->channel;
}

extern "C" size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout) {
    kelo_check(channel == &link->channel);
    kelo_check(data && data_size > 0);
    if(!link->accepting) {
        // An endless timeout is cut to 60000 ms, so the caller gets its 0 even then.
        kelo_delay_ms(timeout == KeloWaitForever ? 60000 : timeout);
        return 0;
    }
    link->sent.emplace_back(static_cast<const char*>(data), data_size);
    return data_size;
}

extern "C" KeloState* intercom_get_state(const Intercom* instance) {
    kelo_check(instance == &link->intercom);
    return instance->state;
}
