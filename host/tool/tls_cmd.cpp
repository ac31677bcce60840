// `hostlink tls`: the device's certificates and signatures with its private keys over the TLS
// crypto channel (7), as the host's TLS stack gets them; the keys never leave the device.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#include "command.h"
#include "tls_crypto/tls_crypto_protocol.h"

namespace hostlink::tool {
namespace {

constexpr uint8_t kTlsChannel = IntercomChannelIdTlsCrypto;
constexpr Millis kDefaultTimeoutMs = 5000;

// Declared ahead because kTls stores a pointer to it, while the function itself needs kTls for its
// usage errors.
int run_tls(Invocation& inv);

const Subcommand kTls{
    "tls", "cert KEY_ID [-o FILE] [--pem] | sign KEY_ID FILE [-o FILE]",
    "get a device certificate, or sign a file's bytes with a device key",
    "KEY_ID is 0 (or intermediate) or 1 (or device): the certificate and the P-256 key the\n"
    "device keeps for it in key storage.\n\n"
    "  cert KEY_ID   the certificate, DER, to standard output or to -o FILE; --pem writes PEM\n"
    "  sign KEY_ID FILE\n"
    "                the ECDSA signature over SHA-256 of the file's bytes (at most 800), DER,\n"
    "                printed in hexadecimal, or written to -o FILE as it is\n\n"
    "Options:\n"
    "  -o FILE        where the certificate or signature goes\n"
    "  --pem          the certificate as PEM text\n"
    "  --timeout MS   longest wait for the device's answer (default 5000)\n\n"
    "Example (openssl checks the signature):\n"
    "  hostlink --socket S tls cert 1 --pem -o device.pem\n"
    "  hostlink --socket S tls sign 1 hello.txt -o hello.sig\n"
    "  openssl x509 -in device.pem -pubkey -noout > device.pub\n"
    "  openssl dgst -sha256 -verify device.pub -signature hello.sig hello.txt\n",
    run_tls};
const Registration kRegistration(kTls);

// Accepts exactly the two spellings of each key, so "01" is refused. key_id is left untouched when
// the result is false.
bool parse_key_id(const std::string& text, uint8_t& key_id) {
    if(text == "0" || text == "intermediate") {
        key_id = TlsCryptoKeyIdIntermediate;
    } else if(text == "1" || text == "device") {
        key_id = TlsCryptoKeyIdDevice;
    } else {
        return false;
    }
    return true;
}

// Packs three bytes into a 24-bit number and emits it as four 6-bit digits; a short last group is
// filled up with '='. The bytes 0x4D 0x61 give n = 0x4D6100, digits 19, 22 and 4, and so "TWE=".
std::string base64(const std::vector<uint8_t>& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for(size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
        if(i + 1 < bytes.size()) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if(i + 2 < bytes.size()) n |= bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

// Breaks the base64 text into lines of 64 characters, as PEM wants. A 100-byte certificate gives
// 136 characters and so lines of 64, 64 and 8.
std::string pem(const std::vector<uint8_t>& der) {
    std::string text = base64(der), out = "-----BEGIN CERTIFICATE-----\n";
    for(size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
    return out + "-----END CERTIFICATE-----\n";
}

// An empty path means the command's standard output. A false result comes from the file branch,
// which has already printed the reason, so callers just turn it into an exit code.
bool write_output(Invocation& inv, const std::string& path, const void* data, size_t size) {
    if(path.empty()) {
        inv.out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        inv.out.flush();
        return true;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closed before the check because buffered bytes may reach the disk only now; a full disk
    // would go unnoticed if the stream were tested earlier.
    file.close();
    if(!file) {
        inv.err << "hostlink tls: cannot write " << path << ": " << strerror(errno) << "\n";
        return false;
    }
    return true;
}

// Checks the whole command line and reads the file to sign before connecting, so a typing mistake
// costs no synchronisation. Then it sends one fixed-size request and waits for the answer that
// carries its id.
int run_tls(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    std::string output, timeout_text = std::to_string(kDefaultTimeoutMs);
    long timeout;
    // Flags and options are taken out first; what remains in args is the action and its operands,
    // which the size checks below count.
    const bool as_pem = take_flag(args, "--pem");
    // Both spellings fill the same variable.
    if(!take_option(args, "-o", output) || !take_option(args, "--output", output)) {
        return usage_error(inv, kTls, "-o needs a file name");
    }
    if(!take_option(args, "--timeout", timeout_text) || !parse_number(timeout_text, 1, 600000, timeout)) {
        return usage_error(inv, kTls, "--timeout needs a time in milliseconds (1 to 600000)");
    }
    if(args.empty()) return usage_error(inv, kTls, "say what to do: cert or sign");
    const std::string action = args[0];
    TlsCryptoRequest request;
    // The structure is sent whole, so the parts that a request does not fill, such as the message
    // field of a cert request, must not carry leftover stack contents.
    memset(&request, 0, sizeof request);
    if(action == "cert") {
        // This check and the one for sign guarantee that args[1] exists when the key id is parsed
        // below.
        if(args.size() != 2) return usage_error(inv, kTls, "cert takes one KEY_ID");
        request.type = TlsCryptoRequestTypeGetCertificate;
    } else if(action == "sign") {
        if(args.size() != 3) return usage_error(inv, kTls, "sign takes a KEY_ID and a FILE");
        if(as_pem) return usage_error(inv, kTls, "--pem is for cert");
        request.type = TlsCryptoRequestTypeSignMessage;
        std::ifstream file(args[2], std::ios::binary);
        if(!file) {
            inv.err << "hostlink tls: cannot read " << args[2] << ": " << strerror(errno) << "\n";
            return kExitUsage;
        }
        std::vector<uint8_t> message{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        // Must come before the memcpy, which copies into a field of fixed size. An empty file
        // passes and gives a message of length 0.
        if(message.size() > TLS_CRYPTO_MESSAGE_MAX) {
            inv.err << "hostlink tls: " << args[2] << " has " << message.size() << " bytes; the device signs at most "
                    << TLS_CRYPTO_MESSAGE_MAX << " (sign a digest or a shorter message)\n";
            return kExitUsage;
        }
        memcpy(request.message.bytes, message.data(), message.size());
        request.message.length = static_cast<uint32_t>(message.size());
    } else {
        return usage_error(inv, kTls, "unknown action '" + action + "' (cert or sign)");
    }
    if(!parse_key_id(args[1], request.key_id)) {
        return usage_error(inv, kTls, "KEY_ID is 0 (intermediate) or 1 (device), not '" + args[1] + "'");
    }
    // The low 16 bits of the process id mark the request, so that answers left from an earlier run
    // can be told apart: process 70000 uses 70000 - 65536 = 4464.
    request.id = static_cast<uint16_t>(getpid());

    std::unique_ptr<Link> link = inv.connect("tls", {kTlsChannel});
    if(!link) return kExitFailed;
    // A working link is not enough: the device must have opened this channel too, otherwise there
    // is nobody to answer the request.
    if(!link->wait_device_channel(kTlsChannel, inv.global.channel_wait_ms)) {
        return channel_unavailable(inv, "tls", *link, kTlsChannel, inv.global.channel_wait_ms, "TlsCryptoSrv");
    }
    // A partial send counts as a failure, since the device needs the complete structure.
    if(link->send(kTlsChannel, &request, sizeof request, timeout) != sizeof request) return link_failed(inv, "tls", *link);
    // The copy of the message is not needed any more; the wait below gets the id from getpid()
    // again.
    memset(&request, 0, sizeof request);

    // The clock starts after the send, so sending and answering may each take up to the timeout.
    const Millis deadline = link->clock().now() + timeout;
    while(!inv.stop) {
        const Millis left = deadline - link->clock().now();
        if(left <= 0) break;
        // Waits at most 100 ms at a time, so that a stop request is noticed soon even with a long
        // timeout.
        std::optional<Frame> frame = link->receive(kTlsChannel, std::min<Millis>(left, 100));
        // No frame means either a quiet slice or a broken link; the link's status tells which.
        if(!frame) {
            if(link->status().failed()) return link_failed(inv, "tls", *link);
            continue;
        }
        TlsCryptoResponse response;
        // The size must match exactly before the bytes are copied into the structure. Other frames
        // are reported and skipped, and the wait goes on under the same deadline.
        if(frame->data.size() != sizeof response) {
            inv.err << "hostlink tls: ignored a frame of " << frame->data.size() << " bytes (an answer is "
                    << sizeof response << "); is the firmware of this build?\n";
            continue;
        }
        // Copied rather than cast, because the frame's buffer need not be aligned for the
        // structure.
        memcpy(&response, frame->data.data(), sizeof response);
        if(response.id != static_cast<uint16_t>(getpid())) continue;  // an answer to an earlier run
        if(response.status != TlsCryptoStatusOk) {
            inv.err << "hostlink tls: the device could not " << (action == "cert" ? "give the certificate" : "sign")
                    << " for key id " << args[1] << " (status " << int(response.status)
                    << "): is it provisioned? `hostlink exec \"crypto list 0\"` lists the stored keys (certificates "
                    << "are type 12, private keys type 8, under id 0x10 + KEY_ID); the device's log (tag TlsCrypto) "
                    << "says what failed\n";
            return kExitFailed;
        }
        if(action == "cert") {
            // The length comes from the device, so it is held against the field's size before it
            // serves as the end of the range copied below.
            if(response.certificate.length > TLS_CRYPTO_CERTIFICATE_MAX) {
                inv.err << "hostlink tls: the device's answer gives a certificate of " << response.certificate.length
                        << " bytes, more than its field\n";
                return kExitFailed;
            }
            std::vector<uint8_t> der(response.certificate.bytes, response.certificate.bytes + response.certificate.length);
            // PEM is text and may go to a terminal, so this branch comes before the terminal check
            // that guards raw DER.
            if(as_pem) {
                std::string text = pem(der);
                return write_output(inv, output, text.data(), text.size()) ? kExitOk : kExitFailed;
            }
            if(output.empty() && isatty(STDOUT_FILENO)) {
                inv.err << "hostlink tls: not writing DER to a terminal; give -o FILE or --pem\n";
                return kExitUsage;
            }
            return write_output(inv, output, der.data(), der.size()) ? kExitOk : kExitFailed;
        }
        // The same bound as for the certificate: both the file output and the hexadecimal loop
        // read this many bytes from the field.
        if(response.signature.length > TLS_CRYPTO_SIGNATURE_FIELD_SIZE) {
            inv.err << "hostlink tls: the device's answer gives a signature of " << response.signature.length
                    << " bytes, more than its field\n";
            return kExitFailed;
        }
        // The file gets the DER bytes unchanged, which is the form openssl reads; hexadecimal is
        // for standard output.
        if(!output.empty()) {
            return write_output(inv, output, response.signature.bytes, response.signature.length) ? kExitOk
                                                                                                   : kExitFailed;
        }
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        // High half first, two digits per byte: 0xA5 becomes "a5" and 0x05 becomes "05", so
        // leading zeros are kept.
        for(uint32_t i = 0; i < response.signature.length; i++) {
            hex += digits[response.signature.bytes[i] >> 4];
            hex += digits[response.signature.bytes[i] & 15];
        }
        inv.out << hex << "\n";
        inv.out.flush();
        return kExitOk;
    }
    // An interrupted wait ends without the timeout message, which would be untrue here.
    if(inv.stop) return kExitFailed;
    inv.err << "hostlink tls: no answer within " << timeout << " ms; the device's log (tag TlsCrypto) says whether "
            << "the request arrived\n";
    return kExitFailed;
}

}  // namespace
}  // namespace hostlink::tool
