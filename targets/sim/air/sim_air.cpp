/*
 * Simulates the access points around a Wi-Fi station, its join to one of them and the frames
 * carried both ways. One World behind one mutex holds the state, and access points are handed out
 * as copies with the passphrase blanked. Station frames go straight to the wired sink, while
 * frames towards the station wait in a queue until take_station_frame(). add(), remove(), the
 * setters and wired_send() call the listener once the mutex is free. A SHA-1, HMAC and PBKDF2
 * chain lets join() accept a raw pre-shared key.
 */
#include "sim_air.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace sim_air {

namespace {

/* Frames waiting for the station beyond this are dropped, as a radio's queue would. */
constexpr size_t kStationQueueLimit = 64;

struct World {
    std::mutex lock;
    std::vector<AccessPoint> aps;
    std::optional<std::string> joined; /* SSID the station is associated with */
    std::deque<std::vector<uint8_t>> to_station;
    std::function<void()> listener;
    FrameSink wired;
};

World& world() {
    static World w;
    return w;
}

// The caller must hold the lock. The pointer is good only until the lock is released or the list
// changes, since adding or erasing can move the elements.
AccessPoint* find_locked(World& w, const std::string& ssid) {
    for(AccessPoint& ap : w.aps) {
        if(ap.ssid == ssid) return &ap;
    }
    return nullptr;
}

// Must be called without the lock, which is not recursive. Running a copy lets the listener call
// back into these functions, even to replace itself.
void notify() {
    std::function<void()> listener;
    {
        std::lock_guard<std::mutex> guard(world().lock);
        listener = world().listener;
    }
    if(listener) listener();
}

/* ---- SHA-1 and PBKDF2, for WPA pre-shared keys ---- */

struct Sha1 {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    uint8_t block[64];
    size_t used = 0;
    uint64_t total = 0;

    static uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

    void compress() {
        uint32_t w[80];
        for(int i = 0; i < 16; i++) {
            w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
                   block[4 * i + 3];
        }
        for(int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for(int i = 0; i < 80; i++) {
            uint32_t f, k;
            if(i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if(i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if(i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    void update(const uint8_t* data, size_t size) {
        total += size;
        while(size > 0) {
            size_t n = std::min(size, sizeof(block) - used);
            std::memcpy(block + used, data, n);
            used += n;
            data += n;
            size -= n;
            // Compresses as soon as the block is full, so used stays below 64 between calls and
            // finish() has room for the 0x80 byte.
            if(used == sizeof(block)) {
                compress();
                used = 0;
            }
        }
    }
    std::array<uint8_t, 20> finish() {
        // Taken before the padding, because update() also counts the padding bytes in total.
        uint64_t bits = total * 8;
        uint8_t pad = 0x80;
        update(&pad, 1);
        // Zeros run up to byte 56, leaving 8 for the length: a 3-byte message has used at 4 after
        // 0x80 and takes 52 zeros. With 60 bytes used is 61, so the zeros first complete this
        // block and then fill another to 56.
        uint8_t zero = 0;
        while(used != 56) update(&zero, 1);
        uint8_t length[8];
        for(int i = 0; i < 8; i++) length[i] = (uint8_t)(bits >> (56 - 8 * i));
        update(length, 8);
        std::array<uint8_t, 20> out;
        for(int i = 0; i < 20; i++) out[i] = (uint8_t)(h[i / 4] >> (24 - 8 * (i % 4)));
        return out;
    }
};

std::array<uint8_t, 20> hmac_sha1(const std::string& key, const uint8_t* data, size_t size) {
    uint8_t k[64] = {};
    if(key.size() > 64) {
        Sha1 s;
        s.update(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        std::array<uint8_t, 20> d = s.finish();
        std::memcpy(k, d.data(), d.size());
    } else {
        std::memcpy(k, key.data(), key.size());
    }
    uint8_t ipad[64], opad[64];
    for(int i = 0; i < 64; i++) {
        ipad[i] = k[i] ^ 0x36;
        opad[i] = k[i] ^ 0x5C;
    }
    Sha1 inner;
    inner.update(ipad, 64);
    inner.update(data, size);
    std::array<uint8_t, 20> i = inner.finish();
    Sha1 outer;
    outer.update(opad, 64);
    outer.update(i.data(), i.size());
    return outer.finish();
}

bool is_hex_key(const std::string& key) {
    return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

std::string hex(const uint8_t* data, size_t size) {
    std::string out;
    char two[3];
    for(size_t i = 0; i < size; i++) {
        std::snprintf(two, sizeof(two), "%02x", data[i]);
        out += two;
    }
    return out;
}

bool is_wpa_family(Security s) {
    return s == Security::Wpa || s == Security::Wpa2 || s == Security::WpaWpa2Mixed || s == Security::Wpa3 ||
           s == Security::Wpa3Transition;
}

/* Whether a station asking for `asked` can join an access point of `offered`: the same
 * mode, or a mixed mode on either side that covers the other. */
bool security_matches(Security offered, Security asked) {
    if(offered == asked) return true;
    // Works one way, so it is tried in both orders: a Wpa2 request fits a WpaWpa2Mixed access
    // point and the reverse. Two different mixed modes do not match, though both cover Wpa2.
    auto covers = [](Security mixed, Security plain) {
        return (mixed == Security::WpaWpa2Mixed && (plain == Security::Wpa || plain == Security::Wpa2)) ||
               (mixed == Security::Wpa3Transition && (plain == Security::Wpa2 || plain == Security::Wpa3));
    };
    return covers(offered, asked) || covers(asked, offered);
}

// Indexed by the value of Security, so the order must follow the enum; parse_security() also
// relies on there being eight.
const char* const kSecurityNames[] = {"open", "wpa", "wpa2", "wep", "wpa-wpa2", "wpa3", "wpa3-transition",
                                      "wpa2-enterprise"};

}  // namespace

// FNV-1a hash of the SSID, placed big-endian after two fixed bytes; 0x02 marks a locally
// administered unicast address. An empty SSID leaves the starting value 0x811C9DC5 and gives
// 02:a1:81:1c:9d:c5.
Bssid bssid_of(const std::string& ssid) {
    uint32_t h = 2166136261u;
    for(unsigned char c : ssid) h = (h ^ c) * 16777619u;
    return {0x02, 0xA1, (uint8_t)(h >> 24), (uint8_t)(h >> 16), (uint8_t)(h >> 8), (uint8_t)h};
}

// Each PBKDF2 block is the XOR of 4096 chained HMACs, the first over the SSID and block number,
// the rest over the previous result. One call therefore costs 8192 HMACs.
std::array<uint8_t, 32> wpa_psk(const std::string& passphrase, const std::string& ssid) {
    std::array<uint8_t, 32> out{};
    for(uint32_t block = 1; block <= 2; block++) {
        std::vector<uint8_t> salt(ssid.begin(), ssid.end());
        for(int i = 3; i >= 0; i--) salt.push_back((uint8_t)(block >> (8 * i)));
        std::array<uint8_t, 20> u = hmac_sha1(passphrase, salt.data(), salt.size());
        std::array<uint8_t, 20> t = u;
        for(int round = 1; round < 4096; round++) {
            u = hmac_sha1(passphrase, u.data(), u.size());
            for(size_t i = 0; i < t.size(); i++) t[i] ^= u[i];
        }
        size_t offset = (block - 1) * 20;
        // Each block yields 20 bytes: the first fills 0 to 19, the second starts at 20 and only 12
        // of its bytes fit.
        std::memcpy(out.data() + offset, t.data(), std::min<size_t>(20, out.size() - offset));
    }
    return out;
}

const char* security_name(Security security) {
    return kSecurityNames[static_cast<int>(security)];
}

bool parse_security(const std::string& name, Security& security) {
    for(int i = 0; i < 8; i++) {
        if(name == kSecurityNames[i]) {
            security = static_cast<Security>(i);
            return true;
        }
    }
    return false;
}

std::string describe(const AccessPoint& ap) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s %s ch %u %d dBm %02x:%02x:%02x:%02x:%02x:%02x", ap.ssid.c_str(),
                  security_name(ap.security), ap.channel, ap.rssi, ap.bssid[0], ap.bssid[1], ap.bssid[2], ap.bssid[3],
                  ap.bssid[4], ap.bssid[5]);
    return text;
}

// Replacing overwrites every field, passphrase and pending refusals included. A station joined to
// that SSID stays associated, as the association is only a name.
void add(AccessPoint ap) {
    if(ap.bssid == Bssid{}) ap.bssid = bssid_of(ap.ssid);
    {
        std::lock_guard<std::mutex> guard(world().lock);
        AccessPoint* existing = find_locked(world(), ap.ssid);
        if(existing) {
            *existing = std::move(ap);
        } else {
            world().aps.push_back(std::move(ap));
        }
    }
    notify();
}

// The association is not reset: joined keeps the name, and the functions that use it report not
// associated while no access point carries it.
bool remove(const std::string& ssid) {
    {
        std::lock_guard<std::mutex> guard(world().lock);
        auto& aps = world().aps;
        auto at = std::find_if(aps.begin(), aps.end(), [&](const AccessPoint& ap) { return ap.ssid == ssid; });
        if(at == aps.end()) return false;
        aps.erase(at);
    }
    notify();
    return true;
}

// Runs apply with the lock held, so it must not call back into this module, and notifies after the
// release. An unknown SSID changes nothing and wakes nobody.
template <typename Change>
static bool change(const std::string& ssid, Change apply) {
    {
        std::lock_guard<std::mutex> guard(world().lock);
        AccessPoint* ap = find_locked(world(), ssid);
        if(!ap) return false;
        apply(*ap);
    }
    notify();
    return true;
}

bool set_rssi(const std::string& ssid, int8_t rssi) {
    return change(ssid, [&](AccessPoint& ap) { ap.rssi = rssi; });
}

bool set_passphrase(const std::string& ssid, const std::string& passphrase) {
    return change(ssid, [&](AccessPoint& ap) { ap.passphrase = passphrase; });
}

bool refuse_joins(const std::string& ssid, uint32_t count) {
    return change(ssid, [&](AccessPoint& ap) { ap.refuse_joins = count; });
}

std::vector<AccessPoint> list() {
    std::lock_guard<std::mutex> guard(world().lock);
    std::vector<AccessPoint> aps = world().aps;
    for(AccessPoint& ap : aps) ap.passphrase.clear();
    return aps;
}

void clear() {
    std::lock_guard<std::mutex> guard(world().lock);
    world().aps.clear();
    world().joined.reset();
    world().to_station.clear();
    world().wired = nullptr;
}

void set_listener(std::function<void()> listener) {
    std::lock_guard<std::mutex> guard(world().lock);
    world().listener = std::move(listener);
}

std::vector<AccessPoint> scan() {
    std::vector<AccessPoint> aps = list();
    // Stable, so access points of equal strength keep their order in the list; -40 dBm comes
    // before -70.
    std::stable_sort(aps.begin(), aps.end(), [](const AccessPoint& a, const AccessPoint& b) { return a.rssi > b.rssi; });
    return aps;
}

std::optional<AccessPoint> find(const std::string& ssid) {
    std::lock_guard<std::mutex> guard(world().lock);
    AccessPoint* ap = find_locked(world(), ssid);
    if(!ap) return std::nullopt;
    AccessPoint copy = *ap;
    copy.passphrase.clear();
    return copy;
}

// The checks run in a fixed order: existence, security mode, refusals, key. A join of the wrong
// mode uses up no refusal, and a wrong key is reported as Refused while refusals remain. A failed
// join leaves any earlier association as it was.
JoinResult join(const std::string& ssid, Security security, const std::string& key, AccessPoint* joined) {
    std::lock_guard<std::mutex> guard(world().lock);
    World& w = world();
    AccessPoint* ap = find_locked(w, ssid);
    if(!ap) return JoinResult::NotFound;
    if(ap->security == Security::Wpa2Enterprise || !security_matches(ap->security, security)) {
        return JoinResult::SecurityMismatch;
    }
    if(ap->refuse_joins > 0) {
        ap->refuse_joins--;
        return JoinResult::Refused;
    }
    if(ap->security != Security::Open) {
        bool right = key == ap->passphrase;
        // The costly derivation runs only when the plain comparison fails and the key looks like a
        // raw one. expected is lower case, so the digits given are lowered before comparing.
        if(!right && is_wpa_family(ap->security) && is_hex_key(key)) {
            std::array<uint8_t, 32> psk = wpa_psk(ap->passphrase, ap->ssid);
            std::string expected = hex(psk.data(), psk.size());
            right = std::equal(key.begin(), key.end(), expected.begin(),
                               [](char a, char b) { return std::tolower((unsigned char)a) == b; });
        }
        if(!right) return JoinResult::WrongKey;
    }
    w.joined = ssid;
    if(joined) {
        *joined = *ap;
        joined->passphrase.clear();
    }
    return JoinResult::Joined;
}

void leave() {
    std::lock_guard<std::mutex> guard(world().lock);
    world().joined.reset();
    // Drops waiting frames, so that none from this access point reaches the station after a later
    // join.
    world().to_station.clear();
}

std::optional<AccessPoint> associated() {
    std::lock_guard<std::mutex> guard(world().lock);
    if(!world().joined) return std::nullopt;
    AccessPoint* ap = find_locked(world(), *world().joined);
    if(!ap) return std::nullopt;
    AccessPoint copy = *ap;
    copy.passphrase.clear();
    return copy;
}

void set_wired_side(FrameSink sink) {
    std::lock_guard<std::mutex> guard(world().lock);
    world().wired = std::move(sink);
}

// The sink runs after the lock is released and gets the caller's own buffer, so a sink that keeps
// the frame must copy it. With no sink the frame is dropped, yet the result is true.
bool station_send(const uint8_t* frame, size_t size) {
    FrameSink sink;
    std::string ssid;
    {
        std::lock_guard<std::mutex> guard(world().lock);
        World& w = world();
        if(!w.joined || !find_locked(w, *w.joined)) return false;
        ssid = *w.joined;
        sink = w.wired;
    }
    if(sink) sink(ssid, frame, size);
    return true;
}

bool wired_send(const std::string& ssid, const uint8_t* frame, size_t size) {
    {
        std::lock_guard<std::mutex> guard(world().lock);
        World& w = world();
        if(!w.joined || *w.joined != ssid || !find_locked(w, ssid)) return false;
        // A full queue also gives false: with 64 frames waiting, the next is dropped and the
        // listener is not called.
        if(w.to_station.size() >= kStationQueueLimit) return false;
        w.to_station.emplace_back(frame, frame + size);
    }
    notify();
    return true;
}

// Takes the oldest frame, one a call; several may be waiting, so a caller that wants them all asks
// until it gets nothing.
std::optional<std::vector<uint8_t>> take_station_frame() {
    std::lock_guard<std::mutex> guard(world().lock);
    World& w = world();
    if(w.to_station.empty()) return std::nullopt;
    std::vector<uint8_t> frame = std::move(w.to_station.front());
    w.to_station.pop_front();
    return frame;
}

}  // namespace sim_air
