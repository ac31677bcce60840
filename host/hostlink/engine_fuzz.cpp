// What the device sends as the host's protocol engine reads it after the handshake: frames,
// meta frames, heartbeats and whatever a device or a line might send besides. The input is the
// byte stream after the revision, handed over in pieces whose sizes come from the input too,
// with the host's clock moving between them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hostlink/engine.h"
#include "hostlink/revision.h"

namespace {

struct Listener : hostlink::EngineListener {
    void on_frame(uint8_t channel, const uint8_t* data, size_t size) override {
        if(channel >= INTERCOM_CHANNEL_COUNT || size > INTERCOM_FRAME_DATA_SIZE_MAX) abort();
        std::string copy(reinterpret_cast<const char*>(data), size);  // every byte handed over is readable
        (void)copy;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Listener listener;
    hostlink::Engine engine(hostlink::EngineConfig{"1a2b3c4d"}, listener);
    hostlink::Millis now = 0;
    engine.start(now);
    engine.open_channel(IntercomChannelIdCli, now);
    const std::string revision = "1a2b3c4d";
    engine.receive(reinterpret_cast<const uint8_t*>(revision.data()), revision.size(), now);
    if(!engine.status().ok()) abort();
    while(size > 0 && !engine.status().failed()) {
        size_t piece = 1 + data[0] % 64 * 32;  // 1 to 2017 bytes
        data++;
        size--;
        if(piece > size) piece = size;
        engine.receive(data, piece, now);
        engine.consume_output(engine.output_size(), now);
        data += piece;
        size -= piece;
        now += 100;
        engine.tick(now);
    }
    return 0;
}
