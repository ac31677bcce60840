/* The interaction server's tests and harness: the device (the stand-in's server on the test
 * platform with the device's own generated tables, a node, the interaction server) and a
 * controller on a secure session to it, written here from the protocol. Time is the caller's:
 * `now` moves only when the test says so.
 *
 *   kelo_test::run_firmware([] {
 *       matter_im_testing::Device device;            // the stack lock is held while it lives
 *       matter_im_testing::Controller c(device, true); // a PASE session
 *       c.request(MATTER_IM_READ_REQUEST, request);
 *       matter_im_testing::Msg m;
 *       c.receive(&m);
 *   });
 */
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "access/Privilege.h"
#include "matter_interaction.h"
#include "matter_node.h"

namespace matter_im_testing {

using Bytes = std::vector<uint8_t>;

struct Msg {
    MatterProtocolHeader h;
    Bytes payload;
};

/* One at a time. */
struct Device {
    Device();
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    /* Runs what is due at `now` in the node and the server. */
    void poll();
    void advance(uint32_t ms);

    uint32_t seed = 11;
    uint32_t now = 1000;
    std::deque<Bytes> sent; /* datagrams to the controller, oldest first */
    MatterNode* node = nullptr;
    MatterInteraction* im = nullptr;
    /* What the access control grants a CASE subject on every cluster. */
    chip::Access::Privilege granted = chip::Access::Privilege::kAdminister;
    bool grant_nothing = false;
    MatterImSubject asked = {};                      /* the subject of the last access check */
    int woken = 0;                                   /* calls of the server's wake */
    MatterSessionHandle session = MATTER_SESSION_NONE; /* the last controller's, on the device */
};

constexpr uint32_t kCaseTag = 0xABCD0001;

class Controller {
public:
    /* A secure session with the device: PASE, or CASE as `peer_node` of fabric 1 with the CASE
     * Authenticated Tag kCaseTag. */
    Controller(Device& device, bool pase, uint64_t peer_node = 0);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    /* One message of `protocol` on an exchange; owed acknowledgements go with it. */
    void send(uint16_t exchange, bool initiator, uint16_t protocol, uint8_t opcode, const Bytes& payload,
              bool reliable = true);
    /* A new interaction-model exchange: its id. */
    uint16_t request(uint8_t opcode, const Bytes& payload);
    /* An answer on the exchange `m` came on. */
    void answer(const Msg& m, uint8_t opcode, const Bytes& payload);
    /* Standalone acknowledgements of what is owed, so nothing is sent again. */
    void ack_all();
    /* The device's next interaction message (acknowledgements and repeats skipped). */
    bool receive(Msg* m);

    /* Datagrams the controller could not open (none, in a sound exchange). */
    int unreadable = 0;
    /* The largest datagram the device sent. */
    size_t largest = 0;

private:
    Device& mDevice;
    uint32_t mSeed = 5;
    MatterSessions* mSessions;
    MatterSessionHandle mSecure;
    uint16_t mNextExchange = 0x7000;
    std::map<std::pair<uint16_t, bool>, uint32_t> mAcks; /* (exchange, we began it) -> counter owed */
    std::set<uint32_t> mSeen;
};

}  // namespace matter_im_testing
