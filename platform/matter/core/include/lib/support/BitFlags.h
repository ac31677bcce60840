/* A set of flags of an enumeration whose values are single bits. */
#pragma once

#include <stdint.h>

#include <type_traits>

namespace chip {

// Packs a set of enumeration flags into one integer and tests or changes them with bitwise
// operations. The mutating calls return the object, so they can be chained, while Raw and SetRaw
// pass the whole integer through without checking for unknown bits.
template <class FlagsEnum, class StorageType = std::underlying_type_t<FlagsEnum>>
class BitFlags {
public:
    using IntegerType = StorageType;

    constexpr BitFlags() : mValue(0) {}
    constexpr BitFlags(FlagsEnum value) : mValue(static_cast<IntegerType>(value)) {}
    // Peels off one flag and delegates the rest until the single-flag constructor ends the
    // recursion. Flags 0x1 and 0x4 start as 0x4, then gain 0x1 to give 0x5.
    template <class... Rest>
    constexpr BitFlags(FlagsEnum first, Rest... rest) : BitFlags(rest...) {
        mValue |= static_cast<IntegerType>(first);
    }
    constexpr explicit BitFlags(IntegerType raw) : mValue(raw) {}

    BitFlags& Set(FlagsEnum flag, bool on = true) {
        if(on) {
            mValue |= static_cast<IntegerType>(flag);
        } else {
            // With a uint8_t type, ~ works on a promoted int, so the outer cast trims the mask:
            // flag 0x02 gives 0xFD.
            mValue &= static_cast<IntegerType>(~static_cast<IntegerType>(flag));
        }
        return *this;
    }
    BitFlags& Clear(FlagsEnum flag) { return Set(flag, false); }
    BitFlags& ClearAll() {
        mValue = 0;
        return *this;
    }
    constexpr bool Has(FlagsEnum flag) const {
        // Comparing with the flag, not with zero, means a value of several bits needs all of them
        // set.
        return (mValue & static_cast<IntegerType>(flag)) == static_cast<IntegerType>(flag);
    }
    constexpr bool HasAny() const { return mValue != 0; }
    constexpr bool HasOnly(FlagsEnum flag) const { return mValue == static_cast<IntegerType>(flag); }
    constexpr IntegerType Raw() const { return mValue; }
    BitFlags& SetRaw(IntegerType raw) {
        mValue = raw;
        return *this;
    }
    constexpr bool operator==(const BitFlags& other) const { return mValue == other.mValue; }
    constexpr bool operator!=(const BitFlags& other) const { return mValue != other.mValue; }

private:
    IntegerType mValue;
};

}  // namespace chip
