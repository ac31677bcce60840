/* The "crypto" command as the shell runs it, over the NVM service and the board's flash and
 * crypto engine: its output line by line, the store it leaves, and secret bytes never shown. */
#include "crypto_command.h"

#include <gtest/gtest.h>
#include <sim_board.h>

#include <string>
#include <vector>

#include "cli/testing/cli_command_run.h"
#include "kelo_test.h"
#include "key_image.h"
#include "nvm_fixture.h"

namespace {

/* The command's whole output for `args`. */
std::string crypto(const std::string& args) {
    // Each call is a run of its own, so what one call leaves for the next (stored keys, the
    // protect mode) has to live outside the command.
    cli_testing::CommandRun run(crypto_command, args.c_str(), 64 * 1024);
    return run.read_for(60000);
}

// A plain substring search: it proves that a part occurs, not where or how often. Tests that care
// about order or about extra lines compare the whole output instead.
bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Byte i is seed + 29 * i, cut to 8 bits. Seed 0x41 gives 41 5e 7b 98 and seed 0x04 gives 04 21 3e
// 5b, the bytes searched for below. As 29 is odd, no value repeats within 256 bytes, so a shifted
// or truncated copy shows.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 29);
    return bytes;
}

// Carries its own "RET: 1", so a refusal is either this text alone or one error line followed by
// it.
const std::string kWriteUsage = "usage: crypto <partition> <type> <id: in HEX> <wrap: 0 or 1> <size> <data: in byte>\r\nRET: 1\r\n";

class CryptoCommand : public testing::Test {
protected:
    // Runs before each test, so no test may count on keys that another one stored.
    void SetUp() override { sim_board::erase_flashes(); }
};

TEST_F(CryptoCommand, WriteStoresOnceAndRefusesWhatDoesNotFit) {
    nvm_fixture::with_nvm([] {
        const std::string key = key_image::hex(pattern(32, 7));
        EXPECT_EQ(crypto("write 0 2 5 0 32 " + key), "Key 0:2:5 write SUCCESS\r\nRET: 0\r\n");
        // The same command again: partition, type and id together name the key, and a taken name
        // is refused rather than overwritten.
        EXPECT_EQ(crypto("write 0 2 5 0 32 " + key), "Key 0:2:5 write ERROR: Duplicate key\r\nRET: 1\r\n");
        /* the same id with another type is another key */
        EXPECT_EQ(crypto("write 0 4 5 0 3 aabbcc"), "Key 0:4:5 write SUCCESS\r\nRET: 0\r\n");

        // The size 31 row passes exactly 62 digits, so only the length for the type is wrong; the
        // "too few digits" row keeps size 32 and drops one byte. The size 997 row brings a single
        // byte of data and is still answered with the length error, not with the bare usage that
        // missing digits get.
        const struct {
            const char* name;
            std::string args;
            std::string expected;
        } refused[] = {
            {"size 31 for Aes256", "write 0 2 6 0 31 " + key.substr(0, 62), "Invalid data length for selected key type\r\n" + kWriteUsage},
            {"size 997", "write 0 4 6 0 997 00", "Invalid data length\r\n" + kWriteUsage},
            {"size 0", "write 0 4 6 0 0", "Invalid data length\r\n" + kWriteUsage},
            {"type 16", "write 0 16 6 0 1 00", "Invalid data length for selected key type\r\n" + kWriteUsage},
            {"partition 2", "write 2 2 6 0 32 " + key, kWriteUsage},
            {"too few digits", "write 0 2 6 0 32 " + key.substr(2), kWriteUsage},
            {"not hexadecimal", "write 0 4 6 0 2 zz00", kWriteUsage},
            {"no arguments", "write", kWriteUsage},
            {"id not hexadecimal", "write 0 2 g5 0 32 " + key, kWriteUsage},
        };
        for(const auto& c : refused) {
            std::string out = crypto(c.args);
            EXPECT_EQ(out, c.expected) << c.name;
            EXPECT_FALSE(has(out, key)) << c.name << ": the key is not echoed";
        }
        // Comparing the whole listing shows that none of the refused writes left an entry in
        // partition 0.
        EXPECT_EQ(crypto("list 0"), "\t<part>\t<type>\t<id>\r\nkey:\t0\t2\t0x00000005\r\nkey:\t0\t4\t0x00000005\r\nRET: 0\r\n");
    });
}

TEST_F(CryptoCommand, ProtectMakesTheStoreReadOnlyUntilClearedAgain) {
    nvm_fixture::with_nvm([] {
        EXPECT_EQ(crypto("protect"), "Storage access mode is: read-write\r\nRET: 0\r\n");
        EXPECT_EQ(crypto("protect 1"), "Storage access mode is: read-only\r\nRET: 0\r\n");
        EXPECT_EQ(crypto("write 0 4 1 0 1 01"), "Key 0:4:1 write ERROR: Access denied\r\nRET: 1\r\n");
        EXPECT_EQ(crypto("wipe 0"), "Error: Failed to wipe NWP flash partition_main: Access denied\r\nRET: 1\r\n");
        // This runs after the refused write and wipe, so it also shows that neither changed the
        // mode.
        EXPECT_EQ(crypto("protect"), "Storage access mode is: read-only\r\nRET: 0\r\n") << "no argument only reports";
        EXPECT_EQ(crypto("protect 2"), "crypto: illegal option -- 2\r\nusage: crypto <readonly: 0 or 1>\r\nRET: 1\r\n");
        EXPECT_EQ(crypto("protect 0"), "Storage access mode is: read-write\r\nRET: 0\r\n");
        // The very write refused above now succeeds. Had the refused attempt stored anything, this
        // would report a duplicate key. It also gives the wipe below something to remove.
        EXPECT_EQ(crypto("write 0 4 1 0 1 01"), "Key 0:4:1 write SUCCESS\r\nRET: 0\r\n");
        EXPECT_EQ(crypto("wipe 0"), "Wipe NWP flash partition_main\r\nRET: 0\r\n");
        EXPECT_EQ(crypto("list 0"), "\t<part>\t<type>\t<id>\r\nRET: 0\r\n");
    });
}

TEST_F(CryptoCommand, CertificateRequestStoresThreeKeysUnderOneId) {
    nvm_fixture::with_nvm([] {
        // Types are decimal and ids hexadecimal: "11" as an id is listed as 0x00000011, while type
        // 11 is the request.
        std::string out = crypto("gen_csr 0 11 0");
        EXPECT_TRUE(has(out, "Warning: Subject name is required for CSR generation\r\n")) << out;
        EXPECT_TRUE(has(out, "Using default subject name: CN=Default Subject, O=Default Org, C=Default Country\r\n"));
        // Each of the three stores prints its own result line, so one gen_csr gives several "RET:
        // 0" lines; a reader that stops at the first has not seen them all.
        EXPECT_TRUE(has(out, "Key 0:10:11 write pub key SUCCESS\r\nRET: 0\r\n")) << out;
        EXPECT_TRUE(has(out, "Key 0:11:11 write CSR SUCCESS\r\nRET: 0\r\n")) << out;
        EXPECT_TRUE(has(out, "Generated private key successfully\r\nKey 0:8:11 write private key SUCCESS\r\nRET: 0\r\n"))
            << out;
        EXPECT_EQ(crypto("list 0"),
                  "\t<part>\t<type>\t<id>\r\nkey:\t0\t10\t0x00000011\r\nkey:\t0\t11\t0x00000011\r\nkey:\t0\t8\t0x00000011\r\n"
                  "RET: 0\r\n");
        /* the request reads back as bytes; the private key as its type and length only */
        std::string csr = crypto("read 0 11 11");
        EXPECT_TRUE(has(csr, "key_type_name: KeloHalCryptoKeyTypeCsrDerEcdsa256\r\n")) << csr;
        // 0x30 is the DER tag of a SEQUENCE, with which a certificate request begins.
        EXPECT_TRUE(has(csr, "00000000: 30 ")) << csr;
        std::string priv = crypto("read 0 8 11");
        EXPECT_TRUE(has(priv, "key_flags: 0x00000001\r\n")) << "stored wrapped\n" << priv;
        EXPECT_TRUE(has(priv, "key_data:\r\n(not shown: KeloHalCryptoKeyTypeEcdsaPriv256, 32 bytes)\r\n\r\n")) << priv;
        EXPECT_TRUE(has(priv, "Key 0:8:11 read SUCCESS\r\nRET: 0\r\n"));
        // The neighbouring id has no key, so the lookup must match the id and not just partition
        // and type.
        EXPECT_EQ(crypto("read 0 8 12"), "Key 0:8:12 read ERROR: Key not found\r\nRET: 1\r\n");
    });
}

TEST_F(CryptoCommand, ReadAndDumpShowSecretsAsTheirTypeAndLength) {
    nvm_fixture::with_nvm([] {
        // 65 bytes starting with 0x04 is the shape of an uncompressed P-256 point (1 + 32 + 32);
        // the rest is only the pattern, not a generated key.
        const std::vector<uint8_t> aes = pattern(32, 0x41), pub = pattern(65, 0x04);
        ASSERT_TRUE(has(crypto("write 0 2 1 0 32 " + key_image::hex(aes)), "SUCCESS"));
        ASSERT_TRUE(has(crypto("write 1 10 1 0 65 " + key_image::hex(pub)), "SUCCESS"));

        std::string read = crypto("read 0 2 1");
        EXPECT_TRUE(has(read, "key_size: 32\r\n")) << read;
        EXPECT_TRUE(has(read, "(not shown: KeloHalCryptoKeyTypeAes256, 32 bytes)")) << read;
        std::string read_pub = crypto("read 1 10 1");
        EXPECT_TRUE(has(read_pub, "00000000: 04 21 3e ")) << read_pub;

        std::string dump = crypto("dump");
        size_t blocks = 0;
        // The search resumes one character past the last match, so each heading is counted once.
        for(size_t at = dump.find("Read data from NWP flash address:: 0x"); at != std::string::npos;
            at = dump.find("Read data from NWP flash address:: 0x", at + 1)) {
            blocks++;
        }
        // 20 blocks of 1024 bytes make up the 20480-byte area; the last starts at 19 * 0x400 =
        // 0x4c00.
        EXPECT_EQ(blocks, 20u);
        EXPECT_TRUE(has(dump, "Read data from NWP flash address:: 0x00004c00\r\n"));
        EXPECT_TRUE(has(dump, "00004fe0: ff ff "));
        // Rows hold 32 bytes, so the one at 0x4fe0 ends at 0x4fff and 0x5000 is already outside.
        EXPECT_FALSE(has(dump, "00005000: "));
        /* the AES key's 32 bytes from offset 28 are stars; the public key's bytes are shown */
        EXPECT_TRUE(has(dump, "00000000: 52 56 4f 44 ff ff 20 00 02 00 00 00 00 00 00 00 01 00 00 00 ff ff ff ff "))
            << dump.substr(0, 400);
        // The key covers offsets 28 to 59: four stars close the first row and the other 28 open
        // the second, so masking has to carry across rows.
        EXPECT_TRUE(has(dump, "** ** ** ** \r\n00000020: ** ** ")) << dump.substr(0, 400);
        EXPECT_TRUE(has(dump, "04 21 3e 5b ")) << "the public key in the User partition";
        EXPECT_TRUE(has(dump, "Not shown: 0x0000001c, 32 bytes of KeloHalCryptoKeyTypeAes256\r\nRET: 0\r\n"));
        for(const std::string& out : {read, dump}) {
            // Two spellings of the same four bytes are searched for: joined digits, as the write
            // command takes them, and spaced ones, as the dump prints them.
            EXPECT_FALSE(has(out, key_image::hex(aes).substr(0, 8)));
            EXPECT_FALSE(has(out, "41 5e 7b 98"));
        }
    });
}

TEST_F(CryptoCommand, UsagesForWhatIsNotACommand) {
    nvm_fixture::with_nvm([] {
        std::string general = crypto("");
        // rfind with position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(general.rfind("Usage:\r\ncrypto <cmd> <args>\r\nCmd list:\r\n", 0), 0u) << general;
        EXPECT_TRUE(has(general, "\t\t<partition> 0-partition_main, 1-partition_user.\r\n"));
        EXPECT_FALSE(has(general, "RET:"));
        // An unknown command gets exactly the text of an empty one, hence no result line either.
        EXPECT_EQ(crypto("frobnicate 1"), general);
        // An empty partition is a success with just the heading; a partition that does not exist
        // is an error.
        EXPECT_EQ(crypto("list 1"), "\t<part>\t<type>\t<id>\r\nRET: 0\r\n");
        EXPECT_EQ(crypto("list 3"), "usage: crypto <partition> List keys from NWP flash.\r\nRET: 1\r\n");
        EXPECT_EQ(crypto("gen"),
                  "usage: crypto <partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\nRET: 1\r\n");
        EXPECT_EQ(crypto("gen 0 12 1 0"), "Error: Unsupported key type: 12\r\nRET: 1\r\n");
        EXPECT_EQ(crypto("wipe x"), "crypto: illegal option -- x\r\nusage: crypto <partition> 0-partition_main, 1-partition_user\r\nRET: 1\r\n");
    });
}

}  // namespace
