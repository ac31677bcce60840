/* The host's backup of key storage over channel 6 (read, wipe, write back), every malformed
 * frame refused without touching the flash, and the enclave check the device reports. */
#include <gtest/gtest.h>
#include <sim_board.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto_backup/crypto_backup_protocol.h"
#include "intercom/intercom_frame.h"
#include "kelo/core/memmgr.h"
#include "key_image.h"
#include "sim_host_board.h"
#include "sl_info/sl_info_frame.h"
#include "tls_crypto/tls_crypto_protocol.h"

namespace {

using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;

// Boots the simulated firmware with a prepared key image in flash and plays the host, sending raw
// events and judging the frames, flash contents and log that come back. An Inventory becomes an
// image through provisioned(), boot() powers the board up on it, and command() sends an event and
// collects the answers, which read_backup() joins into one image. The tests share the fixture's
// firmware object and heap figure, so boot() has to run before any other helper. TearDown() then
// compares the free heap with the figure boot() took. EnclaveScenario reuses the same fixture for
// parameterised runs that vary the inventory.
constexpr uint8_t kBackup = IntercomChannelIdCryptoBackup;
constexpr uint8_t kTls = IntercomChannelIdTlsCrypto;
constexpr uint8_t kInfo = IntercomChannelIdSlInfo;
// Key type numbers as the image stores them. The firmware log prints them in hex, so kCrt (12)
// appears as type 0x0C and kSetup (14) as type 0x0E.
constexpr uint32_t kAes256 = 2, kPriv256 = 8, kPub256 = 10, kCsr = 11, kCrt = 12, kAttestation = 13, kSetup = 14,
                   kDeviceInfo = 15;

// Filler that differs from byte to byte and from seed to seed, so swapped or shifted data shows up
// in a comparison. Values wrap at 256: seed 250 gives 250, 7, 20.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

// Builds a request with data_size taken from the data, unless size is given. The override lets a
// test announce a length that disagrees with the payload, such as 513 with 512 bytes supplied.
CryptoBackupEvent event(uint32_t cmd, uint32_t address = 0, const std::vector<uint8_t>& data = {},
                        std::optional<uint32_t> size = std::nullopt) {
    CryptoBackupEvent e;
    // Clears the unused data bytes and any padding too, since the whole struct is sent as raw
    // memory.
    memset(&e, 0, sizeof e);
    e.cmd = cmd;
    e.address = address;
    if(!data.empty()) memcpy(e.data, data.data(), std::min(data.size(), sizeof e.data));
    e.data_size = size ? *size : static_cast<uint32_t>(data.size());
    return e;
}

/* The product's AES test keys 0 to 4 (their known answers are the firmware's). */
std::vector<uint8_t> aes_test_key(int i) {
    std::vector<uint8_t> key(32);
    // The sum is cut to one byte. For key 1, byte 2 is 0x5a + 0x3b + 2 * 0x1d = 0xcf. A change to
    // these constants breaks the known answers the firmware compares against.
    for(int j = 0; j < 32; j++) key[j] = static_cast<uint8_t>(0x5a + i * 0x3b + j * 0x1d);
    return key;
}

/* Every key of a provisioned device once, with the given changes. */
struct Inventory {
    bool duplicate_certificate_10 = false;
    bool wrong_aes_3 = false;
    bool without_setup_2 = false;
};
// Fills the image in a fixed order, so equal arguments give equal bytes and a test can compare a
// backup with image.bytes(). device_scalar becomes private key 0x11. A test that verifies a
// signature has to pass a real P-256 scalar here, while the others get by with filler.
key_image::Image provisioned(const Inventory& inv, const std::vector<uint8_t>& device_scalar) {
    key_image::Image image;
    for(int i = 0; i < 5; i++) {
        std::vector<uint8_t> key = aes_test_key(i);
        // One flipped bit keeps the key's id, type and length intact, so the fault can be found by
        // using the key but not by counting entries.
        if(inv.wrong_aes_3 && i == 3) key[0] ^= 1;
        image.add(0, kAes256, i, key);
    }
    // Keys 5 and 6 are plain filler, and the complete inventory is still expected to be valid with
    // them.
    image.add(0, kAes256, 5, pattern(32, 5)).add(0, kAes256, 6, pattern(32, 6));
    for(uint32_t id : {0u, 1u, 2u}) image.add(0, kPriv256, id, pattern(32, 20 + id));
    image.add(0, kPriv256, 0x11, device_scalar).add(0, kPub256, 0x11, pattern(65, 1)).add(0, kCsr, 0x11, pattern(200, 2));
    for(uint32_t id : {0u, 1u, 2u, 3u, 4u, 0x10u, 0x11u, 0x14u, 0x15u, 0x16u, 0x17u}) {
        image.add(0, kCrt, id, pattern(300, static_cast<uint8_t>(id)));
    }
    // A second entry with the same type and id. The log counts the extra copies, hence "1
    // duplicates" for two entries.
    if(inv.duplicate_certificate_10) image.add(0, kCrt, 0x10, pattern(300, 0x10));
    for(uint32_t id : {0u, 1u, 2u}) image.add(0, kAttestation, id, pattern(id == 0 ? 32 : 400, 40 + id));
    for(uint32_t id = 0; id < 5; id++) {
        if(!(inv.without_setup_2 && id == 2)) image.add(0, kSetup, id, pattern(4, 50 + id));
    }
    for(uint32_t id = 0; id < 9; id++) image.add(0, kDeviceInfo, id, pattern(8, 60 + id));
    image.add(1, kAes256, 1, pattern(32, 70)); /* the User partition takes part in the backup */
    return image;
}

class BackupScenario : public testing::Test {
protected:
    // Waits for the backup channel and then for the "Info sent" line, so enclave_valid() has its
    // frames to search. A failed ASSERT here returns from boot() alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void boot(const key_image::Image& image) {
        FirmwareOptions o;
        o.host.open_channels = {kBackup, kTls, kInfo};
        // The bytes are captured by value because the image may be a temporary, and the callback
        // keeps its own copy for power-on.
        o.at_power_on = [bytes = image.bytes()] { sim_board::set_flash_contents(SimFlashCommon, bytes); };
        fw_.emplace(o);
        ASSERT_TRUE(fw_->run_until_ready(kBackup)) << fw_->log();
        ASSERT_TRUE(fw_->run_until([&] { return fw_->log_tick_of("Info sent") != -1; }, 3000)) << fw_->log();
        fw_->run(300);
        // Taken after the extra run, once start-up work has had time to settle. An earlier reading
        // would count start-up allocations as a difference in TearDown().
        heap_ = memmgr_get_free_heap();
    }

    // Decodes the backup payloads from index from onwards. A payload of the wrong size is reported
    // but still copied within bounds, with the rest of the event left zero.
    std::vector<CryptoBackupEvent> backup_frames(size_t from) {
        std::vector<CryptoBackupEvent> events;
        auto payloads = fw_->host().payloads(kBackup);
        for(size_t i = from; i < payloads.size(); i++) {
            EXPECT_EQ(payloads[i].size(), CRYPTO_BACKUP_EVENT_SIZE);
            CryptoBackupEvent e;
            memset(&e, 0, sizeof e);
            memcpy(&e, payloads[i].data(), std::min(payloads[i].size(), sizeof e));
            events.push_back(e);
        }
        return events;
    }

    // Sends and waits for `answers` frames; returns them.
    std::vector<CryptoBackupEvent> command(const void* payload, size_t size, size_t answers = 1) {
        // Counted before sending, so that earlier answers are left out of the result.
        size_t known = fw_->host().payloads(kBackup).size();
        EXPECT_EQ(fw_->send(kBackup, payload, size), size);
        EXPECT_TRUE(fw_->run_until([&] { return fw_->host().payloads(kBackup).size() >= known + answers; }, 3000))
            << fw_->log();
        // Runs on a little after the expected answers, so that a surplus frame is also returned
        // and fails the caller's size check.
        fw_->run(30);
        return backup_frames(known);
    }
    std::vector<CryptoBackupEvent> command(const CryptoBackupEvent& e, size_t answers = 1) {
        return command(&e, sizeof e, answers);
    }

    // The 20480 bytes of a Read.
    std::vector<uint8_t> read_backup() {
        auto frames = command(event(CryptoBackupCmdRead), 1 + CRYPTO_BACKUP_CHUNK_COUNT);
        EXPECT_EQ(frames.size(), 1u + CRYPTO_BACKUP_CHUNK_COUNT);
        std::vector<uint8_t> image;
        // Starts at 1 to leave out the acknowledge. The 40 chunks of 512 bytes then make 20480,
        // joined in order of arrival.
        for(size_t i = 1; i < frames.size(); i++) image.insert(image.end(), frames[i].data, frames[i].data + 512);
        return image;
    }

    // Gives the value of the first matching frame. The placeholder text keeps a missing report
    // distinct from a reported "false".
    std::string enclave_valid() {
        for(const auto& payload : fw_->host().payloads(kInfo)) {
            SlInfoIntercomFrame frame;
            memcpy(&frame, payload.data(), sizeof frame);
            if(std::string(frame.key) == "sl_enclave_valid") return frame.value;
        }
        return "<not reported>";
    }

    void TearDown() override {
        // Skipped after a failure, when boot() may have stopped before setting heap_ or work may
        // still be under way.
        if(fw_ && !HasFailure()) {
            fw_->run(100);
            EXPECT_EQ(memmgr_get_free_heap(), heap_) << "the firmware heap is back to its figure";
        }
    }

    // Empty until boot() constructs the firmware, because the flash image has to be chosen before
    // power-on.
    std::optional<FirmwareWithHost> fw_;
    size_t heap_ = 0;
};

TEST_F(BackupScenario, ReadGivesAnAcknowledgeThen40ChunksInOrder10msApart) {
    key_image::Image image = provisioned({}, pattern(32, 99));
    ASSERT_NO_FATAL_FAILURE(boot(image));
    size_t first = fw_->host().frames().size();
    std::vector<uint8_t> backup = read_backup();
    EXPECT_EQ(backup, image.bytes());

    std::vector<sim_fixtures::ReceivedFrame> frames;
    // Walks the raw frames, which carry the arrival time that the decoded events lack. Both lists
    // cover the same 41 frames, so index i means the same frame in each.
    for(size_t i = first; i < fw_->host().frames().size(); i++) {
        if(fw_->host().frames()[i].frame.channel_id == kBackup) frames.push_back(fw_->host().frames()[i]);
    }
    ASSERT_EQ(frames.size(), 41u);
    auto events = backup_frames(fw_->host().payloads(kBackup).size() - 41);
    EXPECT_EQ(events[0].cmd, CryptoBackupCmdAsk);
    EXPECT_EQ(events[0].data_size, 0u);
    for(size_t i = 1; i < events.size(); i++) {
        EXPECT_EQ(events[i].cmd, CryptoBackupCmdRead) << i;
        EXPECT_EQ(events[i].data_size, 512u) << i;
        /* 10 ms between frames, give or take the millisecond a frame's transfer spills into */
        auto gap = frames[i].at - frames[i - 1].at;
        EXPECT_GE(gap, 10u) << i;
        EXPECT_LE(gap, 11u) << i;
    }
}

TEST_F(BackupScenario, WipeAndWritingTheChunksBackRestoresTheStoreByteForByte) {
    std::string dir = key_image::temp_dir("backup");
    // A real key pair, because openssl checks a signature made with the restored scalar at the
    // end.
    key_image::P256Key device = key_image::make_p256_key(dir, "k11");
    key_image::Image image = provisioned({}, device.scalar);
    ASSERT_NO_FATAL_FAILURE(boot(image));
    EXPECT_EQ(enclave_valid(), "true") << fw_->log();

    std::vector<uint8_t> backup = read_backup();
    auto wiped = command(event(CryptoBackupCmdUserDataWipe));
    ASSERT_EQ(wiped.size(), 1u);
    EXPECT_EQ(wiped[0].cmd, CryptoBackupCmdAsk);
    // 0x5000 is 20480 bytes, the whole area a Read covers, and 0xFF is the erased state of flash.
    EXPECT_EQ(sim_board::flash_contents(SimFlashCommon), std::vector<uint8_t>(0x5000, 0xFF));
    EXPECT_NE(fw_->log_tick_of("Wiped NWP flash"), -1);

    // Forty writes, at 0, 512 and so on up to 19968 (0x4E00). Each waits for its acknowledge
    // before the next is sent, and the first refusal ends the test.
    for(uint32_t offset = 0; offset < backup.size(); offset += 512) {
        std::vector<uint8_t> chunk(backup.begin() + offset, backup.begin() + offset + 512);
        auto answer = command(event(CryptoBackupCmdWrite, offset, chunk));
        ASSERT_EQ(answer.size(), 1u);
        ASSERT_EQ(answer[0].cmd, CryptoBackupCmdAsk) << offset << "\n" << fw_->log();
    }
    EXPECT_EQ(sim_board::flash_contents(SimFlashCommon), image.bytes());
    EXPECT_EQ(read_backup(), backup);

    /* the restored device key signs, and openssl accepts the signature */
    TlsCryptoRequest r;
    memset(&r, 0, sizeof r);
    r.type = TlsCryptoRequestTypeSignMessage;
    r.id = 5;
    r.key_id = TlsCryptoKeyIdDevice;
    r.message.length = 3;
    memcpy(r.message.bytes, "abc", 3);
    size_t known = fw_->host().payloads(kTls).size();
    ASSERT_EQ(fw_->send(kTls, &r, sizeof r), sizeof r);
    ASSERT_TRUE(fw_->run_until([&] { return fw_->host().payloads(kTls).size() > known; }, 2000));
    TlsCryptoResponse answer;
    // Index known is the first payload to arrive after the request.
    memcpy(&answer, fw_->host().payloads(kTls)[known].data(), sizeof answer);
    ASSERT_EQ(answer.status, TlsCryptoStatusOk);
    key_image::write_file(dir + "/msg", {'a', 'b', 'c'});
    key_image::write_file(dir + "/sig", std::vector<uint8_t>(answer.signature.bytes,
                                                             answer.signature.bytes + answer.signature.length));
    // Hashes the message file with SHA-256 and checks the signature against the public key made
    // with the scalar. Exit status 0 means it verified.
    auto [out, status] =
        key_image::run("openssl dgst -sha256 -verify " + device.pub_pem + " -signature " + dir + "/sig " + dir + "/msg");
    EXPECT_EQ(status, 0) << out;
    // The raw private scalar must not appear in the log.
    EXPECT_FALSE(key_image::contains(fw_->log(), device.scalar));
}

/* Frames the host gets wrong: refused with Nack (or the unknown command's Error), the flash
 * untouched, the server ready for the next. */
TEST_F(BackupScenario, MalformedFramesAreRefusedAndNeverWritten) {
    key_image::Image image = provisioned({}, pattern(32, 99));
    ASSERT_NO_FATAL_FAILURE(boot(image));
    const std::vector<uint8_t> before = sim_board::flash_contents(SimFlashCommon);
    // Zeros differ from erased flash and from the stored keys, so a write that slipped through
    // would show in the comparison with before.
    const std::vector<uint8_t> zeros(512, 0);

    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        uint32_t answer;
        const char* log;
    };
    // Cuts the event short or pads it with zeros to the given size, which makes frames just under
    // and just over the accepted length.
    auto bytes = [](const CryptoBackupEvent& e, size_t size = sizeof(CryptoBackupEvent)) {
        std::vector<uint8_t> b(size, 0);
        memcpy(b.data(), &e, std::min(size, sizeof e));
        return b;
    };
    // The write cases probe the range arithmetic. In 32 bits 0xFFFFFF00 + 0x200 wraps to 0x100,
    // and 0x100 + 0xFFFFFFFF wraps to 0xFF, so both would seem to end inside the area if only the
    // sum were compared. 0x4F00 + 0x200 is 0x5100, past the end at 0x5000. Size 513 fits the area
    // but exceeds the 512 data bytes of an event.
    const Case cases[] = {
        {"523 bytes", bytes(event(CryptoBackupCmdWrite, 0, zeros), 523), CryptoBackupCmdNack, "Frame of 523 bytes refused"},
        {"525 bytes", bytes(event(CryptoBackupCmdWrite, 0, zeros), 525), CryptoBackupCmdNack, "Frame of 525 bytes refused"},
        {"4 bytes", bytes(event(CryptoBackupCmdUserDataWipe), 4), CryptoBackupCmdNack, "Frame of 4 bytes refused"},
        {"address wraps", bytes(event(CryptoBackupCmdWrite, 0xFFFFFF00u, zeros)), CryptoBackupCmdNack,
         "Write of 512 bytes at 0xffffff00 refused"},
        {"beyond the area", bytes(event(CryptoBackupCmdWrite, 0x4F00, zeros)), CryptoBackupCmdNack,
         "Write of 512 bytes at 0x00004f00 refused"},
        {"size 513", bytes(event(CryptoBackupCmdWrite, 0, zeros, 513)), CryptoBackupCmdNack,
         "Write of 513 bytes at 0x00000000 refused"},
        {"size 0xFFFFFFFF", bytes(event(CryptoBackupCmdWrite, 0x100, zeros, 0xFFFFFFFFu)), CryptoBackupCmdNack,
         "Write of 4294967295 bytes at 0x00000100 refused"},
        {"command 9", bytes(event(9)), CryptoBackupCmdError, "Unknown command: 9"},
        {"command Ask", bytes(event(CryptoBackupCmdAsk)), CryptoBackupCmdError, "Unknown command: 5"},
    };
    // The cases share one boot, so each answer also shows that the server survived the frame
    // before it. The log accumulates, which works because each case looks for a text of its own.
    for(const Case& c : cases) {
        auto answer = command(c.payload.data(), c.payload.size());
        ASSERT_EQ(answer.size(), 1u) << c.name;
        EXPECT_EQ(answer[0].cmd, c.answer) << c.name;
        EXPECT_EQ(answer[0].data_size, 0u) << c.name;
        EXPECT_NE(fw_->log().find(c.log), std::string::npos) << c.name << "\n" << fw_->log();
        EXPECT_EQ(sim_board::flash_contents(SimFlashCommon), before) << c.name;
    }
    /* the last chunk of the area is accepted: the range ends exactly at its end */
    std::vector<uint8_t> last(before.end() - 512, before.end());
    // 0x4E00 + 0x200 = 0x5000, and the data is what the flash already held there.
    auto answer = command(event(CryptoBackupCmdWrite, 0x4E00, last));
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].cmd, CryptoBackupCmdAsk);
    for(uint32_t cmd : {CryptoBackupCmdNwpInit, CryptoBackupCmdNwpDeinit}) {
        auto a = command(event(cmd));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].cmd, CryptoBackupCmdAsk) << cmd;
    }
    EXPECT_NE(fw_->log_tick_of("NWP Init command received"), -1);
    EXPECT_NE(fw_->log_tick_of("NWP Deinit command received"), -1);
}

/* A command sent while a Read is going out runs after it, and the link serves the other
 * channels meanwhile: a signature arrives between the chunks. */
TEST_F(BackupScenario, CommandsDuringAReadWaitTheirTurnAndOtherChannelsGoOn) {
    std::string dir = key_image::temp_dir("backup-busy");
    key_image::P256Key device = key_image::make_p256_key(dir, "k11");
    ASSERT_NO_FATAL_FAILURE(boot(provisioned({}, device.scalar)));
    size_t known = fw_->host().payloads(kBackup).size();
    size_t first = fw_->host().frames().size();
    CryptoBackupEvent read = event(CryptoBackupCmdRead), init = event(CryptoBackupCmdNwpInit);
    ASSERT_EQ(fw_->send(kBackup, &read, sizeof read), sizeof read);
    // Forty chunks 10 ms apart take about 400 ms, so the next two requests arrive early in the
    // Read.
    fw_->run(50);
    ASSERT_EQ(fw_->send(kBackup, &init, sizeof init), sizeof init);
    TlsCryptoRequest r;
    memset(&r, 0, sizeof r);
    r.type = TlsCryptoRequestTypeSignMessage;
    r.key_id = TlsCryptoKeyIdDevice;
    r.message.length = 1;
    ASSERT_EQ(fw_->send(kTls, &r, sizeof r), sizeof r);
    // 42 frames are the Read's acknowledge, its 40 chunks and the answer to NwpInit.
    ASSERT_TRUE(fw_->run_until([&] { return fw_->host().payloads(kBackup).size() >= known + 42; }, 3000)) << fw_->log();
    auto events = backup_frames(known);
    ASSERT_EQ(events.size(), 42u);
    EXPECT_EQ(events[0].cmd, CryptoBackupCmdAsk);
    for(size_t i = 1; i <= 40; i++) EXPECT_EQ(events[i].cmd, CryptoBackupCmdRead) << i;
    EXPECT_EQ(events[41].cmd, CryptoBackupCmdAsk) << "the NwpInit, after the whole Read";

    /* the signature came while the chunks were still going out */
    size_t backup_seen = 0, tls_at = 0;
    for(size_t i = first; i < fw_->host().frames().size(); i++) {
        uint8_t ch = fw_->host().frames()[i].frame.channel_id;
        if(ch == kBackup) backup_seen++;
        if(ch == kTls && tls_at == 0) tls_at = backup_seen;
    }
    EXPECT_GT(tls_at, 0u);
    EXPECT_LT(tls_at, 40u) << "the answer on channel 7 waited for the whole Read";
}

/* The enclave check as the device reports it: a complete inventory whose AES keys give their
 * known answers is valid; each fault makes it invalid with the line that names it. */
struct EnclaveCase {
    const char* name;
    Inventory inventory;
    bool empty;
    const char* expected;
    const char* log;
};
class EnclaveScenario : public BackupScenario, public testing::WithParamInterface<EnclaveCase> {};

TEST_P(EnclaveScenario, ReportsTheCheck) {
    const EnclaveCase& c = GetParam();
    // The device scalar is filler here, as no signature is requested.
    ASSERT_NO_FATAL_FAILURE(boot(c.empty ? key_image::Image() : provisioned(c.inventory, pattern(32, 1))));
    EXPECT_EQ(enclave_valid(), c.expected);
    if(c.log) {
        // The tag and the colour reset are matched together with the text, so the same words
        // logged under another tag do not count.
        EXPECT_NE(fw_->log().find(std::string("[CryptoBackupVerify] \x1b[0m") + c.log), std::string::npos) << fw_->log();
    }
}

// The inventory flags are, in order, the duplicate certificate, the wrong AES key and the missing
// setup entry. The unprovisioned case ignores them, since empty selects a blank image.
INSTANTIATE_TEST_SUITE_P(
    Inventories, EnclaveScenario,
    testing::Values(EnclaveCase{"complete", {}, false, "true", nullptr},
                    EnclaveCase{"duplicate_certificate", {true, false, false}, false, "false",
                                "Key 0x10 of type 0x0C has 1 duplicates."},
                    EnclaveCase{"wrong_aes_key", {false, true, false}, false, "false", "AES key 0x03 ciphertext mismatch."},
                    EnclaveCase{"missing_setup", {false, false, true}, false, "false", "Key 0x02 of type 0x0E is missing."},
                    EnclaveCase{"unprovisioned", {}, true, "false",
                                "No keys in the Main partition: the device is not provisioned."}),
    [](const testing::TestParamInfo<EnclaveCase>& info) { return info.param.name; });

}  // namespace
