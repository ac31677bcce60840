// `hostlink backup`: the key-storage area of the device (both partitions, 20480 bytes) over
// the crypto backup channel (6): read it to a file, write a file back, wipe it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "command.h"
#include "crypto_backup/crypto_backup_protocol.h"
#include "shell_cmd.h"

namespace hostlink::tool {
namespace {

constexpr uint8_t kBackupChannel = IntercomChannelIdCryptoBackup;
// For one answer, not for the whole transfer: each chunk of a read gets this time anew.
constexpr Millis kAnswerTimeoutMs = 3000;

// Declared early because kBackup stores its address, while the function itself needs kBackup for
// its usage errors.
int run_backup(Invocation& inv);

const Subcommand kBackup{
    "backup", "read -o FILE [--check] | write FILE | wipe-user",
    "back up, restore or wipe the device's key storage",
    "The device's key storage (Main and User partitions, 20480 bytes of the network\n"
    "processor's flash) as one image, in 40 chunks of 512 bytes.\n\n"
    "  read -o FILE   reads the image into FILE (mode 0600: it holds the device's keys);\n"
    "                 --check also runs `crypto dump` on the device's command line and\n"
    "                 compares: every byte the dump shows must equal the image's\n"
    "  write FILE     wipes the area, then writes the 20480-byte image of FILE back\n"
    "  wipe-user      erases the whole area (every key of both partitions)\n\n"
    "The backup channel has no authentication: it trusts the device's host. Keep images\n"
    "as secret as the keys in them.\n\n"
    "Example:\n"
    "  hostlink --socket S backup read -o keys.bin --check\n"
    "  hostlink --socket S backup write keys.bin\n",
    run_backup};
// Must stay below kBackup: objects of one source file are initialised in the order of their
// definitions.
const Registration kRegistration(kBackup);

CryptoBackupEvent make_event(uint32_t cmd) {
    CryptoBackupEvent event;
    // The event is sent as raw bytes, so the memory is cleared whole. Data and padding a command
    // does not use then go out as 0 and not as leftovers from the host's stack.
    memset(&event, 0, sizeof event);
    event.cmd = cmd;
    return event;
}

// The device's next answer on the channel, or nothing (the reason written) within the time.
std::optional<CryptoBackupEvent> next_answer(Invocation& inv, Link& link, Millis timeout) {
    // One deadline for the whole call: an ignored frame does not extend the time.
    const Millis deadline = link.clock().now() + timeout;
    while(!inv.stop) {
        const Millis left = deadline - link.clock().now();
        if(left <= 0) break;
        // Waits in slices of at most 100 ms so that a stop is noticed soon, even though the
        // timeout may be seconds. The last slice is cut to the time left.
        std::optional<Frame> frame = link.receive(kBackupChannel, std::min<Millis>(left, 100));
        if(!frame) {
            // No frame means either that the slice ran out or that the link is gone; only the
            // second ends the wait early.
            if(link.status().failed()) {
                link_failed(inv, "backup", link);
                return std::nullopt;
            }
            continue;
        }
        if(frame->data.size() != sizeof(CryptoBackupEvent)) {
            inv.err << "hostlink backup: ignored a frame of " << frame->data.size() << " bytes (an event is "
                    << sizeof(CryptoBackupEvent) << "); is the firmware of this build?\n";
            continue;
        }
        CryptoBackupEvent event;
        memcpy(&event, frame->data.data(), sizeof event);
        return event;
    }
    // After a stop the function returns nothing without a message, since the device is not at
    // fault.
    if(!inv.stop) {
        inv.err << "hostlink backup: the device did not answer within " << timeout
                << " ms; its log (tag CryptoBackupServer) says what it did\n";
    }
    return std::nullopt;
}

// Sends one command and expects its acknowledge.
bool command(Invocation& inv, Link& link, CryptoBackupEvent& event, const char* what) {
    bool sent = link.send(kBackupChannel, &event, sizeof event, kAnswerTimeoutMs) == sizeof event;
    // The caller's event comes back zeroed, whether or not the send worked. It cannot be sent
    // again; build a new one for each command.
    memset(&event, 0, sizeof event);
    if(!sent) {
        link_failed(inv, "backup", link);
        return false;
    }
    // The next event on the channel is taken as the answer to this command, so only one command
    // may be open at a time.
    std::optional<CryptoBackupEvent> answer = next_answer(inv, link, kAnswerTimeoutMs);
    if(!answer) return false;
    // Only CryptoBackupCmdAsk is an acknowledge; any other value counts as a refusal and is shown
    // as its number.
    if(answer->cmd != CryptoBackupCmdAsk) {
        inv.err << "hostlink backup: the device refused " << what << " (answer " << answer->cmd
                << "); its log (tag CryptoBackupServer) says why\n";
        return false;
    }
    return true;
}

// A counter that redraws its own line by a carriage return. It is silent when standard error is
// not a terminal, so a log file does not fill with it. Call end() before writing any other
// message, or that message continues the counter's line.
class Progress {
public:
    Progress(Invocation& inv, const char* what) : inv_(inv), what_(what), shown_(isatty(STDERR_FILENO)) {}
    void step(unsigned done) {
        if(shown_) inv_.err << "\r" << what_ << ": " << done << "/" << CRYPTO_BACKUP_CHUNK_COUNT << " chunks" << std::flush;
    }
    void end() {
        if(shown_) inv_.err << "\n";
    }

private:
    Invocation& inv_;
    const char* what_;
    bool shown_;
};

// The image's bytes against a `crypto dump`: every shown byte equal, the hidden ones ("**")
// skipped. Empty when they agree, else what differs.
std::string compare_with_dump(const std::vector<uint8_t>& image, const std::string& dump, size_t& hidden) {
    // A dump row is eight hexadecimal digits of offset, a colon, then the bytes. In "00000010: 3f
    // **" the byte at 16 must be 0x3f and the one at 17 is hidden.
    std::istringstream lines(dump);
    std::string line;
    size_t compared = 0;
    hidden = 0;
    while(std::getline(lines, line)) {
        unsigned long offset;
        char colon;
        std::istringstream row(line);
        // Lines of another form, such as headings or empty lines, are skipped. The colon at index
        // 8 is tested first because a word may happen to start with hexadecimal letters.
        if(line.size() < 10 || line[8] != ':' || !(row >> std::hex >> offset >> colon)) continue;
        std::string byte;
        for(size_t i = 0; row >> byte; i++) {
            // The offset comes from the row itself, so a missing row does not shift the comparison
            // of later ones. It is checked against the image's size before the image is read.
            size_t at = offset + i;
            if(at >= image.size()) return "the dump goes past the image's " + std::to_string(image.size()) + " bytes";
            if(byte == "**") {
                hidden++;
                continue;
            }
            if(std::stoul(byte, nullptr, 16) != image[at]) {
                std::ostringstream what;
                // std::hex stays in force for the stream, so the image's byte is printed in
                // hexadecimal as well; the cast to int keeps it from being printed as a character.
                what << "byte 0x" << std::hex << at << " is " << byte << " in the dump, " << int(image[at]) << " in the image";
                return what.str();
            }
            compared++;
        }
    }
    // Without this count an empty or cut-off dump would pass, since none of its bytes differ.
    if(compared + hidden != image.size()) {
        return "the dump shows " + std::to_string(compared + hidden) + " of the image's " + std::to_string(image.size()) +
               " bytes";
    }
    return "";
}

// One Read command is acknowledged once, then the device sends the chunks on its own without being
// asked for each. The file is opened only when all of them are in memory, so a transfer that fails
// halfway leaves an existing file at `path` as it was.
int read_image(Invocation& inv, Link& link, const std::string& path, bool check) {
    CryptoBackupEvent event = make_event(CryptoBackupCmdRead);
    if(!command(inv, link, event, "the read")) return kExitFailed;
    std::vector<uint8_t> image;
    Progress progress(inv, "Reading key storage");
    for(unsigned chunk = 0; chunk < CRYPTO_BACKUP_CHUNK_COUNT; chunk++) {
        std::optional<CryptoBackupEvent> answer = next_answer(inv, link, kAnswerTimeoutMs);
        // A missing answer, another command or a chunk of another size ends the read. Chunks are
        // joined in order of arrival, so skipping one would move all later bytes to wrong
        // positions.
        if(!answer || answer->cmd != CryptoBackupCmdRead || answer->data_size != CRYPTO_BACKUP_CHUNK_SIZE) {
            progress.end();
            inv.err << "hostlink backup: the device sent " << chunk << " of " << CRYPTO_BACKUP_CHUNK_COUNT
                    << " chunks; nothing was written. Its log (\"Failed to read from NWP flash\") says why\n";
            return kExitFailed;
        }
        image.insert(image.end(), answer->data, answer->data + CRYPTO_BACKUP_CHUNK_SIZE);
        progress.step(chunk + 1);
    }
    progress.end();
    {
        /* created for this user only: the image holds the device's keys */
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The mode given to open() applies only to a file it creates, so fchmod() narrows an
        // existing one, and does so before the first key byte is written. A short write counts as
        // a failure.
        bool written = fd >= 0 && fchmod(fd, 0600) == 0 &&
                       write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
        // Closed even after a failed write. The result of close() counts too, because some file
        // systems report a write error only there.
        if(fd >= 0) written = close(fd) == 0 && written;
        if(!written) {
            inv.err << "hostlink backup: cannot write " << path << ": " << strerror(errno) << "\n";
            return kExitFailed;
        }
    }
    inv.err << "Read " << image.size() << " bytes of key storage into " << path << "\n";
    if(!check) return kExitOk;

    std::ostringstream dump, dump_err;
    // Runs over the same link on the command-line channel, which run_backup() requested because of
    // --check. The image file is already written by now, so a failed check leaves it in place.
    if(shell::run_exec(link, inv.global.channel_wait_ms, "crypto dump", 60000, dump, dump_err) != 0) {
        inv.err << dump_err.str() << "hostlink backup: could not run `crypto dump` for the check\n";
        return kExitFailed;
    }
    size_t hidden = 0;
    std::string difference = compare_with_dump(image, dump.str(), hidden);
    if(!difference.empty()) {
        inv.err << "hostlink backup: the image does not match `crypto dump`: " << difference
                << " (was the store written meanwhile?)\n";
        return kExitFailed;
    }
    // The comparison succeeded, so compared and hidden bytes add up to the image, and the
    // difference is the number really compared. With 100 hidden bytes, 20480 - 100 = 20380 are
    // equal.
    inv.err << "Checked against `crypto dump`: " << (image.size() - hidden) << " bytes equal, " << hidden
            << " bytes of secret keys not shown by the dump\n";
    return kExitOk;
}

// Wipes first and then writes chunk by chunk, each acknowledged before the next is sent. Once the
// wipe is done the old content is gone, so a failure after it leaves the area only partly filled.
// `image` must have exactly CRYPTO_BACKUP_AREA_SIZE bytes, which run_backup() checks; the copy
// below relies on it.
int write_image(Invocation& inv, Link& link, std::vector<uint8_t>& image) {
    CryptoBackupEvent event = make_event(CryptoBackupCmdUserDataWipe);
    if(!command(inv, link, event, "the wipe")) return kExitFailed;
    Progress progress(inv, "Writing key storage");
    for(unsigned chunk = 0; chunk < CRYPTO_BACKUP_CHUNK_COUNT; chunk++) {
        // Built anew each time because command() zeroes the event it sent.
        event = make_event(CryptoBackupCmdWrite);
        // Addresses count from the start of the area: chunk 3 goes to 1536, and the last, chunk
        // 39, to 19968, ending at 20480.
        event.address = chunk * CRYPTO_BACKUP_CHUNK_SIZE;
        event.data_size = CRYPTO_BACKUP_CHUNK_SIZE;
        memcpy(event.data, image.data() + event.address, CRYPTO_BACKUP_CHUNK_SIZE);
        if(!command(inv, link, event, "a write")) {
            // The counter's line is finished first so that the message starts on its own line.
            // `chunk` is the index of the refused one and so equals the number already
            // acknowledged.
            progress.end();
            inv.err << "hostlink backup: " << chunk << " of " << CRYPTO_BACKUP_CHUNK_COUNT
                    << " chunks were written; write the image again\n";
            return kExitFailed;
        }
        progress.step(chunk + 1);
    }
    progress.end();
    inv.err << "Wrote " << image.size() << " bytes of key storage\n";
    return kExitOk;
}

// Checks the arguments and reads the input file before it connects, so a typing mistake or an
// unsuitable file cannot cost the device its keys. These errors return kExitUsage; what goes wrong
// with the device returns kExitFailed.
int run_backup(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    std::string output;
    // The options are taken out of a copy of the arguments, so what is left is the action and its
    // operands. The size checks below then also catch words that do not belong.
    if(!take_option(args, "-o", output) || !take_option(args, "--output", output)) {
        return usage_error(inv, kBackup, "-o needs a file name");
    }
    const bool check = take_flag(args, "--check");
    if(args.empty()) return usage_error(inv, kBackup, "say what to do: read, write or wipe-user");
    const std::string action = args[0];
    std::vector<uint8_t> image;
    std::vector<uint8_t> channels = {kBackupChannel};
    if(action == "read") {
        if(args.size() != 1 || output.empty()) return usage_error(inv, kBackup, "read takes -o FILE");
        // The check needs the device's command line, and the channels are named when the link is
        // made, so the second one has to be added here.
        if(check) channels.push_back(IntercomChannelIdCli);
    } else if(action == "write") {
        if(args.size() != 2 || !output.empty() || check) return usage_error(inv, kBackup, "write takes one FILE");
        std::ifstream file(args[1], std::ios::binary);
        if(!file) {
            inv.err << "hostlink backup: cannot read " << args[1] << ": " << strerror(errno) << "\n";
            return kExitUsage;
        }
        image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        // The size is the only test of the file's content. It must come before the write, which
        // starts by wiping the device.
        if(image.size() != CRYPTO_BACKUP_AREA_SIZE) {
            inv.err << "hostlink backup: " << args[1] << " has " << image.size() << " bytes; an image of key storage has "
                    << CRYPTO_BACKUP_AREA_SIZE << " (made by `hostlink backup read`)\n";
            return kExitUsage;
        }
    } else if(action == "wipe-user") {
        if(args.size() != 1 || !output.empty() || check) return usage_error(inv, kBackup, "wipe-user takes nothing");
    } else {
        return usage_error(inv, kBackup, "unknown action '" + action + "' (read, write or wipe-user)");
    }

    std::unique_ptr<Link> link = inv.connect("backup", channels);
    if(!link) return kExitFailed;
    // The link being up does not mean that the device serves this channel yet, so no command is
    // sent before it does.
    if(!link->wait_device_channel(kBackupChannel, inv.global.channel_wait_ms)) {
        return channel_unavailable(inv, "backup", *link, kBackupChannel, inv.global.channel_wait_ms,
                                   "crypto_backup_server");
    }
    int status;
    if(action == "read") {
        status = read_image(inv, *link, output, check);
    } else if(action == "write") {
        status = write_image(inv, *link, image);
        std::fill(image.begin(), image.end(), 0);
    } else {
        CryptoBackupEvent event = make_event(CryptoBackupCmdUserDataWipe);
        // A wipe is a single command, and its acknowledge is the whole result; the area is not
        // read back.
        status = command(inv, *link, event, "the wipe") ? kExitOk : kExitFailed;
        if(status == kExitOk) inv.err << "Wiped the device's key storage\n";
    }
    return status;
}

}  // namespace
}  // namespace hostlink::tool
