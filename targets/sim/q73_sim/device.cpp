#include "device.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sim_cpu.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim_board.h"
#include "sim_phone.h"
#include "air_requests.h"
#include "air_wire.h"
#include "control_protocol.h"
#include "entry.h"

namespace q73_sim {

namespace {

/* Writes all of `size` bytes; false when the other side is gone. */
bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while(size > 0) {
        ssize_t n = ::write(fd, p, size);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

/* The host on the other end of the host-link socket, with the line's flow control.
 *
 * Towards the host: a UART host asserts its RTS only while its receiver has room, a few
 * bytes at most, so a host that stops reading stalls us within the frame being sent. A socket
 * would absorb a couple of hundred kilobytes first (minutes of heartbeats), and the device
 * would not notice. So the device's bytes wait here (CTS is released once kHostFifo wait) and
 * go into the socket only once the host has read everything written before (SIOCOUTQ: the
 * bytes still queued in the socket). At most about two kHostFifo are in the line then, less
 * than one frame, so the transmit timer sees a stalled host as it would on the wire.
 * In virtual time the device's second can pass in microseconds of the host's, so there the
 * line keeps the socket's depth (kLimit here, plus the socket): a host that merely takes its
 * time is not mistaken for one that stopped.
 *
 * Towards the device: the host's bytes are taken from the socket only while fewer than
 * kLimit wait for the device (which takes them only while it can store them), so the host's
 * writes block instead of bytes being lost. */
class SocketPeer final : public sim_board::HostLinkPeer {
public:
    SocketPeer(int fd, bool real_time) : fd_(fd), fifo_(real_time ? kHostFifo : kLimit), drain_(real_time) {
        reader_ = std::thread([this] { read_loop(); });
        writer_ = std::thread([this] { write_loop(); });
    }
    /* The boot's process ends with the peer still attached; the threads end with it. */
    ~SocketPeer() override {
        reader_.detach();
        writer_.detach();
    }

    bool gone() const { return gone_.load(); }

    void on_device_bytes(const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> guard(lock_);
        to_host_.insert(to_host_.end(), data, data + size);
        changed_.notify_all();
    }
    bool ready_to_receive() override {
        std::lock_guard<std::mutex> guard(lock_);
        return to_host_.size() < fifo_;
    }
    size_t available() override {
        std::lock_guard<std::mutex> guard(lock_);
        return to_device_.size();
    }
    size_t read(uint8_t* data, size_t max) override {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = std::min(max, to_device_.size());
        std::copy(to_device_.begin(), to_device_.begin() + (long)n, data);
        to_device_.erase(to_device_.begin(), to_device_.begin() + (long)n);
        if(n > 0) changed_.notify_all();
        return n;
    }

private:
    static constexpr size_t kLimit = 4096;
    static constexpr size_t kHostFifo = 256;

    /* Whether the host has read every byte written to the socket so far. A line whose queue
     * cannot be read counts as drained: the write then finds out what is wrong with it. */
    bool host_drained() const {
        int queued = 0;
        return ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0;
    }

    /* Waits until the host has read what was written. It reads at once while it works, so
     * the first checks come soon; a host that stopped is checked less and less often. */
    void wait_until_drained() {
        auto pause = std::chrono::microseconds(20);
        while(!host_drained()) {
            std::this_thread::sleep_for(pause);
            pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
        }
    }

    void read_loop() {
        uint8_t buffer[kLimit];
        for(;;) {
            size_t room;
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [this] { return to_device_.size() < kLimit; });
                room = kLimit - to_device_.size();
            }
            ssize_t n = ::read(fd_, buffer, room);
            if(n < 0 && errno == EINTR) continue;
            if(n <= 0) break;
            {
                std::lock_guard<std::mutex> guard(lock_);
                to_device_.insert(to_device_.end(), buffer, buffer + n);
            }
            sim_board::host_link_notify();
        }
        gone_ = true;
    }

    void write_loop() {
        std::vector<uint8_t> chunk;
        for(;;) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [this] { return !to_host_.empty(); });
            }
            if(drain_) wait_until_drained();
            {
                std::lock_guard<std::mutex> guard(lock_);
                chunk.assign(to_host_.begin(), to_host_.end());
            }
            if(!write_all(fd_, chunk.data(), chunk.size())) break;
            bool was_full;
            {
                std::lock_guard<std::mutex> guard(lock_);
                was_full = to_host_.size() >= fifo_;
                to_host_.erase(to_host_.begin(), to_host_.begin() + (long)chunk.size());
            }
            /* the host reads again: let the device's transmitter go on */
            if(was_full) sim_board::host_link_notify();
        }
        gone_ = true;
    }

    int fd_;
    const size_t fifo_;  /* the host's receive room: CTS drops once this many bytes wait */
    const bool drain_;   /* write only once the host has read what it was given */
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<uint8_t> to_host_;
    std::deque<uint8_t> to_device_;
    std::atomic<bool> gone_{false};
    std::thread reader_;
    std::thread writer_;
};

/* One phone request on the device's phone: the lines it lists, and its last line. */
std::string run_phone_request(sim_phone::Phone& phone, const PhoneRequest& r, std::vector<std::string>& lines) {
    sim_phone::Result result;
    switch(r.action) {
    case PhoneAction::Scan: result = phone.scan(r.ms); break;
    case PhoneAction::Connect: result = phone.connect(r.identity, r.ms); break;
    case PhoneAction::Pair: result = phone.pair(r.legacy); break;
    case PhoneAction::Encrypt: result = phone.encrypt(); break;
    case PhoneAction::Mtu: result = phone.mtu(r.mtu); break;
    case PhoneAction::Discover: result = phone.discover(); break;
    case PhoneAction::Read: result = phone.read(r.service, r.characteristic); break;
    case PhoneAction::Write: result = phone.write(r.service, r.characteristic, r.value, !r.no_response); break;
    case PhoneAction::Subscribe: result = phone.subscribe(r.service, r.characteristic, r.indicate); break;
    case PhoneAction::Unsubscribe: result = phone.unsubscribe(r.service, r.characteristic); break;
    case PhoneAction::Wait: result = phone.wait(r.ms); break;
    case PhoneAction::Disconnect: result = phone.disconnect(); break;
    case PhoneAction::Vanish: result = phone.vanish(); break;
    case PhoneAction::Forget: result = phone.forget(); break;
    case PhoneAction::Status: result = phone.status(); break;
    case PhoneAction::Help: return std::string("ok ") + kPhoneUsage;
    }
    lines = result.lines;
    for(std::string& line : lines) std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(result.text.begin(), result.text.end(), '\n', ' ');
    /* a scan lists the advertisers; its last line only says that it is complete */
    if(r.action == PhoneAction::Scan && result.ok && !lines.empty()) return "ok";
    return result.ok ? "ok " + result.text : "error: " + result.text;
}

/* The supervisor's side: requests in, LED lines out. The LED watcher runs on the simulated
 * CPU and must not block, so it only leaves the newest state for the writer thread; a
 * watcher far behind sees the latest colour, not every step in between. */
class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {
        writer_ = std::thread([this] { write_loop(); });
        reader_ = std::thread([this] { read_loop(); });
    }
    ~Channel() {
        reader_.detach();
        writer_.detach();
        if(phone_thread_.joinable()) phone_thread_.detach();
    }

    void led_changed(const sim_board::Led& led) {
        std::lock_guard<std::mutex> guard(lock_);
        latest_ = LedState{led.on, led.red, led.green, led.blue};
        pending_ = true;
        changed_.notify_all();
    }

    /* From the simulated CPU's thread: the writer thread tells the supervisor. */
    void log_failed(int error) {
        std::lock_guard<std::mutex> guard(lock_);
        log_failure_ = std::strerror(error);
        changed_.notify_all();
    }

private:
    void write_loop() {
        for(;;) {
            LedState led;
            std::string log_failure;
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [this] { return pending_ || !log_failure_.empty(); });
                log_failure.swap(log_failure_);
            }
            if(!log_failure.empty()) {
                std::string line = kLogFailedLine + log_failure + "\n";
                if(!send(line)) _exit(0);
                continue;
            }
            {
                std::unique_lock<std::mutex> guard(lock_);
                /* The firmware sets the three channels one after the other: a moment's wait
                 * lets the rest of a colour change arrive, so no colour that was never meant
                 * (the new red with the old green) is shown. */
                guard.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                guard.lock();
                led = latest_;
                pending_ = false;
            }
            std::string line = format_led(led) + "\n";
            if(!send(line)) _exit(0); /* the supervisor is gone */
        }
    }

    void read_loop() {
        std::string buffered;
        char buffer[256];
        for(;;) {
            ssize_t n = ::read(fd_, buffer, sizeof(buffer));
            if(n < 0 && errno == EINTR) continue;
            if(n <= 0) _exit(0); /* the supervisor is gone: so is the board */
            buffered.append(buffer, (size_t)n);
            size_t end;
            while((end = buffered.find('\n')) != std::string::npos) {
                execute(buffered.substr(0, end));
                buffered.erase(0, end + 1);
            }
        }
    }

    /* One line to the supervisor, whole, whichever thread sends it. */
    bool send(const std::string& line) {
        std::lock_guard<std::mutex> guard(write_lock_);
        return write_all(fd_, line.data(), line.size());
    }

    /* The phone's requests run one after the other on a thread of their own: each waits for
     * the simulated CPU to carry it out. The phone keeps its identity and bond beside the
     * device's state (DIR/phone/phone.txt), so that they outlive the boot. */
    void phone_loop() {
        sim_phone::Options options;
        options.driver = sim_phone::Driver::OtherThread;
        options.file = sim_board::state_path("phone/phone.txt");
        sim_phone::Phone phone(options);
        const size_t prefix = std::strlen(kPhoneRequestLine);
        for(;;) {
            std::string line;
            {
                std::unique_lock<std::mutex> guard(lock_);
                phone_changed_.wait(guard, [this] { return !phone_queue_.empty(); });
                line = phone_queue_.front();
                phone_queue_.pop_front();
            }
            size_t space = line.find(' ', prefix);
            if(space == std::string::npos) continue;
            std::string id = line.substr(prefix, space - prefix);
            std::string error;
            std::optional<Request> r = parse_request(line.substr(space + 1), error);
            std::vector<std::string> lines;
            std::string last = r && r->kind == RequestKind::Phone ? run_phone_request(phone, r->phone, lines)
                                                                  : "error: " + error;
            for(const std::string& l : lines) {
                if(!send(kPhoneLine + id + " " + l + "\n")) _exit(0);
            }
            if(!send(kPhoneEndLine + id + " " + last + "\n")) _exit(0);
        }
    }

    void execute(const std::string& line) {
        if(line.rfind(kPhoneRequestLine, 0) == 0) {
            std::lock_guard<std::mutex> guard(lock_);
            if(!phone_thread_.joinable()) phone_thread_ = std::thread([this] { phone_loop(); });
            phone_queue_.push_back(line);
            phone_changed_.notify_all();
            return;
        }
        if(line.rfind("air-", 0) == 0) {
            /* the air changes on the simulated CPU, where the radio's model sees it */
            sim_post([](void* context) {
                std::string* air_line = static_cast<std::string*>(context);
                apply_air_line(*air_line);
                std::fill(air_line->begin(), air_line->end(), '\0');
                delete air_line;
            }, new std::string(line));
            return;
        }
        std::string error;
        std::optional<Request> r = parse_request(line, error);
        if(!r) return; /* the supervisor checked it already */
        auto button = static_cast<sim_board::Button>(r->button);
        switch(r->kind) {
        case RequestKind::Press: sim_board::press(button); break;
        case RequestKind::Release: sim_board::release(button); break;
        case RequestKind::Tap: sim_board::tap(button, r->hold_ms); break;
        case RequestKind::Switch: sim_board::set_switch(static_cast<sim_board::SwitchPosition>(r->position)); break;
        case RequestKind::Turn: sim_board::turn_encoder(r->steps); break;
        case RequestKind::PowerCut:
            /* the device stops inside the write, as at a real power failure */
            sim_board::cut_power_after(r->writes, [] { _exit(kBootExitPowerCut); });
            break;
        default: break; /* answered by the supervisor */
        }
    }

    int fd_;
    std::mutex lock_;
    std::mutex write_lock_;
    std::condition_variable changed_;
    std::condition_variable phone_changed_;
    std::deque<std::string> phone_queue_;
    std::thread phone_thread_;
    LedState latest_;
    bool pending_ = true; /* the state at power-on */
    std::string log_failure_; /* why the log failed, until the writer sent it */
    std::thread writer_;
    std::thread reader_;
};

/* The world outside the chip always has a next moment: a request on the control socket or
 * bytes from the host may come at any time. Without this event, virtual time would call a
 * device whose tasks all wait for ever (quiet, as firmware is between events) a deadlock and
 * end the run. It changes no model state, so runs stay the same byte for byte. */
void world_keepalive(void*) {
    sim_event_at(sim_cpu_now() + 1000ull * SIM_CYCLES_PER_TICK, world_keepalive, nullptr);
}

}  // namespace

int run_device(const DeviceSetup& setup) {
    const SimOptions& o = *setup.options;

    sim_board::reset_settings();
    if(o.seed) sim_board::set_seed(*o.seed);
    std::string error;
    if(!sim_board::set_state_folder(o.state, error)) {
        fprintf(stderr, "q73-sim: %s\n", error.c_str());
        return 1;
    }
    /* Lines logged before the log UART is up go to standard error: with --log, that is the
     * log file too, so the file holds the whole boot. */
    if(setup.log_fd < 0) {
        /* the log failed in an earlier boot: this one runs without */
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if(null_fd >= 0) dup2(null_fd, STDERR_FILENO);
        sim_board::set_log_fd(-1);
    } else {
        if(setup.log_fd != STDERR_FILENO) dup2(setup.log_fd, STDERR_FILENO);
        sim_board::set_log_fd(STDERR_FILENO);
    }
    for(int b = 0; b < 3; b++) {
        if(setup.held[b]) sim_board::press(static_cast<sim_board::Button>(b));
    }
    sim_board::set_switch(static_cast<sim_board::SwitchPosition>(setup.position));
    sim_air::clear();
    for(const sim_air::AccessPoint& ap : setup.air) sim_air::add(ap);
    std::unique_ptr<AirWire> wire = connect_air_wire(setup.tap_fd, setup.pcap_fd);

    Channel* channel = setup.channel >= 0 ? new Channel(setup.channel) : nullptr;
    if(channel) {
        sim_board::watch_led([channel](const sim_board::Led& led, uint64_t) { channel->led_changed(led); });
    }
    sim_board::set_log_failure_handler([channel](int error) {
        /* a reader that has gone ends the run, as it ends any program writing to a pipe */
        if(error == EPIPE) _exit(kBootExitLogClosed);
        if(channel) channel->log_failed(error);
    });
    SocketPeer* peer = setup.host_fd >= 0 ? new SocketPeer(setup.host_fd, !o.virtual_time) : nullptr;
    if(peer) sim_board::attach_host_link(peer);

    SimCpuConfig cpu = {o.virtual_time ? SimTimeVirtual : SimTimeReal, 0, o.halt_on_crash};
    sim_board::boot(q73_firmware_boot, nullptr, cpu);
    if(o.virtual_time) world_keepalive(nullptr);

    /* Without a host nothing outside needs watching (board-control requests arrive as posts,
     * which reach the CPU by themselves): one run, so virtual time goes straight from one
     * deadline to the next. */
    if(!peer) {
        uint64_t cycles = o.run_for_ms ? (uint64_t)*o.run_for_ms * SIM_CYCLES_PER_TICK : UINT64_MAX;
        return sim_cpu_exit_status(sim_cpu_run_for(cycles));
    }
    /* With a host, in slices, so that a host that went away ends the boot soon after. */
    const uint32_t kSliceMs = 100;
    uint64_t ran_ms = 0;
    for(;;) {
        uint32_t slice = kSliceMs;
        if(o.run_for_ms) slice = (uint32_t)std::min<uint64_t>(kSliceMs, *o.run_for_ms - ran_ms);
        SimRunResult result = sim_board::run_ms(slice);
        if(result != SimRunTimeReached) return sim_cpu_exit_status(result);
        ran_ms += slice;
        if(o.run_for_ms && ran_ms >= *o.run_for_ms) return 0;
        if(peer && peer->gone()) return kBootExitPeerGone;
    }
}

}  // namespace q73_sim
