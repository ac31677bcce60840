/*
 * Shares one link to the device among several client processes. A client connects to a Unix
 * socket, sends one attach line, waits until the channels it asked for are its own, and then goes
 * through the same handshake and frames it would have with the device. A thread per client carries
 * its frames up to the link and a second one writes to it, while a single relay thread distributes
 * what the device sends. ChannelTable decides who may use which channel and, like the list of
 * sessions, is used under the holder's lock. attach() is the client's half of the exchange.
 */
#include "hostlink/holder.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "matter/matter_frame.h"

namespace hostlink::hold {

namespace {

// Written by format_attach and required by parse_attach, so a change to the fields of the line
// needs a new number here to be refused by the other build.
constexpr int kAttachVersion = 1;
constexpr Millis kAttachLineMs = 2000;      // a client's attach line, once connected
constexpr Millis kHandshakeMs = 5000;       // longer than a client's own budget, so it reports
constexpr Millis kSendMs = 2000;            // a client's frame towards the device
constexpr size_t kClientQueueFrames = 4096; // frames waiting for a client that lags
// Holds for both directions. read_line gives up once 512 characters have come without a newline,
// so a line has at most 511, and the holder's refusals and wait messages have to fit in that as
// well.
constexpr size_t kLineMax = 512;
constexpr Millis kQuietWaitMs = 250;        // a wait shorter than this is not reported
constexpr uint8_t kCli = IntercomChannelIdCli;
// The device sends its property report once per boot, when the host first opens the channel;
// the holder keeps it for every later run that opens the channel (at most this many frames).
constexpr uint8_t kSlInfo = IntercomChannelIdSlInfo;
constexpr size_t kSlInfoKeptFrames = 64;
// The Matter stack reports its readiness, switch state and fabric count when they change; the
// holder keeps the latest of each (by frame type) for a later run that opens the channel.
constexpr uint8_t kMatter = IntercomChannelIdMatter;
constexpr bool kept_matter_report(const uint8_t* data, size_t size) {
    return size == MATTER_FRAME_SIZE && (data[0] == MatterIntercomFrameTypeBackendReady ||
                                         data[0] == MatterIntercomFrameTypeSwitchState ||
                                         data[0] == MatterIntercomFrameTypeFabricCountUpdate);
}
// The type of a Cli frame sits in the top two bits of its first byte: 0x00 to 0x3F is a spawn,
// 0x40 to 0x7F a disconnect.
constexpr uint8_t kCliSpawn = 0;
constexpr uint8_t kCliDisconnect = 1;

// The steady clock, so that a change of the system's time cannot stretch or cut a deadline.
Millis now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string who(const std::string& command, long pid) {
    return "hostlink " + command + " (pid " + std::to_string(pid) + ")";
}

// A word that cannot break the attach line.
std::string word(const std::string& text) {
    // Fields are split at white space, so a space inside would add a field and an empty word would
    // remove one; hence the underscore and the "?". "my tool" becomes "my_tool", and anything
    // beyond 32 characters is cut.
    std::string out;
    for(char c : text.substr(0, 32)) out += (isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return out.empty() ? "?" : out;
}

bool send_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while(size > 0) {
        // A client may leave at any moment; without MSG_NOSIGNAL the write to its closed socket
        // would raise SIGPIPE and by default end the process.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool send_line(int fd, const std::string& line) {
    std::string text = line + "\n";
    return send_all(fd, text.data(), text.size());
}

// Waits for `fd` to be readable until `deadline`; false on time-out or `stop`.
bool wait_readable(int fd, Millis deadline, const std::atomic<bool>* stop) {
    for(;;) {
        if(stop && *stop) return false;
        Millis left = deadline - now_ms();
        if(left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Sleeps in slices of at most 100 ms, since nothing wakes the poll when `stop` is set. A
        // hang-up counts as readable too: the recv that follows reports it.
        int n = poll(&p, 1, static_cast<int>(std::min<Millis>(left, 100)));
        if(n > 0) return true;
        if(n < 0 && errno != EINTR) return false;
    }
}

// One byte by one, so nothing after the line is taken from the socket.
std::optional<std::string> read_line(int fd, Millis deadline, const std::atomic<bool>* stop) {
    // The holder sends the first character of the revision right after its "ok" line, so a larger
    // read here could swallow part of the handshake.
    std::string line;
    while(line.size() < kLineMax) {
        if(!wait_readable(fd, deadline, stop)) return std::nullopt;
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return std::nullopt;
        if(c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

// Reads exactly `size` bytes; false when the line ends first.
bool read_exact(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    // There is no deadline: a client may stay quiet for as long as it likes. A shutdown of the
    // socket, as run() and enqueue() do it, makes recv return 0 and ends the wait.
    while(size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string holder_path(const std::string& socket) {
    return socket + ".hold";
}

// ---- The attach exchange -------------------------------------------------------------------

std::string format_attach(const AttachRequest& request) {
    char mask[8];
    // After the mask at most three digits are left, which parse_attach demands as well. Command
    // "cli", pid 1234, channels 0x21, no tap and a wait of 500 give "attach 1 cli 1234 21 0 500".
    snprintf(mask, sizeof(mask), "%x", request.channels & 0x7FF);
    return "attach " + std::to_string(kAttachVersion) + " " + word(request.command) + " " +
           std::to_string(request.pid) + " " + mask + " " + (request.tap ? "1" : "0") + " " +
           std::to_string(std::max<Millis>(request.wait_ms, 0));
}

std::optional<AttachRequest> parse_attach(const std::string& line) {
    std::istringstream in(line);
    std::string keyword, command, mask, tap, extra;
    int version = 0;
    long pid = 0;
    long long wait = -1;
    if(!(in >> keyword >> version >> command >> pid >> mask >> tap >> wait) || (in >> extra)) return std::nullopt;
    if(keyword != "attach" || version != kAttachVersion || wait < 0 || (tap != "0" && tap != "1")) return std::nullopt;
    if(mask.empty() || mask.size() > 3 || mask.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return std::nullopt;
    }
    // stoul throws on text without digits, which the test above rules out; that test also refuses
    // a sign or a "0x", which stoul would accept. Three digits can still reach fff, hence the
    // range test.
    unsigned long channels = std::stoul(mask, nullptr, 16);
    if(channels > 0x7FF) return std::nullopt;
    AttachRequest request;
    request.command = word(command);
    request.pid = pid;
    request.channels = static_cast<uint16_t>(channels);
    request.tap = tap == "1";
    request.wait_ms = static_cast<Millis>(std::min<long long>(wait, 3600000));
    return request;
}

// ---- Who owns which channel ----------------------------------------------------------------

ChannelTable::Policy ChannelTable::policy(uint8_t channel) {
    // Status-light commands are whole requests of one frame, and the device answers none.
    return channel == IntercomChannelIdStatusLights ? Policy::Shared : Policy::Exclusive;
}

void ChannelTable::expire_closing(Millis now) {
    // A device that does not confirm the end of a terminal would block Cli for good; after
    // kCliCloseMs it counts as closed. claim() runs this before it looks at the state, so an
    // expired closing shows at the next attempt.
    if(terminal_ == Terminal::Closing && now - closing_since_ >= kCliCloseMs) terminal_ = Terminal::Closed;
}

bool ChannelTable::claim(ClientId client, const AttachRequest& request, Millis now, std::string& busy) {
    expire_closing(now);
    // Two passes: the first only looks, the second only adds. A refusal therefore leaves the
    // owners as they were, and two clients that wait for overlapping sets cannot each hold a part
    // and block the other.
    for(uint8_t c = 0; c < INTERCOM_CHANNEL_COUNT; c++) {
        if(!(request.channels & (1u << c)) || policy(c) == Policy::Shared) continue;
        for(const Owner& owner : owners_[c]) {
            if(owner.client == client) continue;
            busy = std::string("channel ") + intercom_channel_names[c] + " is in use by " + who(owner.command, owner.pid);
            return false;
        }
        // The last owner is gone but its terminal is still ending on the device. A client let in
        // now could take the late disconnect for the end of its own terminal.
        if(c == kCli && terminal_ == Terminal::Closing && owners_[c].empty()) {
            busy = "channel Cli is ending the terminal of a hostlink that left";
            return false;
        }
    }
    for(uint8_t c = 0; c < INTERCOM_CHANNEL_COUNT; c++) {
        if(!(request.channels & (1u << c))) continue;
        bool present = false;
        for(const Owner& owner : owners_[c]) present = present || owner.client == client;
        if(!present) owners_[c].push_back(Owner{client, request.command, request.pid});
    }
    return true;
}

bool ChannelTable::release(ClientId client, Millis now) {
    bool owned_cli = false;
    for(uint8_t c = 0; c < INTERCOM_CHANNEL_COUNT; c++) {
        auto& list = owners_[c];
        for(auto it = list.begin(); it != list.end();) {
            if(it->client == client) {
                owned_cli = owned_cli || c == kCli;
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    }
    // True tells the caller to send the disconnect itself, as the table has no access to the link.
    // If the client had already sent one, the state is Closing and no second one is asked for.
    if(owned_cli && terminal_ == Terminal::Open) {
        terminal_ = Terminal::Closing;
        closing_since_ = now;
        return true;
    }
    return false;
}

bool ChannelTable::may_send(ClientId client, uint8_t channel) const {
    if(channel >= INTERCOM_CHANNEL_COUNT) return false;
    if(policy(channel) == Policy::Shared) return true;
    for(const Owner& owner : owners_[channel]) {
        if(owner.client == client) return true;
    }
    return false;
}

std::vector<ClientId> ChannelTable::receivers(uint8_t channel) const {
    std::vector<ClientId> ids;
    if(channel >= INTERCOM_CHANNEL_COUNT) return ids;
    for(const Owner& owner : owners_[channel]) ids.push_back(owner.client);
    return ids;
}

void ChannelTable::host_sent_cli(const uint8_t* data, size_t size, Millis now) {
    if(size == 0) return;
    // 0x05 >> 6 is 0, a spawn, and opens the terminal from whatever state; 0x40 >> 6 is 1, a
    // disconnect, which counts only while a terminal is open. Other types leave the state alone.
    uint8_t type = data[0] >> 6;
    if(type == kCliSpawn) {
        terminal_ = Terminal::Open;
    } else if(type == kCliDisconnect && terminal_ == Terminal::Open) {
        terminal_ = Terminal::Closing;
        closing_since_ = now;
    }
}

void ChannelTable::device_sent_cli(const uint8_t* data, size_t size) {
    if(size > 0 && (data[0] >> 6) == kCliDisconnect) terminal_ = Terminal::Closed;
}

// ---- The holder ----------------------------------------------------------------------------

class Holder::Impl {
public:
    Impl(Link& upstream, int listen_fd, std::ostream& log) : upstream_(upstream), listen_fd_(listen_fd), log_(log) {}

    LinkStatus run(const std::atomic<bool>& stop) {
        std::thread relay([this] { relay_loop(); });
        while(!stop && !upstream_.status().failed()) {
            pollfd p{listen_fd_, POLLIN, 0};
            int n = poll(&p, 1, 100);
            reap();
            if(n <= 0 || !(p.revents & POLLIN)) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if(fd < 0) continue;
            std::lock_guard<std::mutex> guard(mutex_);
            auto session = std::make_shared<Session>();
            session->id = ++last_id_;
            session->fd = fd;
            sessions_.push_back(session);
            // The lambda holds a share of the session, so the object lives until the thread has
            // finished with it, even after it has been taken off the list.
            session->thread = std::thread([this, session] { serve(*session); });
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
            for(auto& s : sessions_) {
                // serve() closes the socket and sets fd to -1 under the same lock, so this cannot
                // hit a number that has since been given to another file. The shutdown wakes a
                // thread blocked in recv or send on it.
                if(s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
            }
        }
        changed_.notify_all();
        relay.join();
        for(;;) {
            std::shared_ptr<Session> s;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if(sessions_.empty()) break;
                s = sessions_.front();
                sessions_.pop_front();
            }
            // Joined without the lock: serve() needs it to release its channels and to finish.
            if(s->thread.joinable()) s->thread.join();
        }
        return upstream_.status();
    }

    size_t clients() const {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t n = 0;
        for(const auto& s : sessions_) n += s->live ? 1 : 0;
        return n;
    }

private:
    // One client, with its own thread and, once attached, a writer. The queue has a lock of its
    // own, so the writer can wait on it without holding up the relay; where both locks are needed,
    // the holder's is taken first.
    struct Session {
        ClientId id = 0;
        int fd = -1;
        AttachRequest request;
        bool live = false;  // attached and synchronised: frames flow (holder's lock)
        std::atomic<bool> done{false};
        std::thread thread;
        // Frames towards the client, written by its own writer.
        std::mutex out_mutex;
        std::condition_variable out_changed;
        std::deque<IntercomFrame> out;
        bool out_closed = false;
    };

    void say(const std::string& text) {
        std::lock_guard<std::mutex> guard(log_mutex_);
        log_ << "hostlink serve: " << text << "\n";
        log_.flush();
    }

    void reap() {
        std::list<std::shared_ptr<Session>> ended;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for(auto it = sessions_.begin(); it != sessions_.end();) {
                if((*it)->done) {
                    ended.push_back(*it);
                    it = sessions_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for(auto& s : ended) s->thread.join();
    }

    // With the holder's lock: hands `frame` to the client's writer.
    void enqueue(Session& s, const IntercomFrame& frame) {
        std::lock_guard<std::mutex> guard(s.out_mutex);
        if(s.out_closed) return;
        if(s.out.size() >= kClientQueueFrames) {
            // Never wait for one client: the device's frames for everybody would wait too.
            s.out_closed = true;
            ::shutdown(s.fd, SHUT_RDWR);
            s.out_changed.notify_all();
            return;
        }
        s.out.push_back(frame);
        s.out_changed.notify_all();
    }

    static IntercomFrame make_frame(uint8_t channel, const uint8_t* data, size_t size) {
        IntercomFrame frame;
        memset(&frame, 0, sizeof(frame));
        intercom_build_frame(&frame, channel, data, size);
        return frame;
    }

    // The device announced the channel before this client came, so the holder makes up the
    // announcement for it: a meta frame on IntercomChannelIdMax.
    static IntercomFrame channel_ready(uint8_t channel) {
        IntercomMetaFrame meta{};
        meta.type = IntercomMetaFrameTypeChannelReady;
        meta.channel_ready.channel_id = channel;
        return make_frame(IntercomChannelIdMax, reinterpret_cast<const uint8_t*>(&meta), sizeof(meta));
    }

    // The property report so far, to a client that has just taken its channel (under mutex_,
    // so a frame arriving meanwhile comes either in the replay or live, never twice).
    void replay_sl_info(Session& s) {
        for(const IntercomFrame& frame : sl_info_report_) enqueue(s, frame);
    }
    void replay_matter(Session& s) {
        for(const auto& [type, frame] : matter_reports_) enqueue(s, frame);
    }

    // Every frame from the device goes to the clients it belongs to.
    void relay_loop() {
        for(;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if(stopping_) return;
            }
            std::optional<Frame> frame = upstream_.next_tapped(100);
            if(!frame) {
                if(upstream_.status().failed()) return;
                continue;
            }
            const uint8_t channel = frame->channel;
            // The tap has it; the channel's own queue is not read by anybody.
            if(channel < INTERCOM_CHANNEL_COUNT) upstream_.receive(channel, 0);
            IntercomFrame out = make_frame(channel, frame->data.data(), frame->data.size());
            std::lock_guard<std::mutex> guard(mutex_);
            if(channel == IntercomChannelIdMax) {
                // Heartbeats and announcements are the device's news for every client.
                for(auto& s : sessions_) {
                    if(s->live) enqueue(*s, out);
                }
                continue;
            }
            if(channel >= INTERCOM_CHANNEL_COUNT) continue;
            if(channel == kCli) table_.device_sent_cli(frame->data.data(), frame->data.size());
            if(channel == kSlInfo && sl_info_report_.size() < kSlInfoKeptFrames) sl_info_report_.push_back(out);
            if(channel == kMatter && kept_matter_report(frame->data.data(), frame->data.size())) {
                // Overwrites the earlier report of the same type, so the map holds at most one
                // frame for each of the three types kept_matter_report accepts.
                matter_reports_[frame->data[0]] = out;
            }
            std::vector<ClientId> to = table_.receivers(channel);
            for(auto& s : sessions_) {
                if(!s->live) continue;
                // A tapping client sees frames of channels it does not own. The reasons to send
                // are merged into one flag, so a client that taps and owns the channel still gets
                // one copy.
                bool wanted = s->request.tap;
                for(ClientId id : to) wanted = wanted || id == s->id;
                if(wanted) enqueue(*s, out);
            }
        }
    }

    void write_loop(Session& s) {
        std::unique_lock<std::mutex> lock(s.out_mutex);
        for(;;) {
            s.out_changed.wait(lock, [&] { return s.out_closed || !s.out.empty(); });
            // Checked before the queue: once it is closed, frames still waiting in it are not
            // sent.
            if(s.out_closed) return;
            IntercomFrame frame = s.out.front();
            s.out.pop_front();
            // The send can block on a client that does not read. Without the unlock, enqueue()
            // would block too, and it is called with the holder's lock held, which would stop the
            // relay for everyone.
            lock.unlock();
            bool sent = send_all(s.fd, &frame, sizeof(frame));
            lock.lock();
            if(!sent) {
                // Shutting down the socket as well ends the read in carry(), so the client's main
                // thread notices that its writer has failed.
                s.out_closed = true;
                ::shutdown(s.fd, SHUT_RDWR);
                return;
            }
        }
    }

    // Waits for the client's channels; true once they are its own.
    bool take_channels(Session& s) {
        const Millis start = now_ms();
        const Millis deadline = start + s.request.wait_ms;
        std::unique_lock<std::mutex> lock(mutex_);
        std::string busy;
        bool told = false;
        // The claim is tried before the deadline is looked at, so a wait of 0 still gets one
        // attempt.
        while(!table_.claim(s.id, s.request, now_ms(), busy)) {
            if(stopping_ || now_ms() >= deadline) {
                lock.unlock();
                send_line(s.fd, "refused " + busy + " and did not come free within " +
                                    std::to_string(s.request.wait_ms) +
                                    " ms; end that one first (or use it), or wait longer with --wait MS");
                return false;
            }
            // A turn that comes at once (a terminal being closed) is not worth a message.
            if(!told && now_ms() - start >= kQuietWaitMs) {
                told = true;
                lock.unlock();
                bool ok = send_line(s.fd, "wait " + busy + "; waiting up to " + std::to_string(s.request.wait_ms) +
                                              " ms for it (Ctrl+C gives up)");
                lock.lock();
                if(!ok) return false;
            }
            // A terminal that closes or expires does not signal changed_, so the claim is repeated
            // after 100 ms at the latest instead of relying on the notification from serve().
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            // A client that gave up while waiting has closed its end.
            char probe;
            // MSG_PEEK leaves a byte that is there for the handshake; 0 means closed, -1 with
            // nothing to read means the client is still waiting.
            if(recv(s.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
        }
        return true;
    }

    // The device's side of the handshake, with the revision the device answered to.
    bool handshake(Session& s) {
        const std::string& revision = upstream_.revision();
        // One deadline covers the whole revision, not each character. Other bytes before the
        // expected one are skipped.
        const Millis deadline = now_ms() + kHandshakeMs;
        for(char expected : revision) {
            if(!send_all(s.fd, &expected, 1)) return false;
            for(;;) {
                if(!wait_readable(s.fd, deadline, nullptr)) return false;
                char c;
                if(recv(s.fd, &c, 1, 0) != 1) return false;
                if(c == expected) break;
            }
        }
        return true;
    }

    void serve(Session& s) {
        std::thread writer;
        bool attached = false;
        // The loop runs once; it is there so that each break lands in the common clean-up below,
        // which also works for a client that did not get its channels.
        do {
            ucred peer{};
            socklen_t size = sizeof(peer);
            // The kernel supplies the user id of the connecting process, so the comparison does
            // not depend on anything the client sends.
            if(getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
                send_line(s.fd, "refused the link is held for another user");
                break;
            }
            std::optional<std::string> line = read_line(s.fd, now_ms() + kAttachLineMs, nullptr);
            std::optional<AttachRequest> request = line ? parse_attach(*line) : std::nullopt;
            if(!request) {
                send_line(s.fd, "refused not an attach request this holder understands; use hostlink of the same build");
                break;
            }
            s.request = *request;
            if(!take_channels(s)) break;
            attached = true;
            for(uint8_t c = 0; c < INTERCOM_CHANNEL_COUNT; c++) {
                // Opening can make the device send its property report at once, while this client
                // is not live yet. The relay keeps those frames and the replay below delivers
                // them.
                if(s.request.channels & (1u << c)) upstream_.open(c);
            }
            if(!send_line(s.fd, "ok") || !handshake(s)) break;
            // Started only now: the handshake writes to the same socket from this thread, and a
            // frame in between would be taken for handshake bytes.
            writer = std::thread([this, &s] { write_loop(s); });
            {
                std::lock_guard<std::mutex> guard(mutex_);
                // The lock is held from here through the replays, so no live frame can get into
                // the queue ahead of the announcements and the kept reports. Readiness is a bit
                // mask: 0x21 announces channels 0 and 5.
                s.live = true;
                uint16_t ready = upstream_.device_channels();
                for(uint8_t c = 0; c < INTERCOM_CHANNEL_COUNT; c++) {
                    if(ready & (1u << c)) enqueue(s, channel_ready(c));
                }
                if(s.request.channels & (1u << kSlInfo)) replay_sl_info(s);
                if(s.request.channels & (1u << kMatter)) replay_matter(s);
            }
            say("attached " + who(s.request.command, s.request.pid) + " on " + channel_set_names(s.request.channels) +
                (s.request.tap ? ", seeing every frame" : ""));
            carry(s);
        } while(false);

        bool end_terminal;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            s.live = false;
            end_terminal = table_.release(s.id, now_ms());
        }
        changed_.notify_all();
        if(end_terminal) {
            // The next client of the command line gets a terminal of its own.
            uint8_t disconnect = kCliDisconnect << 6;
            // The byte 0x40 goes out without the lock, as the send may wait up to 2000 ms. In the
            // meantime the Closing state set by release() makes claim() refuse Cli until it is
            // confirmed or expires.
            upstream_.send(kCli, &disconnect, 1, kSendMs);
        }
        {
            std::lock_guard<std::mutex> guard(s.out_mutex);
            s.out_closed = true;
            s.out_changed.notify_all();
        }
        // The writer has to be gone before the socket is closed, otherwise it could write into
        // another file that got the same number.
        if(writer.joinable()) writer.join();
        if(attached) say("detached " + who(s.request.command, s.request.pid));
        std::lock_guard<std::mutex> guard(mutex_);
        close(s.fd);
        s.fd = -1;  // the number may be reused at once
        s.done = true;
    }

    // The client's frames, for as long as it stays.
    void carry(Session& s) {
        bool warned = false;
        IntercomFrame frame;
        while(read_exact(s.fd, &frame, sizeof(frame))) {
            if(!intercom_frame_is_valid(&frame)) {
                say(who(s.request.command, s.request.pid) + " sent a corrupt frame; detaching it");
                return;
            }
            const uint8_t channel = frame.channel_id;
            if(channel == IntercomChannelIdMax) {
                const auto& meta = *reinterpret_cast<const IntercomMetaFrame*>(frame.data);
                // The size is compared first, so the type and channel are not taken from bytes
                // beyond the payload.
                if(frame.data_size == INTERCOM_META_FRAME_SIZE && meta.type == IntercomMetaFrameTypeChannelReady &&
                   meta.channel_ready.channel_id < INTERCOM_CHANNEL_COUNT) {
                    open_later(s, meta.channel_ready.channel_id, warned);
                }
                continue;  // its heartbeats end here: the holder's own keep the device's link
            }
            // A channel it sends on without having opened it is taken then, if free.
            if(channel < INTERCOM_CHANNEL_COUNT) open_later(s, channel, warned);
            bool allowed;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                allowed = table_.may_send(s.id, channel);
                // Noted before the frame is sent. Afterwards would be too late: the device could
                // already have ended the terminal, and a spawn noted then would turn Closed back
                // into Open.
                if(allowed && channel == kCli) table_.host_sent_cli(frame.data, frame.data_size, now_ms());
            }
            if(!allowed) continue;
            if(frame.data_size > 0 && upstream_.send(channel, frame.data, frame.data_size, kSendMs) != frame.data_size) {
                if(upstream_.status().failed()) return;
                say("the device did not take a frame of " + who(s.request.command, s.request.pid) + " on " +
                    channel_name(channel) + " within " + std::to_string(kSendMs) + " ms; dropped");
            }
        }
    }

    // A channel the client opens after attaching: its own if nobody else has it. `warned`
    // keeps the log to one line per client.
    void open_later(Session& s, uint8_t channel, bool& warned) {
        // The copy keeps command and pid for the owner's entry but asks for this one channel, so
        // the claim does not depend on the ones the client already has.
        AttachRequest one = s.request;
        one.channels = static_cast<uint16_t>(1u << channel);
        std::string busy;
        bool granted;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if(table_.may_send(s.id, channel)) return;
            granted = table_.claim(s.id, one, now_ms(), busy);
            if(granted) s.request.channels |= one.channels;
            if(granted && channel == kSlInfo) replay_sl_info(s);
            if(granted && channel == kMatter) replay_matter(s);
        }
        if(granted) {
            upstream_.open(channel);
        } else if(!warned) {
            warned = true;
            say(who(s.request.command, s.request.pid) + " uses " + channel_name(channel) + ", but " + busy +
                "; its frames there are dropped");
        }
    }

    Link& upstream_;
    int listen_fd_;
    std::ostream& log_;
    std::mutex log_mutex_;
    // Guards the table, the list of sessions, the kept reports, last_id_ and stopping_. It is not
    // held while data is sent to the device or to a client, as either may block.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    ChannelTable table_;
    std::list<std::shared_ptr<Session>> sessions_;
    std::vector<IntercomFrame> sl_info_report_;  // the device's frames on kSlInfo, this boot
    std::map<uint8_t, IntercomFrame> matter_reports_;  // the latest Matter report of each type
    ClientId last_id_ = 0;
    bool stopping_ = false;
};

Holder::Holder(Link& upstream, int listen_fd, std::ostream& log)
    : impl_(std::make_unique<Impl>(upstream, listen_fd, log)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to destroy it.
Holder::~Holder() = default;

LinkStatus Holder::run(const std::atomic<bool>& stop) {
    return impl_->run(stop);
}

size_t Holder::clients() const {
    return impl_->clients();
}

// ---- The client's side ---------------------------------------------------------------------

AttachResult attach(const std::string& socket, const AttachRequest& request, std::ostream& progress,
                    const std::atomic<bool>& stop, std::unique_ptr<Transport>& transport, std::string& error) {
    // NoHolder comes back without an error text: no socket at the path, a path too long for an
    // address, or one nobody listens on. Failed has the reason in `error`.
    const std::string path = holder_path(socket);
    struct stat st;
    if(lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return AttachResult::NoHolder;
    sockaddr_un address{};
    if(path.size() >= sizeof(address.sun_path)) return AttachResult::NoHolder;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) {
        error = std::string("cannot create a socket: ") + strerror(errno);
        return AttachResult::Failed;
    }
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // close() may change errno, so the reason is saved first.
        int why = errno;
        close(fd);
        // Left behind by a holder that ended: nobody holds the link.
        if(why == ECONNREFUSED || why == ENOENT) return AttachResult::NoHolder;
        error = "cannot attach through " + path + ": " + strerror(why) +
                "; check who runs hostlink serve there (hostlink --socket " + socket + " serve)";
        return AttachResult::Failed;
    }
    if(!send_line(fd, format_attach(request))) {
        close(fd);
        error = "the holder at " + path + " closed the connection; check that hostlink serve still runs";
        return AttachResult::Failed;
    }
    // The holder answers at once or after its wait for the channels.
    const Millis deadline = now_ms() + request.wait_ms + 5000;
    // One deadline serves the whole exchange; a "wait" line does not extend it. The 5000 ms on top
    // let the holder's own refusal arrive first: with a wait of 10000 the client gives up after
    // 15000.
    for(;;) {
        std::optional<std::string> line = read_line(fd, deadline, &stop);
        if(!line) {
            close(fd);
            error = stop ? "interrupted while waiting for the channels"
                         : "no answer from the holder at " + path + "; check that hostlink serve still runs";
            return AttachResult::Failed;
        }
        if(*line == "ok") {
            // The descriptor passes to the transport; this is the one way out after connecting
            // that does not close it.
            transport = std::make_unique<FdTransport>(fd);
            return AttachResult::Attached;
        }
        if(line->rfind("wait ", 0) == 0) {
            progress << "hostlink " << request.command << ": " << line->substr(5) << "\n";
            progress.flush();
            continue;
        }
        close(fd);
        error = line->rfind("refused ", 0) == 0 ? line->substr(8) : "the holder answered '" + *line + "'";
        return AttachResult::Failed;
    }
}

}  // namespace hostlink::hold
