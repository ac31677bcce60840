// Sigma1, the first CASE message a controller sends to port 5540.
#include <cstdint>
#include <cstring>

#include "kelo_fuzz.h"
#include "matter_case.h"

extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x88, len);
    *olen = len;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MatterCaseSigma1 s;
    matter_case_sigma1_decode(data, size, &s);
    return 0;
}
