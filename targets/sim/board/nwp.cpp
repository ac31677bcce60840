/* The network processor's side of the board: the two flashes it programs (with their files in
 * the state folder and the power-cut counter), the crypto engine's random source and its
 * per-device key. */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>

#include "board_i.h"

namespace sim_board {

namespace {

// The vector is the working copy that reads and mapped pointers see, and the file follows it
// through write_through. An fd of -1 means the flash lives in memory only.
struct Flash {
    const char* file; /* inside the state folder */
    std::vector<uint8_t> bytes;
    int fd = -1;
};

/* World state: it outlives power-ons (a boot in the same process sees the last content). */
struct Nwp {
    // Empty when no state folder is in use; the flashes and the key are then not kept on disk.
    std::string folder;
    // Indexed by SimFlashId, and filled with 0xFF, the erased state.
    Flash flash[2] = {{"flash/nwp-common.bin", std::vector<uint8_t>(SIM_FLASH_COMMON_SIZE, 0xFF)},
                      {"flash/m4-nvm3.bin", std::vector<uint8_t>(SIM_FLASH_M4_NVM3_SIZE, 0xFF)}};
    // The key is loaded or made on first use, and dropped when the state folder changes.
    bool have_key = false;
    uint8_t key[32] = {};
    /* the power-cut counter and the engine's faults, under board.lock */
    uint32_t writes = 0;
    uint32_t cut_at = 0; /* 0: none */
    // The share of the failing write that still reaches the flash.
    double torn = 0.5;
    bool cut = false;
    std::function<void()> on_cut;
    uint32_t trng_failures = 0;
    uint32_t trng_status = 0;
    bool wrapping = true;
    uint64_t trng_state = 0;
    // Bytes queued here are handed out before any generated ones, with or without a seed.
    std::deque<uint8_t> trng_queue;
};

Nwp nwp;

Flash& flash_of(SimFlashId id) {
    if((uint32_t)id > 1) {
        fprintf(stderr, "sim_board: flash %u does not exist\n", (unsigned)id);
        abort();
    }
    return nwp.flash[(uint32_t)id];
}

void close_files() {
    for(Flash& f : nwp.flash) {
        if(f.fd >= 0) close(f.fd);
        f.fd = -1;
    }
}

/* Writes [offset, offset + size) of the flash through to its file. */
void write_through(Flash& f, size_t offset, size_t size) {
    // There is nothing to do for a flash held in memory, or when a power cut let no byte through.
    if(f.fd < 0 || size == 0) return;
    ssize_t n = pwrite(f.fd, f.bytes.data() + offset, size, (off_t)offset);
    // Going on would leave the file different from the memory copy, so the run stops here.
    if(n != (ssize_t)size) {
        fprintf(stderr, "sim_board: cannot write the flash file %s/%s: %s\n", nwp.folder.c_str(), f.file,
                n < 0 ? strerror(errno) : "short write");
        abort();
    }
}

// Advances the caller's state by a fixed step and returns a mixed copy, so the same starting state
// gives the same sequence.
uint64_t splitmix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* The engine's stream for a seed: apart from the application core's generator. */
constexpr uint64_t kTrngSalt = 0x6E77705F74726E67ull;

void fill_random_locked(uint8_t* buffer, size_t size) {
    // A request larger than the queue takes what is there and gets the rest from the generator
    // below.
    while(size > 0 && !nwp.trng_queue.empty()) {
        *buffer++ = nwp.trng_queue.front();
        nwp.trng_queue.pop_front();
        size--;
    }
    if(size == 0) return;
    if(board.has_seed) {
        // Every draw starts a new 8-byte word and the unused tail is dropped. A 12-byte draw uses
        // two words, and so do two 6-byte draws, but the bytes differ.
        for(size_t i = 0; i < size; i += 8) {
            uint64_t word = splitmix64(nwp.trng_state);
            std::memcpy(buffer + i, &word, std::min<size_t>(8, size - i));
        }
        return;
    }
    size_t done = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on until the
    // buffer is full.
    while(done < size) {
        ssize_t n = getrandom(buffer + done, size - done, 0);
        if(n > 0) done += (size_t)n;
    }
}

/* One write of the power-cut counter: how many of `size` bytes reach the flash (`size` when
 * power holds), and whether power fails with it. */
size_t admit_write(size_t size, std::function<void()>& on_cut) {
    std::lock_guard<std::mutex> guard(board.lock);
    if(nwp.cut) return 0;
    nwp.writes++;
    // With cut_at 3, writes 1 and 2 pass whole and the third is the one that fails.
    if(nwp.cut_at == 0 || nwp.writes < nwp.cut_at) return size;
    nwp.cut = true;
    nwp.cut_at = 0;
    // The callback is handed to the caller instead of being run here, where board.lock is held.
    on_cut = nwp.on_cut;
    // Rounded down: 256 bytes at 0.5 leave the first 128 applied.
    return std::min(size, (size_t)((double)size * nwp.torn));
}

}  // namespace

/* Called at power-on: power is back and the random stream starts again. */
void nwp_power_on() {
    std::lock_guard<std::mutex> guard(board.lock);
    nwp.cut = false;
    // An armed cut does not outlive a power-on, so it has to be armed afterwards. Queued bytes and
    // pending generator failures do carry over.
    nwp.cut_at = 0;
    nwp.writes = 0;
    nwp.on_cut = nullptr;
    nwp.trng_state = board.seed ^ kTrngSalt;
}

void nwp_reset_locked() {
    // Closing the files first keeps the fill below in memory; the images on disk are left as they
    // are.
    close_files();
    nwp.folder.clear();
    for(Flash& f : nwp.flash) std::fill(f.bytes.begin(), f.bytes.end(), 0xFF);
    nwp.have_key = false;
    std::memset(nwp.key, 0, sizeof(nwp.key));
    nwp.writes = nwp.cut_at = 0;
    nwp.cut = false;
    nwp.on_cut = nullptr;
    nwp.torn = 0.5;
    nwp.trng_failures = nwp.trng_status = 0;
    nwp.trng_queue.clear();
    nwp.wrapping = true;
    // Uses the seed as it stands now, so a new seed must be set before this call or followed by
    // nwp_seed_changed_locked.
    nwp.trng_state = board.seed ^ kTrngSalt;
}

void nwp_seed_changed_locked() {
    nwp.trng_state = board.seed ^ kTrngSalt;
}

/* Writes an erased flash image of `size` bytes at `path`, whole or not at all. */
static bool create_erased_image(const std::string& path, size_t size, std::string& error) {
    const std::string part = path + ".new";
    // O_TRUNC lets a leftover partial file from an interrupted attempt be reused.
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if(fd < 0) {
        error = "cannot create " + part + ": " + strerror(errno) + "; check the state folder's permissions";
        return false;
    }
    std::vector<uint8_t> erased(size, 0xFF);
    bool ok = pwrite(fd, erased.data(), size, 0) == (ssize_t)size;
    // close comes first in the expression so that it runs even after a failed write, and its own
    // error counts too, before the file is moved into place.
    ok = close(fd) == 0 && ok;
    if(ok) ok = rename(part.c_str(), path.c_str()) == 0;
    if(!ok) {
        error = "cannot write " + path + ": " + strerror(errno) + "; check the free space of the state folder";
        unlink(part.c_str());
    }
    return ok;
}

bool set_state_folder(const std::string& folder, std::string& error) {
    std::lock_guard<std::mutex> guard(board.lock);
    // The old folder is let go before the new one is tried, so after a failure the board has no
    // state folder. An empty name stops here, and the flashes keep their content in memory.
    close_files();
    nwp.folder.clear();
    nwp.have_key = false;
    if(folder.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(folder) / "flash", ec);
    if(ec) {
        error = "cannot create " + folder + "/flash: " + ec.message() + "; choose a folder you can write";
        return false;
    }
    for(Flash& f : nwp.flash) {
        std::string path = folder + "/" + f.file;
        struct stat st;
        // An empty file counts as missing and gets a fresh image.
        if(stat(path.c_str(), &st) != 0 || st.st_size == 0) {
            /* A new device: erased flash. The image is written beside its place and moved in
             * whole, so a power cut (a killed boot) during the first boot never leaves a
             * partial image that the next boot would refuse. */
            if(!create_erased_image(path, f.bytes.size(), error)) {
                close_files();
                return false;
            }
        }
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if(fd < 0) {
            error = "cannot open " + path + ": " + strerror(errno) + "; check the state folder's permissions";
            close_files();
            return false;
        }
        fstat(fd, &st);
        // An image of another size is refused, not padded or cut.
        if((size_t)st.st_size != f.bytes.size() ||
           pread(fd, f.bytes.data(), f.bytes.size(), 0) != (ssize_t)f.bytes.size()) {
            error = path + " is not a flash image of " + std::to_string(f.bytes.size()) +
                    " bytes; move it away to start with an erased device";
            close(fd);
            close_files();
            return false;
        }
        // Stored only once the content is loaded; until then close_files does not know this
        // descriptor, which is why the failure above closes it separately.
        f.fd = fd;
    }
    // Set last, so state_path and the device key use the folder only when both images are open.
    nwp.folder = folder;
    return true;
}

std::string state_path(const std::string& relative) {
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(board.lock);
        // Copied under the lock so that the file system work below runs without it.
        folder = nwp.folder;
    }
    if(folder.empty()) return "";
    std::filesystem::path path = std::filesystem::path(folder) / relative;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    return path.string();
}

std::vector<uint8_t> flash_contents(SimFlashId flash) {
    return flash_of(flash).bytes;
}

void set_flash_contents(SimFlashId flash, const std::vector<uint8_t>& bytes) {
    Flash& f = flash_of(flash);
    if(bytes.size() != f.bytes.size()) {
        fprintf(stderr, "sim_board: flash %u has %zu bytes, not %zu\n", (unsigned)flash, f.bytes.size(), bytes.size());
        abort();
    }
    // Replaces the content outright: it can turn 0 bits back to 1, and it neither counts as a
    // write nor obeys a power cut.
    f.bytes = bytes;
    write_through(f, 0, f.bytes.size());
}

void erase_flashes() {
    for(Flash& f : nwp.flash) {
        std::fill(f.bytes.begin(), f.bytes.end(), 0xFF);
        write_through(f, 0, f.bytes.size());
    }
}

uint32_t flash_writes() {
    std::lock_guard<std::mutex> guard(board.lock);
    return nwp.writes;
}

void cut_power_after(uint32_t writes, std::function<void()> on_cut, double torn_fraction) {
    std::lock_guard<std::mutex> guard(board.lock);
    // Counting restarts here, so 1 makes the very next write fail and 0 disarms the cut. A cut
    // already in force stays until power is restored.
    nwp.writes = 0;
    nwp.cut_at = writes;
    nwp.on_cut = std::move(on_cut);
    nwp.torn = std::clamp(torn_fraction, 0.0, 1.0);
}

bool power_is_cut() {
    std::lock_guard<std::mutex> guard(board.lock);
    return nwp.cut;
}

void restore_power() {
    std::lock_guard<std::mutex> guard(board.lock);
    // Whatever the torn write left in the flash stays there for the firmware to find.
    nwp.cut = false;
    nwp.cut_at = 0;
    nwp.writes = 0;
}

void fail_trng_draws(uint32_t count, uint32_t status) {
    std::lock_guard<std::mutex> guard(board.lock);
    // The next count fills return this status, leaving the buffer and the queued bytes untouched.
    nwp.trng_failures = count;
    nwp.trng_status = status;
}

void queue_trng_bytes(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> guard(board.lock);
    nwp.trng_queue.insert(nwp.trng_queue.end(), bytes.begin(), bytes.end());
}

void set_key_wrapping(bool supported) {
    std::lock_guard<std::mutex> guard(board.lock);
    nwp.wrapping = supported;
}

}  // namespace sim_board

using namespace sim_board;

extern "C" {

size_t sim_nwp_flash_size(SimFlashId flash) {
    return flash_of(flash).bytes.size();
}

const uint8_t* sim_nwp_flash_map(SimFlashId flash) {
    // Programs and erases change these bytes in place, so a caller's pointer shows them without
    // mapping again.
    return flash_of(flash).bytes.data();
}

bool sim_nwp_flash_program(SimFlashId flash, uint32_t offset, const uint8_t* data, size_t size) {
    Flash& f = flash_of(flash);
    // Written as a subtraction because offset + size could wrap around; the first test keeps the
    // subtraction from going below zero.
    if(offset > f.bytes.size() || size > f.bytes.size() - offset) return false;
    std::function<void()> on_cut;
    size_t applied = admit_write(size, on_cut);
    // Programming can only clear bits: 0xF0 programmed with 0x3C becomes 0x30. Setting them again
    // takes an erase.
    for(size_t i = 0; i < applied; i++) f.bytes[offset + i] &= data[i];
    write_through(f, offset, applied);
    // Run last and without board.lock, so the callback finds the torn bytes already in memory and
    // in the file, and may call functions that take the lock.
    if(on_cut) on_cut();
    // True means the range was valid, not that the bytes arrived: a write during a power cut also
    // returns true.
    return true;
}

bool sim_nwp_flash_erase(SimFlashId flash, uint32_t offset, size_t size) {
    Flash& f = flash_of(flash);
    if(offset > f.bytes.size() || size > f.bytes.size() - offset) return false;
    if(offset % SIM_FLASH_SECTOR_SIZE != 0 || size % SIM_FLASH_SECTOR_SIZE != 0) return false;
    std::function<void()> on_cut;
    size_t applied = admit_write(size, on_cut);
    // A torn erase can stop inside a sector, leaving its start at 0xFF and the rest with the old
    // content.
    std::fill(f.bytes.begin() + offset, f.bytes.begin() + offset + applied, 0xFF);
    write_through(f, offset, applied);
    if(on_cut) on_cut();
    return true;
}

uint32_t sim_nwp_trng_fill(uint8_t* buffer, size_t size) {
    std::lock_guard<std::mutex> guard(board.lock);
    // An injected failure comes before the queue and the generator, so it uses up no random bytes.
    if(nwp.trng_failures > 0) {
        nwp.trng_failures--;
        return nwp.trng_status;
    }
    fill_random_locked(buffer, size);
    return 0;
}

bool sim_nwp_device_key(uint8_t key[32]) {
    std::lock_guard<std::mutex> guard(board.lock);
    if(!nwp.wrapping) return false;
    // The key comes from memory, else from the file in the state folder, else it is newly made.
    if(!nwp.have_key) {
        std::string path = nwp.folder.empty() ? "" : nwp.folder + "/nwp/device-key.bin";
        bool loaded = false;
        if(!path.empty()) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if(fd >= 0) {
                loaded = read(fd, nwp.key, sizeof(nwp.key)) == (ssize_t)sizeof(nwp.key);
                close(fd);
                // A file that is too short stops the run and is left in place, not replaced by a
                // new key.
                if(!loaded) {
                    fprintf(stderr, "sim_board: %s is not a 32-byte key; move it away to make a new one\n",
                            path.c_str());
                    abort();
                }
            }
        }
        if(!loaded) {
            /* made once per device, like the key fused into a part at the factory */
            uint8_t fresh[32];
            // Drawn from the host even when a seed is set, so the key does not follow the seed or
            // the queued bytes.
            size_t done = 0;
            while(done < sizeof(fresh)) {
                ssize_t n = getrandom(fresh + done, sizeof(fresh) - done, 0);
                if(n > 0) done += (size_t)n;
            }
            std::memcpy(nwp.key, fresh, sizeof(fresh));
            std::memset(fresh, 0, sizeof(fresh));
            if(!path.empty()) {
                std::error_code ec;
                std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
                // O_EXCL protects an existing key: a file that is there but could not be opened
                // for reading makes this fail and is not overwritten.
                int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if(fd < 0 || write(fd, nwp.key, sizeof(nwp.key)) != (ssize_t)sizeof(nwp.key)) {
                    fprintf(stderr, "sim_board: cannot keep the device key in %s: %s\n", path.c_str(),
                            strerror(errno));
                    abort();
                }
                close(fd);
            }
        }
        // Reached only when the key was read from its file or written to it, or when there is no
        // folder to keep it in.
        nwp.have_key = true;
    }
    std::memcpy(key, nwp.key, sizeof(nwp.key));
    return true;
}

}  // extern "C"
