// Interaction model requests as a controller sends them: the first byte picks the decoder
// (read, subscribe, write, invoke, status response, timed request), the rest is the message.
// What a decoder hands out (attribute values, command fields) is used as the device would use
// it: copied into a report and walked element by element.
#include <cstdint>

#include "kelo_fuzz.h"
#include "matter_im.h"

namespace {

/* Walks a TLV element with everything inside it. */
void walk(const uint8_t* data, size_t len) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, data, len);
    int depth = 0;
    for(int steps = 0; steps < 4096; steps++) {
        MatterTlvStatus s = matter_tlv_next(&r);
        if(s == MatterTlvStatusEnd && depth > 0) {
            if(matter_tlv_exit_container(&r) != MatterTlvStatusOk) return;
            depth--;
            continue;
        }
        if(s != MatterTlvStatusOk) return;
        const MatterTlvType t = matter_tlv_reader_type(&r);
        if((t == MatterTlvTypeStructure || t == MatterTlvTypeArray || t == MatterTlvTypeList) &&
           matter_tlv_enter_container(&r) == MatterTlvStatusOk) {
            depth++;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 1) return 0;
    const uint8_t* p = data + 1;
    const size_t len = size - 1;
    uint8_t out[1024];
    size_t out_len = 0;
    switch(data[0] % 6) {
    case 0: {
        MatterImReadRequest r;
        matter_im_read_request_decode(p, len, &r);
        break;
    }
    case 1: {
        MatterImSubscribeRequest r;
        matter_im_subscribe_request_decode(p, len, &r);
        break;
    }
    case 2: {
        MatterImWriteRequest r;
        if(matter_im_write_request_decode(p, len, &r) != MatterImStatusOk) break;
        MatterImReportWriter rw;
        matter_im_report_begin(&rw, out, sizeof out, 1);
        for(size_t i = 0; i < r.count; i++) {
            walk(r.writes[i].data.data, r.writes[i].data.len);
            matter_im_report_add_data(&rw, &r.writes[i].path, 1, r.writes[i].data.data, r.writes[i].data.len);
        }
        matter_im_report_end(&rw, false, false, &out_len);
        break;
    }
    case 3: {
        MatterImInvokeRequest r;
        if(matter_im_invoke_request_decode(p, len, &r) != MatterImStatusOk) break;
        for(size_t i = 0; i < r.count; i++) {
            if(!r.commands[i].has_fields) continue;
            walk(r.commands[i].fields.data, r.commands[i].fields.len);
            matter_im_invoke_response_command_encode(&r.commands[i].path, r.commands[i].fields.data,
                                                     r.commands[i].fields.len, out, sizeof out, &out_len);
        }
        break;
    }
    case 4: {
        uint8_t status;
        matter_im_status_response_decode(p, len, &status);
        break;
    }
    default: {
        uint16_t timeout;
        matter_im_timed_request_decode(p, len, &timeout);
        break;
    }
    }
    return 0;
}
