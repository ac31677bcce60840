/* The host's TLS signing through channel 7: certificates and signatures with the device's keys,
 * and every malformed request refused with the error status, never acted upon. */
#include <gtest/gtest.h>
#include <sim_board.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "intercom/intercom_frame.h"
#include "kelo/core/memmgr.h"
#include "key_image.h"
#include "sim_host_board.h"
#include "tls_crypto/tls_crypto_protocol.h"

namespace {

using sim_fixtures::FirmwareOptions;
using sim_fixtures::FirmwareWithHost;

constexpr uint8_t kTls = IntercomChannelIdTlsCrypto;
constexpr uint32_t kTypeAes256 = 2, kTypePriv256 = 8, kTypeCrt = 12;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for(size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TlsCryptoRequest request(uint8_t type, uint16_t id, uint8_t key_id, const std::vector<uint8_t>& message = {},
                         std::optional<uint32_t> length = std::nullopt) {
    TlsCryptoRequest r;
    memset(&r, 0, sizeof r);
    r.type = type;
    r.id = id;
    r.key_id = key_id;
    if(!message.empty()) memcpy(r.message.bytes, message.data(), std::min(message.size(), sizeof r.message.bytes));
    r.message.length = length ? *length : static_cast<uint32_t>(message.size());
    return r;
}

class TlsScenario : public testing::Test {
protected:
    void boot(const key_image::Image& image) {
        FirmwareOptions o;
        o.host.open_channels = {kTls};
        o.at_power_on = [bytes = image.bytes()] {
            std::vector<uint8_t> flash = bytes;
            flash.resize(0x5000, 0xFF);
            sim_board::set_flash_contents(SimFlashCommon, flash);
        };
        fw_.emplace(o);
        ASSERT_TRUE(fw_->run_until_ready(kTls)) << fw_->log();
        fw_->run(1000); /* the start-up hooks have ended */
        heap_ = memmgr_get_free_heap();
    }

    // Sends `payload` and returns the device's answer, or nothing within 2 s.
    std::optional<TlsCryptoResponse> ask(const void* payload, size_t size) {
        size_t known = fw_->host().payloads(kTls).size();
        EXPECT_EQ(fw_->send(kTls, payload, size), size);
        if(!fw_->run_until([&] { return fw_->host().payloads(kTls).size() > known; }, 2000)) return std::nullopt;
        std::vector<uint8_t> answer = fw_->host().payloads(kTls)[known];
        EXPECT_EQ(answer.size(), TLS_CRYPTO_RESPONSE_SIZE);
        TlsCryptoResponse r;
        memset(&r, 0, sizeof r);
        memcpy(&r, answer.data(), std::min(answer.size(), sizeof r));
        return r;
    }
    std::optional<TlsCryptoResponse> ask(const TlsCryptoRequest& r) { return ask(&r, sizeof r); }

    void TearDown() override {
        if(fw_ && !HasFailure()) {
            fw_->run(50);
            EXPECT_EQ(memmgr_get_free_heap(), heap_) << "the firmware heap is back to its figure";
        }
    }

    std::optional<FirmwareWithHost> fw_;
    size_t heap_ = 0;
};

bool all_zero(const uint8_t* p, size_t n) {
    for(size_t i = 0; i < n; i++) {
        if(p[i] != 0) return false;
    }
    return true;
}

bool verifies(const std::string& dir, const key_image::P256Key& key, const std::vector<uint8_t>& message,
              const TlsCryptoResponse& r) {
    std::vector<uint8_t> signature(r.signature.bytes, r.signature.bytes + r.signature.length);
    key_image::write_file(dir + "/msg", message);
    key_image::write_file(dir + "/sig", signature);
    auto [out, status] = key_image::run("openssl dgst -sha256 -verify " + key.pub_pem + " -signature " + dir +
                                        "/sig " + dir + "/msg");
    return status == 0 && out.find("Verified OK") != std::string::npos;
}

TEST_F(TlsScenario, SignsWithTheMappedKeyAndHandsOutTheCertificate) {
    std::string dir = key_image::temp_dir("tls");
    key_image::P256Key intermediate = key_image::make_p256_key(dir, "k10");
    key_image::P256Key device = key_image::make_p256_key(dir, "k11");
    std::vector<uint8_t> certificate = pattern(777, 0x30);
    key_image::Image image;
    image.add(0, kTypePriv256, 0x10, intermediate.scalar)
        .add(0, kTypePriv256, 0x11, device.scalar)
        .add(0, kTypeCrt, 0x11, certificate)
        .add(0, kTypeAes256, 0x11, pattern(32, 9)); /* same id, another type: not a certificate */
    ASSERT_NO_FATAL_FAILURE(boot(image));

    /* the certificate of key id 1 is the one stored under 0x11, with its exact length */
    auto cert = ask(request(TlsCryptoRequestTypeGetCertificate, 0x1234, TlsCryptoKeyIdDevice));
    ASSERT_TRUE(cert) << fw_->log();
    EXPECT_EQ(cert->type, TlsCryptoRequestTypeGetCertificate);
    EXPECT_EQ(cert->status, TlsCryptoStatusOk);
    EXPECT_EQ(cert->id, 0x1234);
    ASSERT_EQ(cert->certificate.length, certificate.size());
    EXPECT_EQ(std::vector<uint8_t>(cert->certificate.bytes, cert->certificate.bytes + certificate.size()), certificate);
    EXPECT_TRUE(all_zero(cert->certificate.bytes + certificate.size(), 800 - certificate.size()));

    /* key id 0 signs with 0x10, key id 1 with 0x11; the empty message is signed too */
    const struct {
        uint8_t key_id;
        const key_image::P256Key* key;
        std::vector<uint8_t> message;
    } signs[] = {
        {TlsCryptoKeyIdIntermediate, &intermediate, {'h', 'e', 'l', 'l', 'o'}},
        {TlsCryptoKeyIdDevice, &device, pattern(800, 1)},
        {TlsCryptoKeyIdDevice, &device, {}},
    };
    uint16_t id = 1;
    for(const auto& s : signs) {
        auto r = ask(request(TlsCryptoRequestTypeSignMessage, id, s.key_id, s.message));
        ASSERT_TRUE(r) << fw_->log();
        EXPECT_EQ(r->type, TlsCryptoRequestTypeSignMessage);
        EXPECT_EQ(r->status, TlsCryptoStatusOk) << fw_->log();
        EXPECT_EQ(r->id, id);
        EXPECT_GE(r->signature.length, 8u);
        EXPECT_LE(r->signature.length, 72u);
        EXPECT_TRUE(verifies(dir, *s.key, s.message, *r)) << "key id " << int(s.key_id);
        /* nothing of the certificate answered before travels in the rest of the answer */
        EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t*>(&*r) + 88, TLS_CRYPTO_RESPONSE_SIZE - 88));
        id++;
    }
    /* a signature made with 0x10 does not verify with 0x11's key: the mapping is real */
    auto r = ask(request(TlsCryptoRequestTypeSignMessage, 9, TlsCryptoKeyIdIntermediate, {1, 2, 3}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(verifies(dir, device, {1, 2, 3}, *r));

    std::string log = fw_->log();
    EXPECT_NE(log.find("[TlsCrypto] \x1b[0mUsing unwrapped private key"), std::string::npos) << log;
    EXPECT_NE(log.find("SignMessage OK"), std::string::npos);
    for(const auto* key : {&intermediate, &device}) EXPECT_FALSE(key_image::contains(log, key->scalar));
}

/* Requests that name no key, a message beyond its field or an unknown type, and stored data that
 * would not fit the answer: the error status, the type and id echoed, nothing else. */
TEST_F(TlsScenario, RefusesWhatItCannotServeWithTheErrorStatus) {
    std::string dir = key_image::temp_dir("tls-refuse");
    key_image::P256Key device = key_image::make_p256_key(dir, "k11");
    key_image::Image image;
    image.add(0, kTypePriv256, 0x11, device.scalar)
        .add(0, kTypeCrt, 0x10, pattern(801, 3))  /* longer than the answer's field */
        .add(0, kTypeCrt, 0x12, pattern(100, 4))  /* behind key id 2, which does not exist */
        .add(1, kTypeCrt, 0x11, pattern(100, 5)); /* the User partition is not served */
    ASSERT_NO_FATAL_FAILURE(boot(image));

    /* an answer with content first, so a refusal that kept old bytes would show them */
    ASSERT_TRUE(ask(request(TlsCryptoRequestTypeSignMessage, 1, TlsCryptoKeyIdDevice, pattern(64, 1))));

    const struct {
        const char* name;
        TlsCryptoRequest request;
        const char* log;
    } cases[] = {
        {"certificate too long", request(TlsCryptoRequestTypeGetCertificate, 10, 0), "does not fit the answer's 800"},
        {"no certificate", request(TlsCryptoRequestTypeGetCertificate, 11, 1), "GetCertificate (11) failed with error: 2"},
        {"certificate key id 2", request(TlsCryptoRequestTypeGetCertificate, 12, 2), "Key id 2 refused"},
        {"sign key id 2", request(TlsCryptoRequestTypeSignMessage, 13, 2, {1}), "Key id 2 refused"},
        {"sign key id 255", request(TlsCryptoRequestTypeSignMessage, 14, 255, {1}), "Key id 255 refused"},
        {"no private key", request(TlsCryptoRequestTypeSignMessage, 15, 0, {1}), "SignMessage (15) failed with error: 2"},
        {"message 801", request(TlsCryptoRequestTypeSignMessage, 16, 1, pattern(800, 2), 801), "Message of 801 bytes refused"},
        {"message 65535", request(TlsCryptoRequestTypeSignMessage, 17, 1, {}, 0xFFFF), "Message of 65535 bytes refused"},
        {"type 2", request(2, 18, 1), "Request (18) of unknown type 2 refused"},
        {"type 255", request(255, 19, 1), "Request (19) of unknown type 255 refused"},
    };
    for(const auto& c : cases) {
        auto r = ask(c.request);
        ASSERT_TRUE(r) << c.name << "\n" << fw_->log();
        EXPECT_EQ(r->type, c.request.type) << c.name;
        EXPECT_EQ(r->status, TlsCryptoStatusErrorInternal) << c.name;
        EXPECT_EQ(r->id, c.request.id) << c.name;
        EXPECT_TRUE(all_zero(reinterpret_cast<const uint8_t*>(&*r) + 4, TLS_CRYPTO_RESPONSE_SIZE - 4)) << c.name;
        EXPECT_NE(fw_->log().find(c.log), std::string::npos) << c.name << "\n" << fw_->log();
    }

    /* a payload of the wrong size is dropped with a warning; the service goes on */
    for(size_t size : {size_t{811}, size_t{813}, size_t{1}}) {
        std::vector<uint8_t> payload(size, 0);
        payload[0] = TlsCryptoRequestTypeSignMessage;
        size_t known = fw_->host().payloads(kTls).size();
        ASSERT_EQ(fw_->send(kTls, payload.data(), payload.size()), size);
        fw_->run(200);
        EXPECT_EQ(fw_->host().payloads(kTls).size(), known) << size;
        EXPECT_NE(fw_->log().find("Request dropped: " + std::to_string(size) + " bytes received, a request is 812 bytes"),
                  std::string::npos);
    }
    auto r = ask(request(TlsCryptoRequestTypeSignMessage, 30, TlsCryptoKeyIdDevice, {7}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, TlsCryptoStatusOk);
    EXPECT_TRUE(verifies(dir, device, {7}, *r));
}

/* Requests sent back to back, without waiting for the answers: each is answered in turn, none
 * is lost. */
TEST_F(TlsScenario, RequestsSentBackToBackAreAnsweredInOrder) {
    std::string dir = key_image::temp_dir("tls-burst");
    key_image::P256Key device = key_image::make_p256_key(dir, "k11");
    key_image::Image image;
    image.add(0, kTypePriv256, 0x11, device.scalar);
    ASSERT_NO_FATAL_FAILURE(boot(image));

    size_t known = fw_->host().payloads(kTls).size();
    for(uint16_t id = 100; id < 104; id++) {
        TlsCryptoRequest r = request(TlsCryptoRequestTypeSignMessage, id, TlsCryptoKeyIdDevice, {uint8_t(id)});
        ASSERT_EQ(fw_->send(kTls, &r, sizeof r), sizeof r);
    }
    ASSERT_TRUE(fw_->run_until([&] { return fw_->host().payloads(kTls).size() >= known + 4; }, 2000)) << fw_->log();
    fw_->run(100);
    auto payloads = fw_->host().payloads(kTls);
    ASSERT_EQ(payloads.size(), known + 4);
    for(uint16_t i = 0; i < 4; i++) {
        TlsCryptoResponse r;
        memcpy(&r, payloads[known + i].data(), sizeof r);
        EXPECT_EQ(r.id, 100 + i);
        EXPECT_EQ(r.status, TlsCryptoStatusOk);
        EXPECT_TRUE(verifies(dir, device, {uint8_t(100 + i)}, r));
    }
}

}  // namespace
