/* The interaction server's device and controller for tests and the fuzzing harness. */
#include "interaction/testing/matter_interaction_testing.h"

#include <string.h>

#include "app/server/Server.h"
#include "app/testing/TestPlatform.h"
#include "app/util/attribute-storage.h"
#include "kelo/core/check.h"
#include "matter_im.h"
#include "platform/PlatformManager.h"
#include "system/SystemClock.h"

/* The image's hook after every attribute change (the Matter service's, elsewhere). */
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath&, uint8_t, uint16_t, uint8_t*) {}

namespace matter_im_testing {

namespace {

using chip::Access::Privilege;

// Both ends need these to agree: the session tables are set up with these addresses, and later
// datagrams are passed in under the same ones.
const MatterPeerAddress kController = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, 5541, 1};
const MatterPeerAddress kDevice = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5540, 1};

// A linear congruential generator, so a run repeats exactly from the same state. The high byte is
// taken because the low bits of such a generator repeat after short periods. The context must
// begin with the 32-bit state: Controller passes its seed, while Device passes itself, as its
// callbacks share one context.
int rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        out[i] = (unsigned char)(*s >> 24);
    }
    return 0;
}

// Queues a copy of the datagram whatever its destination; Controller::receive takes it from there.
void send_to(void* c, const MatterPeerAddress*, const uint8_t* d, size_t len) {
    ((Device*)c)->sent.emplace_back(d, d + len);
}

// Joins the node to the interaction server. It reads im at the time of the call, so no message may
// arrive before the constructor has set it.
void on_message(void* c, MatterNode* node, MatterExchange* ex, const MatterProtocolHeader* h, const uint8_t* p,
                size_t len, uint32_t now) {
    matter_interaction_on_message(((Device*)c)->im, node, ex, h, p, len, now);
}

// Records whom the server asked about, so a test can check the subject as well as the outcome.
// With grant_nothing the result is zero, whatever granted holds.
Privilege privilege(void* c, const MatterImSubject& subject, chip::EndpointId, chip::ClusterId) {
    Device* d = (Device*)c;
    d->asked = subject;
    return d->grant_nothing ? static_cast<Privilege>(0) : d->granted;
}

// Just counts the request; the test has to call poll itself.
void wake(void* c) { ((Device*)c)->woken++; }

/* A session table's unsecured session to a peer, made from one hand-made datagram. */
MatterSessionHandle unsecured(MatterSessions* s, const MatterPeerAddress& from, uint64_t source) {
    // The datagram is a bare message header without payload. Opening it makes the table create the
    // session, whose handle add_secure then needs. The source node id tells the table who is
    // speaking.
    MatterMsgHeader mh = {};
    mh.counter = 1;
    mh.has_source = true;
    mh.source_node_id = source;
    uint8_t b[32], buf[32];
    size_t n = 0;
    kelo_check(matter_msg_header_encode(&mh, b, sizeof b, &n) == MatterMsgStatusOk);
    MatterReceived got;
    kelo_check(matter_sessions_open(s, &from, b, n, buf, sizeof buf, &got) == MatterSessionStatusOk);
    return got.session;
}

/* The device's clock: monotonic time is the test's `now`; the real time was never set. */
class Clock final : public chip::System::Clock::ClockBase {
public:
    // Keeps a reference and reads now on each call, so time moves as soon as the test changes it.
    // The device must outlive the clock.
    explicit Clock(const Device& d) : mDevice(d) {}
    chip::System::Clock::Microseconds64 GetMonotonicMicroseconds64() override {
        // Widened before multiplying: 5,000,000 ms is 5,000,000,000 µs, more than 32 bits can
        // hold.
        return chip::System::Clock::Microseconds64(uint64_t{mDevice.now} * 1000);
    }
    chip::System::Clock::Milliseconds64 GetMonotonicMilliseconds64() override {
        return chip::System::Clock::Milliseconds64(mDevice.now);
    }
    CHIP_ERROR GetClock_RealTime(chip::System::Clock::Microseconds64&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // This failure is what makes a TimeSnapshot response carry null as its real time.
    CHIP_ERROR GetClock_RealTimeMS(chip::System::Clock::Milliseconds64&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR SetClock_RealTime(chip::System::Clock::Microseconds64) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

private:
    const Device& mDevice;
};

// One pointer for the whole process, overwritten by each constructor, so only one Device may exist
// at a time.
Clock* clock;

}  // namespace

// The order matters: the clock is installed before the platform starts so that startup already
// runs on test time, and the stored values are cleared so that nothing from an earlier device
// survives. The server comes next, then the node, then the interaction server that is configured
// with it.
Device::Device() {
    clock = new Clock(*this);
    chip::System::Clock::Internal::SetSystemClock(clock);
    chip::Testing::Kvs().mValues.clear();
    kelo_check(chip::app::Generated::DataModel().endpointCount == 2, "testing: the device's own composition");
    chip::Testing::StartPlatform();
    chip::CommonCaseDeviceServerInitParams params;
    kelo_check(params.InitializeStaticResourcesBeforeServerInit() == CHIP_NO_ERROR);
    // Held until the destructor, so the test's thread owns the stack for the device's whole life.
    chip::DeviceLayer::PlatformMgr().LockChipStack();
    kelo_check(chip::Server::GetInstance().Init(params) == CHIP_NO_ERROR, "testing: the server starts");
    MatterNodeDelegate d = {};
    d.context = this;
    d.send_to = send_to;
    d.random = rng;
    d.on_message = on_message;
    node = matter_node_alloc(&d);
    const MatterInteractionConfig config = {node, this, privilege, nullptr, wake, this};
    im = matter_interaction_alloc(&config);
}

// Undoes the constructor backwards. The interaction server goes before the node it uses, and the
// clock is unregistered before it is deleted, after the last code that may ask for the time.
Device::~Device() {
    matter_interaction_free(im);
    matter_node_free(node);
    chip::Server::GetInstance().Shutdown();
    chip::DeviceLayer::PlatformMgr().UnlockChipStack();
    chip::Testing::StopPlatform();
    chip::System::Clock::Internal::SetSystemClock(nullptr);
    delete clock;
    clock = nullptr;
}

void Device::poll() {
    matter_node_poll(node, now);
    matter_interaction_poll(im, now);
}

// Jumps in one step: advance(1000) polls once, at the new time, not once per millisecond.
void Device::advance(uint32_t ms) {
    now += ms;
    poll();
}

// Installs matching secure sessions on both sides without a handshake. A PASE session has no
// fabric, no node ids on the device's side and no tag; a CASE session is on fabric 1 with the
// device as node 0xD1.
Controller::Controller(Device& device, bool pase, uint64_t peer_node) : mDevice(device) {
    mSessions = matter_sessions_alloc(rng, &mSeed);
    MatterSecureSessionParams p = {};
    for(size_t i = 0; i < sizeof p.keys.i2r; i++) {
        p.keys.i2r[i] = (uint8_t)(i + 1);
        p.keys.r2i[i] = (uint8_t)(0x80 + i);
    }
    p.is_pase = pase;
    p.fabric_index = pase ? 0 : 1;
    p.local_node_id = pase ? 0 : 0xD1;
    p.peer_node_id = peer_node;
    p.peer_cats[0] = pase ? 0 : kCaseTag;
    p.local_session_id = 0x1111;
    p.peer_session_id = 0x2222;
    p.initiator = false;
    MatterSessions* on_device = matter_node_sessions(device.node);
    device.session = matter_sessions_add_secure(on_device, &p, unsecured(on_device, kController, 0xC0));
    // The same parameters seen from the other end: session ids and node ids change places and the
    // role flips. The keys stay as they are, since the role decides which one encrypts.
    p.local_session_id = 0x2222;
    p.peer_session_id = 0x1111;
    p.initiator = true;
    p.local_node_id = peer_node;
    p.peer_node_id = pase ? 0 : 0xD1;
    p.peer_cats[0] = 0;
    mSecure = matter_sessions_add_secure(mSessions, &p, unsecured(mSessions, kDevice, 0xDE));
}

Controller::~Controller() { matter_sessions_free(mSessions); }

void Controller::send(uint16_t exchange, bool initiator, uint16_t protocol, uint8_t opcode, const Bytes& payload,
                      bool reliable) {
    MatterProtocolHeader h = {};
    h.initiator = initiator;
    h.needs_ack = reliable;
    h.opcode = opcode;
    h.exchange_id = exchange;
    h.protocol_id = protocol;
    // An acknowledgement owed on this exchange travels with the message. It is erased at once, so
    // it goes out at most once.
    auto owed = mAcks.find({exchange, initiator});
    if(owed != mAcks.end()) {
        h.has_ack = true;
        h.ack_counter = owed->second;
        mAcks.erase(owed);
    }
    uint8_t b[16];
    size_t n = 0;
    kelo_check(matter_protocol_header_encode(&h, b, sizeof b, &n) == MatterMsgStatusOk);
    Bytes plain(b, b + n);
    plain.insert(plain.end(), payload.begin(), payload.end());
    uint8_t out[MATTER_MSG_MAX_SIZE + 64];
    size_t len = 0;
    uint32_t counter = 0;
    if(matter_sessions_seal(mSessions, mSecure, plain.data(), plain.size(), out, sizeof out, &len, &counter) !=
       MatterSessionStatusOk) {
        return; /* longer than a datagram: nothing goes out */
    }
    // Delivered by a direct call, so the device has handled the message by the time send returns,
    // and replies made meanwhile are already in sent.
    matter_node_receive(mDevice.node, &kController, out, len, mDevice.now);
}

// Opens a new exchange with the controller as its initiator; the returned id lets a test match the
// replies.
uint16_t Controller::request(uint8_t opcode, const Bytes& payload) {
    const uint16_t id = mNextExchange++;
    send(id, true, MATTER_PROTOCOL_INTERACTION_MODEL, opcode, payload);
    return id;
}

void Controller::answer(const Msg& m, uint8_t opcode, const Bytes& payload) {
    // The role is the opposite of the sender's: on an exchange the controller opened, the device's
    // messages have initiator false and the answer has true.
    send(m.h.exchange_id, !m.h.initiator, MATTER_PROTOCOL_INTERACTION_MODEL, opcode, payload);
}

void Controller::ack_all() {
    // Works on a copy because send erases entries from mAcks, which would invalidate the iterator
    // of the loop.
    const auto owed = mAcks;
    for(const auto& entry : owed) {
        send(entry.first.first, entry.first.second, MATTER_PROTOCOL_SECURE_CHANNEL, MATTER_SC_STANDALONE_ACK, {}, false);
    }
}

// Returns the next new message that isn't secure channel traffic, or false once the queue is
// empty. The header in m may have been overwritten by skipped messages even then.
bool Controller::receive(Msg* m) {
    while(!mDevice.sent.empty()) {
        const Bytes d = mDevice.sent.front();
        mDevice.sent.pop_front();
        if(d.size() > largest) largest = d.size();
        uint8_t buf[MATTER_MSG_MAX_SIZE + 64];
        MatterReceived got;
        size_t plen = 0;
        if(matter_sessions_open(mSessions, &kDevice, d.data(), d.size(), buf, sizeof buf, &got) != MatterSessionStatusOk ||
           matter_protocol_header_decode(got.plain, got.plain_len, &m->h, &plen) != MatterMsgStatusOk) {
            unreadable++;
            continue;
        }
        // Noted before the duplicate check, because a repeated message means that its
        // acknowledgement is still wanted. The role is flipped to the controller's, which is the
        // key send looks up.
        if(m->h.needs_ack) mAcks[{m->h.exchange_id, !m->h.initiator}] = got.counter;
        if(got.duplicate || !mSeen.insert(got.counter).second) continue;
        if(m->h.protocol_id == MATTER_PROTOCOL_SECURE_CHANNEL) continue;
        m->payload.assign(got.plain + plen, got.plain + got.plain_len);
        return true;
    }
    return false;
}

}  // namespace matter_im_testing
