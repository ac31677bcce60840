/* The pairing codes: the published example payload gives the published texts; Base-38 and
 * Verhoeff on their own; payloads the codes cannot carry are refused. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo_test.h"
#include "setup_payload/ManualSetupPayloadGenerator.h"
#include "setup_payload/QRCodeSetupPayloadGenerator.h"

using namespace chip;

namespace {

// A valid payload that the other tests start from, changing only the fields they are about.
SetupPayload example_payload() {
    SetupPayload payload;
    payload.version = 0;
    payload.vendorID = 0xFFF1;
    payload.productID = 0x8000;
    payload.commissioningFlow = CommissioningFlow::kStandard;
    payload.rendezvousInformation = RendezvousInformationFlags(RendezvousInformationFlag::kOnNetwork);
    payload.discriminator.SetLongValue(3840);
    payload.setUpPINCode = 20202021;
    return payload;
}

// Gives an empty string on failure; `err`, when given, receives the result either way. The
// generator shortens `span` to the text, so the string leaves out the NUL.
std::string qr_code(const SetupPayload& payload, CHIP_ERROR* err = nullptr) {
    char buffer[256];
    MutableCharSpan span(buffer);
    CHIP_ERROR result = QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(span);
    if(err) *err = result;
    return result.IsSuccess() ? std::string(span.data(), span.size()) : std::string();
}

std::string manual_code(const SetupPayload& payload, CHIP_ERROR* err = nullptr) {
    // Room for the long form: 21 digits and the NUL need 22.
    char buffer[27];
    MutableCharSpan span(buffer);
    CHIP_ERROR result = ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(span);
    if(err) *err = result;
    return result.IsSuccess() ? std::string(span.data(), span.size()) : std::string();
}

}  // namespace

TEST(SetupPayload, ExamplePayloadGivesThePublishedCodes) {
    kelo_test::run_firmware([] {
        // The 11 packed bytes split into three groups of 3 and one of 2, giving 3 * 5 + 4 = 19
        // characters after "MT:".
        EXPECT_EQ(qr_code(example_payload()), "MT:Y.K90AFN00KA0648G00");
        // Discriminator 3840 has the short form 15. Its upper two bits give the first digit, 3;
        // its lower two bits, above the passcode's low 14 bits, give 3 * 16384 + 549 = 49701; the
        // rest of the passcode gives 1233, and the check digit is 2.
        EXPECT_EQ(manual_code(example_payload()), "34970112332");
    });
}

TEST(SetupPayload, CustomFlowCodeCarriesVendorAndProduct) {
    kelo_test::run_firmware([] {
        SetupPayload payload = example_payload();
        payload.commissioningFlow = CommissioningFlow::kCustom;
        std::string code = manual_code(payload);
        // 1 + 5 + 4 digits as in the short code, then 5 for the vendor, 5 for the product and 1
        // check digit.
        ASSERT_EQ(code.size(), 21u);
        /* Leading digit flags vendor and product; they follow the passcode's chunks. */
        EXPECT_EQ(code[0], '7');
        // 0xFFF1 is 65521 and 0x8000 is 32768, each written as five decimal digits.
        EXPECT_EQ(code.substr(10, 10), "6552132768");
        EXPECT_TRUE(Verhoeff10ValidateCheckChar(code.c_str()));
    });
}

TEST(SetupPayload, Base38ChunksOfOneTwoAndThreeBytes) {
    kelo_test::run_firmware([] {
        /* Least significant base-38 digit first: 37 is '.', 255 = 6 * 38 + 27 ('R'),
         * 256 = 6 * 38 + 28 ('S'). */
        struct Case {
            // Bytes of a group are taken least significant first: {0x00, 0x01} is 256. Short
            // results are padded with '0' to the fixed width of the group, so 256 gives "S600"
            // rather than "S6".
            std::vector<uint8_t> in;
            const char* out;
        } cases[] = {
            {{}, ""},
            {{0x00}, "00"},
            {{0x25}, ".0"},
            {{0xFF}, "R6"},
            {{0x00, 0x01}, "S600"},
            {{0xFF, 0xFF, 0xFF}, "PLS18"},
        };
        for(const Case& c : cases) {
            char buffer[16];
            // Made anew for each case, since base38Encode shortens the span it is given.
            MutableCharSpan span(buffer);
            ASSERT_EQ(base38Encode(ByteSpan(c.in.data(), c.in.size()), span), CHIP_NO_ERROR);
            EXPECT_EQ(std::string(span.data(), span.size()), c.out) << c.in.size() << " bytes";
        }
        // Three bytes become 5 characters plus the NUL, so 4 cannot hold them.
        char tiny[4];
        MutableCharSpan small(tiny);
        uint8_t three[3] = {1, 2, 3};
        EXPECT_EQ(base38Encode(ByteSpan(three), small), CHIP_ERROR_BUFFER_TOO_SMALL);
    });
}

TEST(SetupPayload, VerhoeffCatchesOneWrongDigitAndSwaps) {
    kelo_test::run_firmware([] {
        EXPECT_EQ(Verhoeff10ComputeCheckChar("236"), '3');
        EXPECT_TRUE(Verhoeff10ValidateCheckChar("2363"));
        EXPECT_FALSE(Verhoeff10ValidateCheckChar("2364"));
        // The first two digits of 2363 swapped; a plain sum of digits would not notice this.
        EXPECT_FALSE(Verhoeff10ValidateCheckChar("3263"));
        EXPECT_TRUE(Verhoeff10ValidateCheckChar("34970112332"));
        // The last two digits swapped, which shows that the check digit itself is covered too.
        EXPECT_FALSE(Verhoeff10ValidateCheckChar("34970112323"));
        // This is the character with value 0, not the digit '0', so a caller can tell a refused
        // string from a real check digit.
        EXPECT_EQ(Verhoeff10ComputeCheckChar("12a"), 0);
    });
}

TEST(SetupPayload, PayloadsTheCodesCannotCarryAreRefused) {
    kelo_test::run_firmware([] {
        struct Case {
            const char* what;
            uint32_t passcode;
            uint8_t version;
            // The expected result of the QR generator; the last case marks the upper limit, where
            // 99999998 must still be accepted.
            bool qr_valid;
        } cases[] = {
            {"passcode 0", 0, 0, false},
            {"passcode above 99999998", 99999999, 0, false},
            {"all digits equal", 11111111, 0, false},
            {"12345678", 12345678, 0, false},
            {"87654321", 87654321, 0, false},
            {"version beyond 3 bits", 20202021, 8, false},
            {"largest passcode", 99999998, 0, true},
        };
        for(const Case& c : cases) {
            // The rest of the payload is valid, so a refusal can only come from the passcode or
            // the version. Version 8 needs a fourth bit.
            SetupPayload payload = example_payload();
            payload.setUpPINCode = c.passcode;
            payload.version = c.version;
            CHIP_ERROR err;
            qr_code(payload, &err);
            EXPECT_EQ(err.IsSuccess(), c.qr_valid) << c.what;
        }
        // Exactly the 11 digits, with no room for the NUL, so one byte too few.
        char small[11];
        MutableCharSpan span(small);
        EXPECT_EQ(ManualSetupPayloadGenerator(example_payload()).payloadDecimalStringRepresentation(span),
                  CHIP_ERROR_BUFFER_TOO_SMALL);
        // The same limit for the QR text: 3 characters of prefix and 19 of Base-38 fill all 22,
        // leaving none for the NUL.
        char qr_small[22];
        MutableCharSpan qr_span(qr_small);
        EXPECT_EQ(QRCodeSetupPayloadGenerator(example_payload()).payloadBase38Representation(qr_span),
                  CHIP_ERROR_BUFFER_TOO_SMALL);
    });
}
