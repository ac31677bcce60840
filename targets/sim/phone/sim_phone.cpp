/* The simulated phone (sim_phone.h). Its state is touched on the simulated CPU only (the
 * controller's task calls the BleCentral methods, the phone's timers are board events, an
 * operation starts on the CPU); the caller's thread sees only the finished result, under
 * `lock`. */
#include "sim_phone.h"

#include <FreeRTOS.h>
#include <sim_cpu.h>
#include <sys/stat.h>
#include <task.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim_board.h"

namespace sim_phone {

namespace {

// The fixed L2CAP channels of an LE link: 4 carries ATT, 6 the Security Manager. They label what
// the phone sends; arriving PDUs come already separated, through on_att() and on_smp().
constexpr uint16_t kCidAtt = 4;
constexpr uint16_t kCidSmp = 6;
constexpr uint64_t kAttTimeoutMs = 30000;
constexpr uint64_t kSmpTimeoutMs = 30000;

// Simulated time is counted in CPU cycles: 30000 ms become 30,000,000 µs times SIM_CYCLES_PER_US.
// The 64-bit argument keeps that product from overflowing at 32 bits.
uint64_t ms_to_cycles(uint64_t ms) {
    return ms * 1000 * SIM_CYCLES_PER_US;
}

struct NameEntry {
    const char* uuid;
    const char* name;
};

/* The phone's dictionary of services and characteristics it knows by name. */
const NameEntry kNames[] = {
    {"0x1800", "Generic Access"},
    {"0x1801", "Generic Attribute"},
    {"0x180A", "Device Information"},
    {"0x180F", "Battery Service"},
    {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "Nordic UART"},
    {"0000FFE0-0000-1000-8000-00805F9B34FB", "HM10 UART"},
    {"0x2A00", "Device Name"},
    {"0x2A01", "Appearance"},
    {"0x2A05", "Service Changed"},
    {"0x2A25", "Serial Number"},
    {"0x2A27", "Hardware Revision"},
    {"0x2A26", "Software Revision"},
    {"0x2A19", "Battery Level"},
    {"0x2BED", "Battery Status"},
    {"6E400002-B5A3-F393-E0A9-E50E24DCCA9E", "Uart Rx"},
    {"6E400003-B5A3-F393-E0A9-E50E24DCCA9E", "Uart Tx"},
    {"6E400004-B5A3-F393-E0A9-E50E24DCCA9E", "Uart Cnt"},
    {"0000FFE2-0000-1000-8000-00805F9B34FB", "HM10 Rx"},
    {"0000FFE1-0000-1000-8000-00805F9B34FB", "HM10 Tx"},
    {"0x2902", "CCCD"},
};

// The comparison is exact, so entries of kNames must be spelled as uuid_text() writes them, with
// upper-case digits. An unknown UUID serves as its own name, which keeps it usable in find() and
// in the listing.
std::string name_of(const std::string& uuid) {
    for(const NameEntry& e : kNames) {
        if(uuid == e.uuid) return e.name;
    }
    return uuid;
}

// Makes the spelling of a name irrelevant: "Nordic-UART", "nordic_uart" and "Nordic UART" all
// become "nordic uart". Separators turn into spaces one for one and are not dropped, so
// "NordicUART" does not match.
std::string normalised(const std::string& text) {
    std::string out;
    for(char c : text) {
        if(c == '-' || c == '_' || c == ' ') out += ' ';
        else out += (char)std::tolower((unsigned char)c);
    }
    return out;
}

// Both sides go through normalised(), so a UUID may be given in lower case too. The word "battery"
// is a short form for the service 0x180F alone; the characteristics in it still need their own
// names, such as "battery level".
bool names_match(const std::string& wanted, const std::string& uuid, const std::string& name) {
    std::string w = normalised(wanted);
    return w == normalised(uuid) || w == normalised(name) || (w == "battery" && uuid == "0x180F");
}

// ATT sends UUIDs least significant byte first: 0F 18 becomes "0x180F", and 16 bytes are reversed
// before printing. The result is both the key into kNames and what discover_descriptors() compares
// with "0x2902", so its form must not change alone. Any other size gives "?".
std::string uuid_text(const uint8_t* bytes, size_t size) {
    char text[40];
    if(size == 2) {
        std::snprintf(text, sizeof(text), "0x%04X", bytes[0] | (bytes[1] << 8));
        return text;
    }
    if(size != 16) return "?";
    uint8_t b[16];
    for(int i = 0; i < 16; i++) b[i] = bytes[15 - i];
    std::snprintf(text, sizeof(text), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

const char* att_error_name(uint8_t code) {
    switch(code) {
    case 0x01: return "invalid handle";
    case 0x02: return "read not permitted";
    case 0x03: return "write not permitted";
    case 0x04: return "invalid PDU";
    case 0x05: return "insufficient authentication";
    case 0x06: return "request not supported";
    case 0x07: return "invalid offset";
    case 0x08: return "insufficient authorization";
    case 0x0A: return "attribute not found";
    case 0x0D: return "invalid attribute value length";
    case 0x0E: return "unlikely error";
    case 0x0F: return "insufficient encryption";
    default: return "error";
    }
}

std::string hex16(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04X", v);
    return text;
}

// Does no bounds check: the caller must know that at + 1 lies inside p. The list parsers get this
// from their entry length check, the others from testing the size of the PDU.
uint16_t le16(const std::vector<uint8_t>& p, size_t at) {
    return (uint16_t)(p[at] | (p[at + 1] << 8));
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

std::string key_hex(const uint8_t* bytes, size_t size) {
    return hex(std::vector<uint8_t>(bytes, bytes + size));
}

// The length must be exactly two digits per byte. A missing or cut value in the phone's file
// therefore returns false before anything is written, and the key keeps what it held.
bool from_hex(const std::string& text, uint8_t* out, size_t size) {
    if(text.size() != size * 2) return false;
    for(size_t i = 0; i < size; i++) {
        unsigned v;
        if(std::sscanf(text.c_str() + 2 * i, "%2x", &v) != 1) return false;
        out[i] = (uint8_t)v;
    }
    return true;
}

// Text has the most significant byte first, BleAddress the least: "11:22:33:44:55:66" puts 0x11 in
// out[5] and 0x66 in out[0]. address_text() turns it round again, so a saved address reads back
// equal. With fewer than six numbers out stays as it was.
bool parse_address(const std::string& text, BleAddress& out) {
    unsigned b[6];
    if(std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
    for(int i = 0; i < 6; i++) out[5 - i] = (uint8_t)b[i];
    return true;
}

}  // namespace

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for(uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02x", b);
        out += two;
    }
    return out;
}

// Quotes and backslashes are escaped as well as control and non-ASCII bytes, so callers can put
// the result between quotes and it remains unambiguous: the bytes 41 22 0A give A\x22\x0a.
std::string printable(const std::vector<uint8_t>& bytes) {
    std::string out;
    for(uint8_t b : bytes) {
        if(b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out += (char)b;
        } else {
            char esc[6];
            std::snprintf(esc, sizeof(esc), "\\x%02x", b);
            out += esc;
        }
    }
    return out;
}

std::string address_text(const BleAddress& a) {
    char text[20];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[5], a[4], a[3], a[2], a[1], a[0]);
    return text;
}

// Text is taken byte for byte unless hex_value is set or it begins with 0x. Spaces and colons
// between digits are dropped, so "0x4b 01" and, with hex_value, "4b:01" both give the two bytes 4B
// 01. "0x" alone is a valid empty value.
std::optional<std::vector<uint8_t>> parse_value(const std::string& text, bool hex_value, std::string& error) {
    bool is_hex = hex_value || text.rfind("0x", 0) == 0;
    if(!is_hex) return std::vector<uint8_t>(text.begin(), text.end());
    std::string digits;
    for(size_t i = text.rfind("0x", 0) == 0 ? 2 : 0; i < text.size(); i++) {
        if(text[i] == ' ' || text[i] == ':') continue;
        digits += text[i];
    }
    // This check has to come before from_hex(), whose result is ignored below: after it the digits
    // are known to be complete pairs. The cast matters because isxdigit() is undefined for
    // negative char values.
    if(digits.size() % 2 != 0 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit((unsigned char)c); })) {
        error = "'" + text + "' is no hexadecimal value: give pairs of hexadecimal digits, as 0x4b01";
        return std::nullopt;
    }
    std::vector<uint8_t> out(digits.size() / 2);
    from_hex(digits, out.data(), out.size());
    return out;
}

/* ---- The state ---- */

struct Phone::State {
    // Handed to ble_air_connect() as the object that receives the link's events.
    Phone* self = nullptr;
    Options options;

    /* identity and bond */
    BleAddress identity{};
    // Identity resolving key: private addresses for scanning and connecting are made from it, and
    // send_our_keys() gives it to the device so that it can recognise them. It must survive a
    // restart together with the bond, hence its line in the file.
    Key irk{};
    uint64_t rng = 0;
    std::optional<Bond> bond;
    std::string file_error;

    /* the link */
    bool connected = false;
    bool encrypted = false;
    BleAddress peer{};
    uint8_t peer_type = 0;
    // 23 is the ATT default on LE. The value changes through an MTU exchange and falls back with
    // the link. read_from() compares answer sizes with it and write_handle() limits values by it,
    // so it must match what the device uses.
    uint16_t mtu = 23;
    uint8_t tx_phy = 1, rx_phy = 1;
    uint16_t tx_octets = 27, rx_octets = 27;
    bool security_requested = false;
    uint32_t unexpected_confirmations = 0;
    std::vector<Service> gatt;

    /* what arrived; the caller's thread reads it under `lock` */
    mutable std::mutex lock;
    // Wakes the caller in run() when it waits on another thread. That wait tests `done`, so the
    // notification for an arrived value does not end it early.
    std::condition_variable changed;
    std::deque<Received> received;

    /* the operation in progress */
    bool busy = false;
    // busy means an operation owns the callbacks below; done means `result` is ready for run() to
    // return. finish() flips both under the lock, so a waiting thread does not see one without the
    // other.
    bool done = false;
    Result result;
    uint32_t timer = 0;     /* the operation's own deadline */
    uint32_t att_timer = 0; /* the ATT request's 30 s */
    // Continuation for the one ATT request that may be outstanding. on_att() takes it out before
    // calling it, so the continuation can install the next one by calling att() again.
    std::function<void(const std::vector<uint8_t>&)> att_answer;
    // Unlike att_answer this stays installed after a call, since one pairing step may take several
    // PDUs. A step moves on by assigning the next one.
    std::function<void(const std::vector<uint8_t>&)> smp_step;
    std::function<void()> connected_step;
    std::function<void(bool, uint8_t)> encryption_step;
    std::function<void()> received_step;
    std::function<void(State&)> timer_fn;

    /* pairing */
    bool pairing_sc = false;
    uint8_t pairing_resp_keys = 0, pairing_init_keys = 0;
    // Both stay empty in legacy pairing, and device_public also until the device's key has
    // arrived; the Secure Connections step uses that to tell whether a confirm value came too
    // early.
    std::vector<uint8_t> own_public, device_public;
    Key own_random{}, device_random{};
    Key pairing_key{};
    // Collects the keys while pairing runs. It is copied to `bond` at the very end, so a pairing
    // that breaks off leaves no half-filled bond behind.
    Bond pending_bond;
    // Counts PDUs still to come from the device, not kinds of key: each kind takes two.
    int keys_expected = 0;

    // SplitMix64: the state advances by a fixed step and the output is a mix of it. The sequence
    // depends on the seed alone, so a run with the same seed and the same order of calls repeats
    // its keys and addresses. A call added in between shifts those that follow.
    uint64_t next() {
        uint64_t z = (rng += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Draws one 64-bit word per 8 bytes and cuts the last: 10 bytes take two draws, of which 8 and
    // 2 bytes are used.
    void fill(uint8_t* out, size_t size) {
        for(size_t i = 0; i < size; i += 8) {
            uint64_t w = next();
            std::memcpy(out + i, &w, std::min<size_t>(8, size - i));
        }
    }

    /* ---- the file ---- */
    void load() {
        // Without a file name the phone keeps nothing between runs. A missing file is no error
        // either: the values the constructor set stay in force and its save() then creates the
        // file.
        if(options.file.empty()) return;
        std::ifstream in(options.file);
        if(!in) return;
        std::string line;
        Bond b;
        bool have_bond = false;
        // Lines are independent and may come in any order; an unknown first word, such as the # of
        // the comment line, is skipped. The third word is used by bond-device alone, for the
        // address type.
        while(std::getline(in, line)) {
            std::istringstream words(line);
            std::string key, value, extra;
            words >> key >> value >> extra;
            if(key == "identity") parse_address(value, identity);
            else if(key == "irk") from_hex(value, irk.data(), 16);
            else if(key == "bond-device") {
                have_bond = parse_address(value, b.device_identity);
                b.device_type = (uint8_t)std::atoi(extra.c_str());
            } else if(key == "bond-irk") from_hex(value, b.device_irk.data(), 16);
            else if(key == "bond-ltk") from_hex(value, b.ltk.data(), 16);
            else if(key == "bond-ediv") b.ediv = (uint16_t)std::atoi(value.c_str());
            else if(key == "bond-rand") from_hex(value, b.rand.data(), 8);
            else if(key == "bond-sc") b.secure_connections = value == "1";
        }
        // The bond-device line decides whether there is a bond: key lines without a readable
        // device address are dropped.
        if(have_bond) bond = b;
    }

    void save() {
        if(options.file.empty()) return;
        // Written to a second file and renamed over the first, so a reader finds either the old
        // contents or the new, not a part. The inner block matters: it closes the stream, and with
        // that flushes it, before the rename.
        std::string tmp = options.file + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            if(!out) {
                // Saving does not stop an operation; the text is kept and send_our_keys() adds it
                // to the result of the pairing.
                file_error = "cannot write " + options.file;
                return;
            }
            ::chmod(tmp.c_str(), 0600);
            out << "# the simulated phone's identity and bond (keys in the clear: a test file)\n";
            out << "identity " << address_text(identity) << "\n";
            out << "irk " << key_hex(irk.data(), 16) << "\n";
            if(bond) {
                out << "bond-device " << address_text(bond->device_identity) << " " << (int)bond->device_type << "\n";
                out << "bond-irk " << key_hex(bond->device_irk.data(), 16) << "\n";
                out << "bond-ltk " << key_hex(bond->ltk.data(), 16) << "\n";
                out << "bond-ediv " << bond->ediv << "\n";
                out << "bond-rand " << key_hex(bond->rand.data(), 8) << "\n";
                out << "bond-sc " << (bond->secure_connections ? 1 : 0) << "\n";
            }
        }
        std::rename(tmp.c_str(), options.file.c_str());
    }

    /* ---- operations ---- */
    void cancel_timers() {
        // An id of 0 means that no event is pending. The expiry functions set it to 0 themselves
        // before doing anything else, so an event that has fired is not cancelled here.
        if(timer) sim_event_cancel(timer);
        if(att_timer) sim_event_cancel(att_timer);
        timer = att_timer = 0;
        timer_fn = nullptr;
    }

    void finish(bool ok, const std::string& text) {
        // Makes the first outcome count: once an operation has ended, a late time-out or
        // disconnect finds busy false and cannot overwrite its result. Clearing the continuations
        // keeps a late PDU from driving the ended operation. It takes `lock`, which is not
        // recursive, so callers must have released it.
        if(!busy) return;
        cancel_timers();
        att_answer = nullptr;
        smp_step = nullptr;
        connected_step = nullptr;
        encryption_step = nullptr;
        received_step = nullptr;
        std::lock_guard<std::mutex> guard(lock);
        result.ok = ok;
        result.text = text;
        busy = false;
        done = true;
        changed.notify_all();
    }

    void fail(const std::string& text) { finish(false, text); }

    // There is one such timer, and a new one replaces it. sim_event_at() takes a plain function
    // and a pointer, so the lambda captures nothing and the real callback waits in timer_fn. It is
    // moved out before the call because it may set a timer again or run finish(), which clears
    // timer_fn.
    void set_timer(uint64_t ms, std::function<void(State&)> on_expiry) {
        if(timer) sim_event_cancel(timer);
        timer_fn = std::move(on_expiry);
        timer = sim_event_at(sim_cpu_now() + ms_to_cycles(ms), [](void* p) {
            State* s = static_cast<State*>(p);
            s->timer = 0;
            std::function<void(State&)> f = std::move(s->timer_fn);
            s->timer_fn = nullptr;
            if(f) f(*s);
        }, this);
    }

    // Sends a request and leaves `answer` to on_att(). The continuation is installed before the
    // send, so an answer that comes at once finds it. The 30 s run anew for each request, which
    // means a chain such as discovery may take longer in total. ATT permits one open request at a
    // time; calling this with another one open would replace its continuation.
    void att(std::vector<uint8_t> pdu, std::function<void(const std::vector<uint8_t>&)> answer) {
        att_answer = std::move(answer);
        sim_board::ble_air_send(kCidAtt, pdu);
        if(att_timer) sim_event_cancel(att_timer);
        att_timer = sim_event_at(sim_cpu_now() + ms_to_cycles(kAttTimeoutMs), [](void* p) {
            State* s = static_cast<State*>(p);
            s->att_timer = 0;
            if(!s->att_answer) return;
            s->att_answer = nullptr;
            /* after an ATT time-out nothing more may be sent on the bearer: a phone drops the link */
            sim_board::ble_air_terminate(RSI_BLE_REASON_REMOTE_USER_TERMINATED);
            // Resets the link state here, without waiting for on_disconnected().
            s->link_down();
            s->fail("the device did not answer within 30 s (ATT time-out); the phone disconnected");
        }, this);
    }

    void link_down() {
        // Puts the negotiated values back to what a new link starts with. The services found, the
        // bond and the values waiting in `received` are left alone and can still be read after a
        // disconnect.
        connected = false;
        encrypted = false;
        mtu = 23;
        tx_phy = rx_phy = 1;
        tx_octets = rx_octets = 27;
    }

    static bool is_error(const std::vector<uint8_t>& rsp, uint8_t& code) {
        // An ATT Error Response has five bytes: 0x01, the opcode refused, the handle in two bytes,
        // and the code. For 01 0A 25 00 05 the code is 5, "insufficient authentication". `code` is
        // set only when this returns true.
        if(rsp.size() == 5 && rsp[0] == 0x01) {
            code = rsp[4];
            return true;
        }
        return false;
    }

    static std::string refused(const char* what, uint8_t code) {
        char text[120];
        std::snprintf(text, sizeof(text), "the device refused the %s: %s (ATT error 0x%02X)", what, att_error_name(code), code);
        return text;
    }

    /* ---- reading: Read, then Read Blob while the answers fill the MTU ---- */
    void read_from(uint16_t handle, uint16_t at, bool blob, std::vector<uint8_t> value) {
        // Sends a plain Read (0x0A) for the start of a value and Read Blob (0x0C) for a later
        // offset. With `blob` set, exactly one Read Blob goes out, even at offset 0, and an error
        // is reported as such; without it the method calls itself until the value is complete.
        bool by_offset = blob || at;
        std::vector<uint8_t> req{(uint8_t)(by_offset ? 0x0C : 0x0A)};
        put16(req, handle);
        if(by_offset) put16(req, at);
        att(req, [this, handle, at, blob, value](const std::vector<uint8_t>& rsp) mutable {
            uint8_t code;
            if(is_error(rsp, code)) {
                /* a value that ended exactly on the boundary */
                if(!(at > 0 && !blob && code == RSI_BLE_ATT_ERR_INVALID_OFFSET)) return fail(refused("read", code));
            } else if(rsp.empty() || (rsp[0] != 0x0B && rsp[0] != 0x0D)) {
                return fail("the device's read answer is malformed");
            } else {
                value.insert(value.end(), rsp.begin() + 1, rsp.end());
                // An answer as long as the MTU may have been cut. With MTU 23 a 50-byte value
                // comes as 22, 22 and 6 bytes, read at offsets 0, 22 and 44; the third answer has
                // 7 bytes and ends the read. A 44-byte value needs a third request as well,
                // answered by an empty blob or by the invalid offset accepted above.
                if(!blob && rsp.size() == mtu) return read_from(handle, (uint16_t)value.size(), false, value);
            }
            {
                // The block releases the lock before finish(), which takes it again.
                std::lock_guard<std::mutex> guard(lock);
                result.value = value;
            }
            finish(true, hex(value) + " \"" + printable(value) + "\"");
        });
    }

    /* ---- discovery ---- */
    void discover_services(uint16_t start, std::function<void()> then) {
        // Read By Group Type for primary services (0x2800), from `start` to the end of the handle
        // range. One answer holds as many services as fit the MTU, so the method repeats from
        // behind the last one and appends to gatt. The caller has to empty gatt first.
        // Characteristics follow when the services are complete, then descriptors, then `then`.
        std::vector<uint8_t> req{0x10};
        put16(req, start);
        put16(req, 0xFFFF);
        put16(req, 0x2800);
        att(req, [this, then](const std::vector<uint8_t>& rsp) {
            uint8_t code;
            if(is_error(rsp, code)) {
                // "Attribute not found" is the normal end of the list; other codes are failures.
                if(code == 0x0A) return discover_characteristics(0, 0, then);
                return fail(refused("service discovery", code));
            }
            // An entry is start, end and UUID, so 6 bytes with a short UUID and 20 with a long
            // one. Refusing less than 6 also guarantees that the loop below advances and that len
            // - 4 does not wrap.
            if(rsp.size() < 2 || rsp[0] != 0x11 || rsp[1] < 6) return fail("the device's service list is malformed");
            size_t len = rsp[1];
            uint16_t last = 0;
            for(size_t at = 2; at + len <= rsp.size(); at += len) {
                Service s;
                s.start = le16(rsp, at);
                s.end = le16(rsp, at + 2);
                s.uuid = uuid_text(&rsp[at + 4], len - 4);
                s.name = name_of(s.uuid);
                last = s.end;
                gatt.push_back(s);
            }
            // 0xFFFF is the last possible handle, and adding 1 would wrap to 0. A `last` of 0
            // means that no entry was read, so there is nothing to continue from.
            if(last == 0xFFFF || last == 0) return discover_characteristics(0, 0, then);
            discover_services((uint16_t)(last + 1), then);
        });
    }

    void discover_characteristics(size_t index, uint16_t start, std::function<void()> then) {
        // Handles one service at a time; `start` 0 means its beginning, which works because 0 is
        // no valid handle. The answer callback captures the index and looks the service up again,
        // and does not hold the reference across the wait.
        if(index >= gatt.size()) return discover_descriptors(0, 0, then);
        Service& s = gatt[index];
        if(start == 0) start = s.start;
        // The previous answer reached the end of this service; asking for an empty range would be
        // an invalid request.
        if(start > s.end) return discover_characteristics(index + 1, 0, then);
        std::vector<uint8_t> req{0x08};
        put16(req, start);
        put16(req, s.end);
        put16(req, 0x2803);
        att(req, [this, index, then](const std::vector<uint8_t>& rsp) {
            uint8_t code;
            if(is_error(rsp, code)) {
                if(code == 0x0A) return discover_characteristics(index + 1, 0, then);
                return fail(refused("characteristic discovery", code));
            }
            // An entry is the declaration's handle (2 bytes), the properties (1), the value's
            // handle (2) and the UUID: 7 bytes with a short UUID, 21 with a long one.
            if(rsp.size() < 2 || rsp[0] != 0x09 || rsp[1] < 7) return fail("the device's characteristic list is malformed");
            size_t len = rsp[1];
            uint16_t last = 0;
            for(size_t at = 2; at + len <= rsp.size(); at += len) {
                Characteristic c;
                c.declaration = le16(rsp, at);
                c.properties = rsp[at + 2];
                c.handle = le16(rsp, at + 3);
                c.uuid = uuid_text(&rsp[at + 5], len - 5);
                c.name = name_of(c.uuid);
                last = c.declaration;
                gatt[index].characteristics.push_back(c);
            }
            if(last == 0) return discover_characteristics(index + 1, 0, then);
            // Continues behind the last declaration, not behind its value; the search is by type
            // 0x2803, so the value's own handle is passed over by the device.
            discover_characteristics(index, (uint16_t)(last + 1), then);
        });
    }

    void discover_descriptors(size_t si, size_t ci, std::function<void()> then) {
        // Steps over services whose characteristics are done, including those that have none,
        // before gatt[si] is indexed. Running out of services ends the whole discovery.
        while(si < gatt.size() && ci >= gatt[si].characteristics.size()) {
            si++;
            ci = 0;
        }
        if(si >= gatt.size()) return then();
        const Service& s = gatt[si];
        const Characteristic& c = s.characteristics[ci];
        uint16_t first = (uint16_t)(c.handle + 1);
        // Descriptors lie between the value and the next declaration, or the end of the service
        // for the last characteristic. With the value at 0x0003 and the next declaration at 0x0006
        // the range is 4 to 5.
        uint16_t last = ci + 1 < s.characteristics.size() ? (uint16_t)(s.characteristics[ci + 1].declaration - 1) : s.end;
        // 0x30 covers notify (0x10) and indicate (0x20). The descriptor sought is the CCCD, which
        // matters for those two alone, so the others cost no request.
        if(first > last || !(c.properties & 0x30)) return discover_descriptors(si, ci + 1, then);
        std::vector<uint8_t> req{0x04};
        put16(req, first);
        put16(req, last);
        att(req, [this, si, ci, then](const std::vector<uint8_t>& rsp) {
            uint8_t code;
            // An error or an unexpected answer does not end the discovery; the characteristic is
            // merely left without a CCCD, and subscribe() then refuses it. Format 1 means 2-byte
            // UUIDs, so entries of 4 bytes; otherwise they have 18.
            if(!is_error(rsp, code) && rsp.size() >= 2 && rsp[0] == 0x05) {
                size_t len = rsp[1] == 1 ? 4 : 18;
                for(size_t at = 2; at + len <= rsp.size(); at += len) {
                    if(uuid_text(&rsp[at + 2], len - 2) == "0x2902") gatt[si].characteristics[ci].cccd = le16(rsp, at);
                }
            }
            discover_descriptors(si, ci + 1, then);
        });
    }

    /* ---- pairing ---- */
    void smp(std::vector<uint8_t> pdu) { sim_board::ble_air_send(kCidSmp, pdu); }

    void pairing_keys_then_ours() {
        /* the device's keys arrive first (it is the responder); then ours go out */
        smp_step = [this](const std::vector<uint8_t>& p) {
            // This step stays installed for all of the device's key PDUs, which may come in any
            // order, and stores each in pending_bond. Codes it does not know return early, so they
            // do not count towards keys_expected.
            if(p.empty()) return;
            switch(p[0]) {
            case 0x05: return fail(std::string("pairing failed: the device sent reason ") + hex({p.size() > 1 ? p[1] : (uint8_t)0}));
            case 0x06:
                if(p.size() == 17) std::memcpy(pending_bond.ltk.data(), &p[1], 16);
                break;
            case 0x07:
                if(p.size() == 11) {
                    pending_bond.ediv = le16(p, 1);
                    std::memcpy(pending_bond.rand.data(), &p[3], 8);
                }
                break;
            case 0x08:
                if(p.size() == 17) std::memcpy(pending_bond.device_irk.data(), &p[1], 16);
                break;
            case 0x09:
                if(p.size() == 8) {
                    pending_bond.device_type = p[1];
                    std::memcpy(pending_bond.device_identity.data(), &p[2], 6);
                }
                break;
            default: return;
            }
            // Legacy pairing with both kinds of key waits for four PDUs: 0x06, 0x07, 0x08 and
            // 0x09. The last one triggers our own.
            if(--keys_expected > 0) return;
            send_our_keys();
        };
        // With nothing to wait for, no PDU would ever run the step above, so our keys go out
        // directly.
        if(keys_expected == 0) send_our_keys();
    }

    void send_our_keys() {
        // Legacy pairing distributes a long term key with its EDIV and random number as two PDUs.
        // The key made here is for the device and not kept: connect() and encrypt() use the one
        // the device sent. With Secure Connections both sides already share pairing_key.
        if((pairing_init_keys & RSI_BLE_SMP_KEY_ENC) && !pairing_sc) {
            std::vector<uint8_t> ltk(17);
            ltk[0] = 0x06;
            fill(&ltk[1], 16);
            smp(ltk);
            // The code, 2 bytes of EDIV and 8 of random number, hence 11 bytes with 10 filled.
            std::vector<uint8_t> id(11);
            id[0] = 0x07;
            fill(&id[1], 10);
            smp(id);
        }
        // The identity also takes two PDUs, the resolving key and then the address it belongs to.
        // Without them the device could not connect a later private address of this phone with the
        // bond.
        if(pairing_init_keys & RSI_BLE_SMP_KEY_ID) {
            std::vector<uint8_t> info{0x08};
            info.insert(info.end(), irk.begin(), irk.end());
            smp(info);
            std::vector<uint8_t> address{0x09, RSI_BLE_ADDR_PUBLIC};
            address.insert(address.end(), identity.begin(), identity.end());
            smp(address);
        }
        if(!(pairing_resp_keys & RSI_BLE_SMP_KEY_ID)) {
            /* the device gave no identity: it is known by the address it connected with */
            pending_bond.device_identity = peer;
            pending_bond.device_type = peer_type;
        }
        pending_bond.secure_connections = pairing_sc;
        // The key agreed in Secure Connections is itself the long term key, and encryption is then
        // started with EDIV and random number zero.
        if(pairing_sc) {
            pending_bond.ltk = pairing_key;
            pending_bond.ediv = 0;
            pending_bond.rand = {};
        }
        // The bond takes effect here, once the exchange is complete. save() comes before the
        // result is composed, so that a failure to write can be mentioned in it.
        bond = pending_bond;
        save();
        std::string how = pairing_sc ? "LE Secure Connections" : "legacy pairing";
        finish(true, "paired with " + address_text(bond->device_identity) + ": Just Works, " + how +
                         "; the key is unauthenticated (no protection against an active attacker); bond kept" +
                         (file_error.empty() ? "" : " (but " + file_error + ")"));
    }

    void encrypt_with(const Key& key, uint16_t ediv, const std::array<uint8_t, 8>& rand, std::function<void(bool, uint8_t)> then) {
        // The continuation is stored before encryption is requested, so an outcome reported at
        // once is not lost. on_encryption() runs it a single time.
        encryption_step = std::move(then);
        sim_board::ble_air_start_encryption(ediv, rand, key);
    }

    void start_pairing(bool legacy) {
        // Pairing is a chain of smp_step functions: request and response, then either public keys
        // or a confirm value, then the random values, link encryption and the key distribution.
        // The last function, send_our_keys(), finishes the operation; a failure anywhere calls
        // fail(), which removes the chain.
        pairing_sc = false;
        bool want_sc = options.secure_connections && !legacy;
        uint8_t auth = RSI_BLE_SMP_AUTH_BONDING | RSI_BLE_SMP_AUTH_MITM | (want_sc ? RSI_BLE_SMP_AUTH_SC : 0);
        pending_bond = Bond{};
        // The pairing request: input and output abilities, no out-of-band data, the authentication
        // flags, a key size of up to 16 bytes, and the keys offered by and asked of each side.
        smp({0x01, RSI_BLE_SMP_IO_KEYBOARD_DISPLAY, 0, auth, 16, 0x03, 0x03});
        // One deadline for the whole of pairing: no later step sets it again.
        set_timer(kSmpTimeoutMs, [](State& s) { s.fail("pairing timed out: the device did not finish within 30 s"); });
        smp_step = [this, want_sc](const std::vector<uint8_t>& p) {
            if(p.empty()) return;
            if(p[0] == 0x05) return fail(std::string("pairing failed: the device sent reason 0x") + hex({p.size() > 1 ? p[1] : (uint8_t)0}));
            if(p[0] != 0x02 || p.size() != 7) return fail("pairing failed: no pairing response from the device");
            // Secure Connections needs the flag from both sides. If either lacks it, pairing goes
            // on in the legacy way. Bytes 5 and 6 are the key sets the device settled on for us
            // and for itself, which may be smaller than those requested.
            pairing_sc = want_sc && (p[3] & RSI_BLE_SMP_AUTH_SC);
            pairing_init_keys = p[5];
            pairing_resp_keys = p[6];
            keys_expected = 0;
            // Two PDUs per kind: resolving key and address, or long term key and its EDIV with
            // random number. The second pair is left out in Secure Connections, so with both kinds
            // set this gives 4 for legacy pairing and 2 otherwise.
            if(pairing_resp_keys & RSI_BLE_SMP_KEY_ID) keys_expected += 2;
            if((pairing_resp_keys & RSI_BLE_SMP_KEY_ENC) && !pairing_sc) keys_expected += 2;
            fill(own_random.data(), 16);
            // Emptied so that keys of an earlier pairing do not enter the derivation in
            // send_random().
            own_public.clear();
            device_public.clear();
            if(pairing_sc) {
                own_public.resize(64);
                fill(own_public.data(), 64);
                std::vector<uint8_t> key{0x0C};
                key.insert(key.end(), own_public.begin(), own_public.end());
                smp(key);
                // Expects two PDUs in order: the public key (65 bytes with its code), after which
                // the step stays in place, then the confirm value. A confirm value before the key
                // is an error, noticed by device_public still being empty.
                smp_step = [this](const std::vector<uint8_t>& q) {
                    if(q.empty()) return;
                    if(q[0] == 0x05) return fail("pairing failed: the device gave up during the key exchange");
                    if(q[0] == 0x0C && q.size() == 65) {
                        device_public.assign(q.begin() + 1, q.end());
                        return;
                    }
                    if(q[0] != 0x03 || device_public.empty()) return fail("pairing failed: unexpected SMP code " + hex({q[0]}));
                    send_random();
                };
            } else {
                std::vector<uint8_t> confirm(17);
                confirm[0] = 0x03;
                fill(&confirm[1], 16);
                smp(confirm);
                // In legacy pairing the phone's confirm value goes first and the device's answers
                // it; in the branch above the device sends one without having received any.
                smp_step = [this](const std::vector<uint8_t>& q) {
                    if(q.empty()) return;
                    if(q[0] != 0x03) return fail("pairing failed: no confirm value from the device");
                    send_random();
                };
            }
        };
    }

    void send_random() {
        // Shared by both ways of pairing. Sends our random value, waits for the device's (17 bytes
        // with its code) and derives the key from both.
        std::vector<uint8_t> random{0x04};
        random.insert(random.end(), own_random.begin(), own_random.end());
        smp(random);
        smp_step = [this](const std::vector<uint8_t>& q) {
            if(q.empty()) return;
            if(q[0] != 0x04 || q.size() != 17) return fail("pairing failed: no random value from the device");
            std::memcpy(device_random.data(), &q[1], 16);
            pairing_key = sim_board::ble_air_derive_ltk(own_public, device_public, own_random, device_random);
            // Secure Connections adds one more exchange, the DHKey checks, before the link may be
            // encrypted. Legacy pairing goes there directly.
            if(pairing_sc) {
                std::vector<uint8_t> check(17);
                check[0] = 0x0D;
                fill(&check[1], 16);
                smp(check);
                smp_step = [this](const std::vector<uint8_t>& r) {
                    if(r.empty()) return;
                    if(r[0] != 0x0D) return fail("pairing failed: no DHKey check from the device");
                    start_link_encryption();
                };
            } else {
                start_link_encryption();
            }
        };
    }

    void start_link_encryption() {
        // Without a step, on_smp() ignores what arrives until encryption is on. EDIV and random
        // number are zero because this key comes from the running pairing, not from a stored bond.
        // The key distribution waits for the outcome, since those keys may travel on an encrypted
        // link only.
        smp_step = nullptr;
        encrypt_with(pairing_key, 0, {}, [this](bool on, uint8_t error) {
            if(!on) return fail("pairing failed: the device did not encrypt the link (error 0x" + hex({error}) + ")");
            encrypted = true;
            pairing_keys_then_ours();
        });
    }
};

/* ---- Phone ---- */

Phone::Phone(Options options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.self = this;
    s.options = std::move(options);
    s.rng = s.options.seed ^ 0x70686F6E65ull;
    s.identity = s.options.identity;
    // The order matters: the generated key and the given identity are defaults that load()
    // replaces with those from the file, and save() then writes the result back. After the first
    // run with a file, the identity in the file wins over the one in the options.
    s.fill(s.irk.data(), 16);
    s.load();
    s.save();
}

Phone::~Phone() {
    State& s = *state_;
    // The link, a pending connection request and the timers all refer to this object, so each is
    // ended before the state goes away.
    if(s.connected) sim_board::ble_air_vanish();
    sim_board::ble_air_cancel_connect();
    s.cancel_timers();
}

// Runs one operation from start to result. `start` executes on the simulated CPU and begins the
// work; callbacks carry it on until finish() sets `done`. An operation must therefore reach
// finish() or fail() on each path, or it ends here with the time limit. limit_ms is chosen longer
// than the operation's own deadlines, so that their more exact message is the one returned.
Result Phone::run(const std::function<void(State&)>& start, uint32_t limit_ms) {
    State& s = *state_;
    {
        // Claiming the phone and clearing the old result are one step under the lock: of two
        // callers, the second gets the busy answer and leaves the first one's result untouched.
        std::lock_guard<std::mutex> guard(s.lock);
        if(s.busy) return Result{false, "the phone is busy with another operation", {}, {}};
        s.busy = true;
        s.done = false;
        s.result = Result{};
    }
    auto is_done = [&s] {
        std::lock_guard<std::mutex> guard(s.lock);
        return s.done;
    };
    switch(s.options.driver) {
    case Driver::PausedCpu:
        // The caller holds the CPU here, so `start` can be called directly; simulated time must
        // then be driven forward until the result is there.
        start(s);
        if(s.options.run_until) s.options.run_until(is_done, limit_ms);
        else sim_board::run_until(is_done, limit_ms, 1000);
        break;
    case Driver::FirmwareThread:
        start(s);
        // Called from a task of the firmware itself: the delay lets other tasks and events run
        // between the checks. The limit is counted in ticks.
        for(uint32_t i = 0; i < limit_ms && !is_done(); i++) vTaskDelay(1);
        break;
    case Driver::OtherThread: {
        struct Ctx {
            std::function<void(State&)> start;
            State* s;
        };
        // On another thread the start must be handed over to the simulated CPU. It is copied to
        // the heap because it runs later, possibly after this call has given up waiting, and the
        // posted function deletes the copy.
        sim_post([](void* p) {
            Ctx* c = static_cast<Ctx*>(p);
            c->start(*c->s);
            delete c;
        }, new Ctx{start, &s});
        std::unique_lock<std::mutex> guard(s.lock);
        // This limit runs in real time, unlike those of the operation, so 5 s are added for a
        // simulation that lags behind. Testing `done` covers an operation that finished before the
        // wait began.
        s.changed.wait_for(guard, std::chrono::milliseconds(limit_ms + 5000), [&s] { return s.done; });
        break;
    }
    }
    std::lock_guard<std::mutex> guard(s.lock);
    if(!s.done) {
        // Frees the phone for the next operation; a result that arrives from now on is dropped by
        // finish().
        s.busy = false;
        return Result{false, "the phone's operation did not finish in time", {}, {}};
    }
    return s.result;
}

Result Phone::scan(uint32_t ms) {
    return run([ms](State& s) {
        // The air is looked at once, when the time is up, not throughout the interval. The report
        // therefore shows what is advertised at that moment, and finding nothing is a successful
        // scan too.
        s.set_timer(ms, [](State& st) {
            BleAddress as = sim_board::ble_air_make_rpa(st.irk, (uint32_t)st.next());
            std::optional<sim_board::BleAdvertisement> a = sim_board::ble_air_scan(as, RSI_BLE_ADDR_RANDOM);
            if(!a) return st.finish(true, "no device is advertising");
            std::string line = "device " + address_text(a->address) + (a->address_type ? " random" : " public") +
                               (a->connectable ? " connectable" : " not-connectable");
            std::vector<uint8_t> all = a->data;
            // Advertising data and scan response use the same list format, so they are joined and
            // parsed as one: the name may be in either.
            all.insert(all.end(), a->scan_response.begin(), a->scan_response.end());
            std::string name, services;
            for(size_t at = 0; at + 1 < all.size();) {
                // An entry's length counts its type byte but not itself. 03 03 0F 18 is type 0x03
                // with n = 2 bytes of data, the service 0x180F, and the next entry begins 4 bytes
                // on. A zero length or one that passes the end stops the parsing.
                size_t len = all[at];
                if(len == 0 || at + 1 + len > all.size()) break;
                uint8_t type = all[at + 1];
                const uint8_t* d = &all[at + 2];
                size_t n = len - 1;
                if(type == 0x08 || type == 0x09) name.assign((const char*)d, n);
                if(type == 0x02 || type == 0x03) {
                    for(size_t i = 0; i + 1 < n; i += 2) services += (services.empty() ? "" : ",") + uuid_text(d + i, 2);
                }
                at += 1 + len;
            }
            if(!name.empty()) line += " name \"" + printable(std::vector<uint8_t>(name.begin(), name.end())) + "\"";
            if(!services.empty()) line += " services " + services;
            if(sim_board::ble_air_rpa_matches(a->address, st.bond ? st.bond->device_irk : Key{})) line += " (our bonded device)";
            line += " rssi " + std::to_string(a->rssi) + " data " + hex(a->data) + " scan-response " +
                    (a->scan_response.empty() ? "-" : hex(a->scan_response));
            {
                std::lock_guard<std::mutex> guard(st.lock);
                st.result.lines.push_back(line);
            }
            st.finish(true, line);
        });
    }, ms + 1000);
}

Result Phone::connect(bool identity_address, uint32_t timeout_ms) {
    return run([identity_address, timeout_ms](State& s) {
        if(s.connected) return s.fail("already connected to " + address_text(s.peer) + ": phone disconnect first");
        sim_board::BleConnectRequest r;
        r.address_type = identity_address ? RSI_BLE_ADDR_PUBLIC : RSI_BLE_ADDR_RANDOM;
        // Normally the phone connects under a private address, freshly made from its resolving
        // key. A bonded device can trace it to the identity through that key.
        r.address = identity_address ? s.identity : sim_board::ble_air_make_rpa(s.irk, (uint32_t)s.next());
        r.interval = s.options.interval;
        // Feature bits as the controller exchanges them: 0x01 is encryption, 0x20 the data length
        // extension, and bit 0 of the second byte the 2M PHY. Without the length extension a
        // packet carries at most 27 bytes, with it 251.
        r.features[0] = 0x01 | (s.options.length_extension ? 0x20 : 0);
        r.features[1] = s.options.le_2m ? 0x01 : 0;
        r.max_rx_octets = s.options.length_extension ? 251 : 27;
        // What follows once the link is up: encryption if the device is the bonded one, then the
        // MTU exchange, then discovery, whose end finishes the operation. Written from the last
        // part to the first, because each lambda captures the one that comes after it.
        s.connected_step = [&s] {
            std::string how = "connected to " + address_text(s.peer);
            auto rest = [&s, how](std::string note) {
                auto after_mtu = [&s, how, note] {
                    // Discovery appends, so services from an earlier connection have to go first.
                    s.gatt.clear();
                    s.discover_services(1, [&s, how, note] {
                        s.finish(true, how + (s.encrypted ? ", encrypted with our bond" : ", not encrypted") + note +
                                           ", MTU " + std::to_string(s.mtu) + ", " + std::to_string(s.gatt.size()) +
                                           " services");
                    });
                };
                if(s.options.mtu == 0) return after_mtu();
                std::vector<uint8_t> req{0x02};
                put16(req, s.options.mtu);
                s.att(req, [&s, after_mtu](const std::vector<uint8_t>& rsp) {
                    // A refused MTU exchange is no failure here: the link stays at 23 and
                    // discovery goes on, whereas mtu() reports it.
                    if(rsp.size() == 3 && rsp[0] == 0x03) {
                        uint16_t server = le16(rsp, 1);
                        // The smaller offer counts, but not less than 23: 247 from the device and
                        // 185 from us give 185.
                        s.mtu = std::max<uint16_t>(23, std::min(server, s.options.mtu));
                    }
                    after_mtu();
                });
            };
            // The device may show its identity address or a private one; the second is recognised
            // with the resolving key it gave during pairing.
            bool ours = s.bond && (s.peer == s.bond->device_identity ||
                                   sim_board::ble_air_rpa_matches(s.peer, s.bond->device_irk));
            if(!ours) return rest("");
            s.encrypt_with(s.bond->ltk, s.bond->ediv, s.bond->rand, [&s, rest](bool on, uint8_t error) {
                if(on) {
                    s.encrypted = true;
                    return rest("");
                }
                // A device that has lost the bond does not end the connection. It continues
                // unencrypted and the note tells the user why.
                rest(" (the device refused our bond, error 0x" + hex({error}) + ": phone pair to pair again)");
            });
        };
        // This deadline covers the connecting alone: on_connected() cancels it, and the ATT
        // time-out watches the steps after that. The request itself comes last, when the step and
        // the timer are in place.
        s.set_timer(timeout_ms, [timeout_ms](State& st) {
            sim_board::ble_air_cancel_connect();
            st.fail("the device took no connection within " + std::to_string(timeout_ms) +
                    " ms: it does not advertise, or only to its bonded phone (phone scan shows it)");
        });
        sim_board::ble_air_connect(s.self, r);
    }, timeout_ms + 4 * 30000);
}

Result Phone::pair(bool legacy) {
    return run([legacy](State& s) {
        if(!s.connected) return s.fail("not connected: phone connect first");
        // The old bond goes, in the file too, before the new pairing starts. If that pairing
        // fails, the phone has no bond.
        if(s.bond) {
            s.bond.reset();
            s.save();
        }
        s.start_pairing(legacy);
    }, kSmpTimeoutMs + 5000);
}

Result Phone::encrypt() {
    return run([](State& s) {
        if(!s.connected) return s.fail("not connected: phone connect first");
        if(!s.bond) return s.fail("no bond with this device: phone pair first");
        s.encrypt_with(s.bond->ltk, s.bond->ediv, s.bond->rand, [&s](bool on, uint8_t error) {
            if(!on) return s.fail("the device refused our bond (error 0x" + hex({error}) + "): phone pair to pair again");
            s.encrypted = true;
            s.finish(true, "encrypted with our bond");
        });
        // Stays below the 45 s that run() allows, so this text is reported and not the general
        // one.
        s.set_timer(40000, [](State& st) { st.fail("the device did not start encryption within 40 s"); });
    }, 45000);
}

Result Phone::mtu(uint16_t mtu) {
    return run([mtu](State& s) {
        if(!s.connected) return s.fail("not connected: phone connect first");
        std::vector<uint8_t> req{0x02};
        put16(req, mtu);
        s.att(req, [&s, mtu](const std::vector<uint8_t>& rsp) {
            uint8_t code;
            if(State::is_error(rsp, code)) return s.fail(State::refused("MTU exchange", code));
            if(rsp.size() != 3 || rsp[0] != 0x03) return s.fail("the device's MTU answer is malformed");
            uint16_t server = le16(rsp, 1);
            // Takes the smaller of the two offers, with 23 as the floor. s.mtu is changed only
            // after a valid answer, so a refusal leaves the link as it was.
            s.mtu = std::max<uint16_t>(23, std::min(server, mtu));
            s.finish(true, "MTU " + std::to_string(s.mtu) + " (the device takes " + std::to_string(server) + ")");
        });
    }, kAttTimeoutMs + 5000);
}

Result Phone::discover() {
    Result r = run([](State& s) {
        if(!s.connected) return s.fail("not connected: phone connect first");
        s.gatt.clear();
        s.discover_services(1, [&s] { s.finish(true, std::to_string(s.gatt.size()) + " services"); });
    }, 4 * kAttTimeoutMs);
    if(!r.ok) return r;
    // The listing is built after run() has returned, from the finished gatt. A failed discovery
    // returns above without lines, though gatt may hold the part found so far.
    for(const Service& sv : state_->gatt) {
        r.lines.push_back("service " + hex16(sv.start) + ".." + hex16(sv.end) + " " + sv.uuid + " \"" + sv.name + "\"");
        for(const Characteristic& c : sv.characteristics) {
            std::string props;
            if(c.properties & 0x02) props += " read";
            if(c.properties & 0x04) props += " write-without-response";
            if(c.properties & 0x08) props += " write";
            if(c.properties & 0x10) props += " notify";
            if(c.properties & 0x20) props += " indicate";
            r.lines.push_back("  characteristic " + hex16(c.handle) + " " + c.uuid + " \"" + c.name + "\"" + props +
                              (c.cccd ? " cccd " + hex16(c.cccd) : ""));
        }
    }
    return r;
}

std::optional<Characteristic> Phone::find(const std::string& service, const std::string& characteristic) const {
    const State& s = *state_;
    // #HANDLE addresses an attribute directly and ignores the service. Base 0 lets "#0x12" and
    // "#18" mean the same. A handle that discovery did not see still gives a characteristic with
    // nothing but that handle, so it can be tried on the device.
    if(!characteristic.empty() && characteristic[0] == '#') {
        uint16_t handle = (uint16_t)std::strtoul(characteristic.c_str() + 1, nullptr, 0);
        for(const Service& sv : s.gatt) {
            for(const Characteristic& c : sv.characteristics) {
                if(c.handle == handle || c.cccd == handle) return c;
            }
        }
        Characteristic raw;
        raw.handle = handle;
        return raw;
    }
    // Searches what the last discovery left in gatt; nothing is asked of the device. If a service
    // matches but lacks the characteristic, the search goes on to further services of that name.
    for(const Service& sv : s.gatt) {
        if(!names_match(service, sv.uuid, sv.name)) continue;
        for(const Characteristic& c : sv.characteristics) {
            if(names_match(characteristic, c.uuid, c.name)) return c;
        }
    }
    return std::nullopt;
}

namespace {

std::string not_found(const std::string& service, const std::string& characteristic) {
    return "no characteristic '" + characteristic + "' in a service '" + service +
           "' on the device: phone discover lists them (names, UUIDs, or #HANDLE)";
}

}  // namespace

Result Phone::read_handle(uint16_t handle, uint16_t offset, bool blob) {
    return run([handle, offset, blob](State& s) {
        if(!s.connected) return s.fail("not connected: phone connect first");
        s.read_from(handle, offset, blob, {});
    }, 10 * kAttTimeoutMs);
}

Result Phone::read(const std::string& service, const std::string& characteristic) {
    std::optional<Characteristic> c = find(service, characteristic);
    if(!c) return Result{false, not_found(service, characteristic), {}, {}};
    // find() also matches the handle of a CCCD and then returns the characteristic it belongs to.
    // Reading c->handle would give the value instead, so a handle typed by the user is taken as it
    // is.
    return read_handle(characteristic[0] == '#' ? (uint16_t)std::strtoul(characteristic.c_str() + 1, nullptr, 0) : c->handle);
}

Result Phone::write_handle(uint16_t handle, const std::vector<uint8_t>& value, bool with_response) {
    return run([handle, value, with_response](State& s) {
        if(!s.connected) return s.fail("not connected: phone connect first");
        // The opcode and the handle take 3 bytes of the MTU: at 23 a write carries up to 20.
        // Longer values are refused, not split.
        if(value.size() + 3 > s.mtu) {
            return s.fail("the value has " + std::to_string(value.size()) + " bytes, more than the MTU of " +
                          std::to_string(s.mtu) + " takes in one write (" + std::to_string(s.mtu - 3) + ")");
        }
        // 0x12 is a Write Request, which the device answers; 0x52 is a Write Command, which has no
        // answer, so the operation ends as soon as it is sent and success says nothing about the
        // device accepting it.
        std::vector<uint8_t> req{(uint8_t)(with_response ? 0x12 : 0x52)};
        put16(req, handle);
        req.insert(req.end(), value.begin(), value.end());
        if(!with_response) {
            sim_board::ble_air_send(kCidAtt, req);
            return s.finish(true, "written without response");
        }
        s.att(req, [&s](const std::vector<uint8_t>& rsp) {
            uint8_t code;
            if(State::is_error(rsp, code)) return s.fail(State::refused("write", code));
            if(rsp.size() != 1 || rsp[0] != 0x13) return s.fail("the device's write answer is malformed");
            s.finish(true, "written");
        });
    }, kAttTimeoutMs + 5000);
}

Result Phone::write(const std::string& service, const std::string& characteristic, const std::vector<uint8_t>& value,
                    bool with_response) {
    std::optional<Characteristic> c = find(service, characteristic);
    if(!c) return Result{false, not_found(service, characteristic), {}, {}};
    return write_handle(c->handle, value, with_response);
}

Result Phone::subscribe(const std::string& service, const std::string& characteristic, bool indicate) {
    std::optional<Characteristic> c = find(service, characteristic);
    if(!c) return Result{false, not_found(service, characteristic), {}, {}};
    if(!c->cccd) return Result{false, "'" + characteristic + "' neither notifies nor indicates (it has no CCCD)", {}, {}};
    // Notifications are preferred where the characteristic has them, unless indications are asked
    // for and offered. Properties 0x30 with `indicate` set give 0x02; with 0x20 alone it is 0x02
    // in either case.
    bool notify = (c->properties & 0x10) && !(indicate && (c->properties & 0x20));
    uint8_t bits = notify ? 0x01 : 0x02;
    // A CCCD is a 16-bit value sent low byte first: 01 00 turns on notifications, 02 00
    // indications.
    Result r = write_handle(c->cccd, {bits, 0});
    if(r.ok) r.text = std::string("subscribed to ") + (notify ? "notifications" : "indications") + " of " + c->name;
    return r;
}

Result Phone::unsubscribe(const std::string& service, const std::string& characteristic) {
    std::optional<Characteristic> c = find(service, characteristic);
    if(!c) return Result{false, not_found(service, characteristic), {}, {}};
    if(!c->cccd) return Result{false, "'" + characteristic + "' has no CCCD", {}, {}};
    Result r = write_handle(c->cccd, {0, 0});
    if(r.ok) r.text = "unsubscribed from " + c->name;
    return r;
}

namespace {

std::string describe(const Received& r) {
    return std::string(r.indication ? "indication " : "notification ") + r.service + " / " + r.characteristic + " " +
           hex(r.value) + " \"" + printable(r.value) + "\"";
}

}  // namespace

Result Phone::wait(uint32_t ms) {
    return run([ms](State& s) {
        // Takes the oldest value from the queue and finishes the operation with it. The lock
        // covers the queue and the result, and is released before finish() takes it.
        auto take = [&s]() -> bool {
            Received r;
            {
                std::lock_guard<std::mutex> guard(s.lock);
                if(s.received.empty()) return false;
                r = s.received.front();
                s.received.pop_front();
                s.result.value = r.value;
            }
            s.finish(true, describe(r));
            return true;
        };
        // A value that came earlier is returned at once. Otherwise on_att() calls the step after
        // it has queued the next one, so `take` finds it there.
        if(take()) return;
        s.received_step = [take] { take(); };
        s.set_timer(ms, [ms](State& st) {
            st.fail("nothing arrived within " + std::to_string(ms) + " ms: phone subscribe SERVICE CHAR first?");
        });
    }, ms + 1000);
}

Result Phone::disconnect() {
    return run([](State& s) {
        if(!s.connected) return s.fail("not connected");
        sim_board::ble_air_terminate(RSI_BLE_REASON_REMOTE_USER_TERMINATED);
        // The state is reset here, so if on_disconnected() comes later it sees no connection and
        // does not fail an operation begun in the meantime.
        s.link_down();
        s.finish(true, "disconnected");
    }, 1000);
}

Result Phone::vanish() {
    return run([](State& s) {
        if(!s.connected) return s.fail("not connected");
        // Unlike disconnect(), no reason code is sent: the phone simply falls silent, and the
        // device has to notice that by itself.
        sim_board::ble_air_vanish();
        s.link_down();
        s.finish(true, "out of range: the device drops the link after its supervision time-out");
    }, 1000);
}

Result Phone::forget() {
    return run([](State& s) {
        bool had = s.bond.has_value();
        // Drops the phone's side alone; the device is told nothing and may keep its keys. An
        // existing link is not touched either.
        s.bond.reset();
        s.save();
        s.finish(true, had ? "bond dropped" : "no bond to drop");
    }, 1000);
}

Result Phone::raw_att(const std::vector<uint8_t>& pdu, bool expect_answer) {
    return run([pdu, expect_answer](State& s) {
        if(!s.connected) return s.fail("not connected: phone connect first");
        // Needed for commands, which get no answer: waiting for one would end in the ATT time-out
        // and a dropped link.
        if(!expect_answer) {
            sim_board::ble_air_send(kCidAtt, pdu);
            return s.finish(true, "sent");
        }
        s.att(pdu, [&s](const std::vector<uint8_t>& rsp) {
            {
                std::lock_guard<std::mutex> guard(s.lock);
                s.result.value = rsp;
            }
            // Any answer counts as success here, an ATT error included; the caller judges the
            // bytes.
            s.finish(true, hex(rsp));
        });
    }, kAttTimeoutMs + 5000);
}

Result Phone::status() {
    // Runs as an operation so that the state is read on the simulated CPU. While another operation
    // is in progress it gets the busy answer like the rest.
    return run([](State& s) {
        std::string text = s.connected ? "connected to " + address_text(s.peer) + (s.encrypted ? ", encrypted" : ", not encrypted") +
                                             ", MTU " + std::to_string(s.mtu) + ", PHY " + (s.tx_phy == 2 ? "2M" : "1M") +
                                             ", data length " + std::to_string(s.tx_octets)
                                       : std::string("not connected");
        text += s.bond ? "; bonded with " + address_text(s.bond->device_identity) : "; no bond";
        text += "; identity " + address_text(s.identity);
        size_t waiting;
        {
            std::lock_guard<std::mutex> guard(s.lock);
            waiting = s.received.size();
        }
        text += "; " + std::to_string(waiting) + " values waiting";
        if(s.security_requested) text += "; the device asked us to pair";
        s.finish(true, text);
    }, 1000);
}

bool Phone::connected() const {
    return state_->connected;
}
bool Phone::encrypted() const {
    return state_->encrypted;
}
std::optional<Bond> Phone::bond() const {
    return state_->bond;
}
std::vector<Service> Phone::services() const {
    return state_->gatt;
}
std::deque<Received> Phone::received() const {
    // on_att() appends on the simulated CPU, hence the copy under the lock. Nothing is consumed,
    // so wait() still finds the same values.
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->received;
}
BleAddress Phone::identity() const {
    return state_->identity;
}

/* ---- BleCentral ---- */

void Phone::on_connected(const BleAddress& advertiser, uint8_t advertiser_type) {
    State& s = *state_;
    s.connected = true;
    s.encrypted = false;
    s.peer = advertiser;
    s.peer_type = advertiser_type;
    // A new link starts unencrypted, with the default MTU and no pairing request from the device,
    // whatever the last one had.
    s.mtu = 23;
    s.security_requested = false;
    // The timer running now is the connect deadline. It has to stop before the step below, which
    // may take longer than the time allowed for connecting.
    if(s.timer) {
        sim_event_cancel(s.timer);
        s.timer = 0;
    }
    // Moved out first, since the step may end the operation and finish() clears the member. A
    // moved-from std::function has no specified content, hence the explicit reset.
    if(auto step = std::move(s.connected_step)) {
        s.connected_step = nullptr;
        step();
    }
}

void Phone::on_disconnected(uint8_t reason) {
    State& s = *state_;
    // Remembered before link_down() clears it. An operation is failed only if there was a link to
    // lose; one that is still waiting to connect goes on.
    bool was = s.connected;
    s.link_down();
    if(s.busy && was) {
        char text[96];
        std::snprintf(text, sizeof(text), "the device disconnected (reason 0x%02X)", reason);
        s.fail(text);
    }
}

void Phone::on_att(const std::vector<uint8_t>& pdu) {
    State& s = *state_;
    if(pdu.empty()) return;
    uint8_t op = pdu[0];
    // Notifications (0x1B) and indications (0x1D) may arrive between a request and its answer.
    // They are dealt with first, so that they are not taken for that answer.
    if(op == 0x1B || op == 0x1D) {
        if(pdu.size() < 3) return;
        Received r;
        r.indication = op == 0x1D;
        r.handle = le16(pdu, 1);
        r.value.assign(pdu.begin() + 3, pdu.end());
        // The handle serves as the name until the loop finds the characteristic in the discovered
        // services.
        r.service = r.characteristic = hex16(r.handle);
        for(const Service& sv : s.gatt) {
            for(const Characteristic& c : sv.characteristics) {
                if(c.handle == r.handle) {
                    r.service = sv.name;
                    r.characteristic = c.name;
                }
            }
        }
        // The device may not send its next indication until this one is confirmed, so the phone
        // does so at once, whether or not wait() is running.
        if(r.indication) sim_board::ble_air_send(kCidAtt, {0x1E});
        {
            std::lock_guard<std::mutex> guard(s.lock);
            s.received.push_back(std::move(r));
            s.changed.notify_all();
        }
        // Cleared before the call and run after the lock is released: the step takes the value
        // from the queue and finishes the operation, and both need the lock.
        if(auto step = s.received_step) {
            s.received_step = nullptr;
            step();
        }
        return;
    }
    if(op == 0x1E) {
        s.unexpected_confirmations++; /* a confirmation for an indication we never sent */
        return;
    }
    if(auto answer = std::move(s.att_answer)) {
        s.att_answer = nullptr;
        // The timer stops before the answer is processed, because the continuation often sends the
        // next request, which starts a timer of its own. A PDU with no request open is ignored.
        if(s.att_timer) {
            sim_event_cancel(s.att_timer);
            s.att_timer = 0;
        }
        answer(pdu);
    }
}

void Phone::on_smp(const std::vector<uint8_t>& pdu) {
    State& s = *state_;
    if(!pdu.empty() && pdu[0] == 0x0B) {
        // A Security Request is only noted, for status(): pairing starts when the caller asks for
        // it. It is kept from smp_step, which would treat it as an unexpected PDU.
        s.security_requested = true;
        return;
    }
    if(s.smp_step) {
        // The copy keeps the running function alive: a step replaces smp_step with the next one,
        // or ends the operation, which clears it. Calling the member itself would destroy the
        // lambda while it runs.
        auto step = s.smp_step;
        step(pdu);
    }
}

void Phone::on_encryption(bool on, uint8_t error) {
    State& s = *state_;
    // Set even when no operation waits for the outcome. A failure leaves the flag alone and
    // reaches the waiting step with its error code.
    if(on) s.encrypted = true;
    if(auto step = std::move(s.encryption_step)) {
        s.encryption_step = nullptr;
        step(on, error);
    }
}

void Phone::on_phy(uint8_t tx_phy, uint8_t rx_phy) {
    state_->tx_phy = tx_phy;
    state_->rx_phy = rx_phy;
}

void Phone::on_data_length(uint16_t tx_octets, uint16_t rx_octets) {
    /* the device's transmit is our receive */
    state_->rx_octets = tx_octets;
    state_->tx_octets = rx_octets;
}

}  // namespace sim_phone
