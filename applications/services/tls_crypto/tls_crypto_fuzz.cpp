// Requests from the host on the TLS crypto channel, through the channel's receive callback, to
// the service's loop and its answers. Key storage and the engine are stand-ins here (the
// service's handling of what the host sends is under test): one certificate of 800 bytes for
// key id 1, one 801 bytes long for key id 0, and a signature of 72 bytes.
//
// An input is a sequence of requests: a byte 0 starts a whole 812-byte request taken from the
// bytes after it (zero-filled when the input ends first); any other byte n starts a payload
// of n bytes, which has the wrong size. Every answer must be 808 bytes with status Ok or
// ErrorInternal, and its certificate or signature within its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "intercom/intercom.h"
#include "kelo/core/kernel.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"
#include "kelo_fuzz.h"
#include "kelo_hal/kelo_hal_crypto.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "tls_crypto/tls_crypto.h"

namespace {
int link_record, wifi_record, channel_record;
IntercomRxCallback rx_callback;
void* rx_context;
size_t answers;
int sign_handle;
}  // namespace

extern "C" IntercomChannel* intercom_channel_open(Intercom*, IntercomChannelId, IntercomRxCallback callback,
                                                  void* context) {
    rx_context = context;
    rx_callback = callback;
    return reinterpret_cast<IntercomChannel*>(&channel_record);
}

extern "C" size_t intercom_tx(IntercomChannel*, const void* data, size_t size, uint32_t) {
    if(size != TLS_CRYPTO_RESPONSE_SIZE) abort();
    TlsCryptoResponse response;
    memcpy(&response, data, sizeof response);
    if(response.status != TlsCryptoStatusOk && response.status != TlsCryptoStatusErrorInternal) abort();
    if(response.certificate.length > TLS_CRYPTO_CERTIFICATE_MAX) abort();
    answers++;
    return size;
}

extern "C" KeloHalCryptoStatus kelo_hal_crypto_storage_read(KeloHalCryptoKey** key_out, KeloHalCryptoPartition partition,
                                                            KeloHalCryptoKeyType type, uint32_t id) {
    if(partition != KeloHalCryptoPartitionMain || (id != 0x10 && id != 0x11)) return KeloHalCryptoStatusNotFound;
    if(type != KeloHalCryptoKeyTypeCrtDerEcdsa256 && type != KeloHalCryptoKeyTypeEcdsaPriv256) {
        return KeloHalCryptoStatusNotFound;
    }
    KeloHalCryptoKey* key = static_cast<KeloHalCryptoKey*>(calloc(1, sizeof(KeloHalCryptoKey)));
    key->type = type;
    key->length = type == KeloHalCryptoKeyTypeEcdsaPriv256 ? 32 : (id == 0x11 ? 800 : 801);
    memset(key->data, 0x5A, key->length);
    *key_out = key;
    return KeloHalCryptoStatusOk;
}
extern "C" void kelo_hal_crypto_key_free(KeloHalCryptoKey* key) {
    free(key);
}
extern "C" bool kelo_hal_crypto_key_is_wrapped(const KeloHalCryptoKey*) {
    return true;
}
extern "C" KeloHalCryptoStatus kelo_hal_crypto_ecdsa_sign_init(KeloHalCryptoEcdsaSign** handle, KeloHalCryptoEcdsaMode,
                                                               const KeloHalCryptoKey*) {
    *handle = reinterpret_cast<KeloHalCryptoEcdsaSign*>(&sign_handle);
    return KeloHalCryptoStatusOk;
}
extern "C" KeloHalCryptoStatus kelo_hal_crypto_ecdsa_sign(KeloHalCryptoEcdsaSign*, const uint8_t* input,
                                                          size_t input_length, uint8_t* output, size_t* output_length) {
    if(input_length > TLS_CRYPTO_MESSAGE_MAX || *output_length < 72) abort();
    volatile uint8_t sum = 0;
    for(size_t i = 0; i < input_length; i++) sum = static_cast<uint8_t>(sum + input[i]);
    memset(output, 0x30, 72);
    *output_length = 72;
    return KeloHalCryptoStatusOk;
}
extern "C" void kelo_hal_crypto_ecdsa_sign_deinit(KeloHalCryptoEcdsaSign*) {}

namespace {

int32_t service_body(void*) {
    return tls_crypto_srv(nullptr);
}

void setup() {
    kelo_record_init();
    kelo_record_create("wifi", &wifi_record);
    kelo_record_create(RECORD_INTERCOM, &link_record);
    KeloThread* thread = kelo_thread_alloc_ex("TlsCryptoSrv", 1024, service_body, nullptr);
    kelo_thread_start(thread);
    while(!rx_callback) kelo_delay_tick(1);
}
const kelo_fuzz::Setup registered(setup);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kelo_fuzz::for_each_sized_message(data, size, TLS_CRYPTO_REQUEST_SIZE, [](const uint8_t* payload, size_t length) {
        rx_callback(payload, length, rx_context);
        kelo_delay_ms(2);
    });
    kelo_delay_ms(5);
    return 0;
}
