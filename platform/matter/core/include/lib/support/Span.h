/* A view of contiguous elements: pointer and length, never owning. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "lib/core/CHIPError.h"
#include "lib/support/CodeUtils.h"

namespace chip {

template <class T>
class Span {
public:
    using pointer = T*;

    constexpr Span() : mDataBuf(nullptr), mDataLen(0) {}
    /* A null pointer with a non-zero length is a fatal error. */
    Span(pointer data, size_t length) : mDataBuf(data), mDataLen(length) {
        VerifyOrDie(data != nullptr || length == 0);
    }
    template <size_t N>
    constexpr explicit Span(T (&array)[N]) : mDataBuf(array), mDataLen(N) {}
    /* A span of const elements from one of mutable ones. */
    template <class U, typename = std::enable_if_t<std::is_same_v<std::remove_const_t<T>, U> &&
                                                   !std::is_same_v<T, U>>>
    constexpr Span(const Span<U>& other) : mDataBuf(other.data()), mDataLen(other.size()) {}

    constexpr pointer data() const { return mDataBuf; }
    constexpr size_t size() const { return mDataLen; }
    constexpr bool empty() const { return mDataLen == 0; }
    constexpr pointer begin() const { return mDataBuf; }
    constexpr pointer end() const { return mDataBuf + mDataLen; }
    T& operator[](size_t index) const {
        VerifyOrDie(index < mDataLen);
        return mDataBuf[index];
    }
    T& front() const { return (*this)[0]; }
    T& back() const { return (*this)[mDataLen - 1]; }

    /* The same elements; sizes must match. */
    template <class U>
    bool data_equal(const Span<U>& other) const {
        return mDataLen == other.size() &&
               (mDataLen == 0 || memcmp(mDataBuf, other.data(), mDataLen * sizeof(T)) == 0);
    }
    /* Elements [offset, offset+length); out of range is a fatal error. */
    Span SubSpan(size_t offset, size_t length) const {
        VerifyOrDie(offset <= mDataLen && length <= mDataLen - offset);
        return Span(mDataBuf + offset, length);
    }
    Span SubSpan(size_t offset) const {
        VerifyOrDie(offset <= mDataLen);
        return Span(mDataBuf + offset, mDataLen - offset);
    }
    /* Shortens the span; growing it is a fatal error. */
    void reduce_size(size_t new_size) {
        VerifyOrDie(new_size <= mDataLen);
        mDataLen = new_size;
    }

    /* A character span over a NUL-terminated string (without the terminator). */
    static Span fromCharString(T* text) { return Span(text, text ? strlen(text) : 0); }

private:
    pointer mDataBuf;
    size_t mDataLen;
};

using ByteSpan = Span<const uint8_t>;
using MutableByteSpan = Span<uint8_t>;
using CharSpan = Span<const char>;
using MutableCharSpan = Span<char>;

/* Copies `from` to the start of `to` and shortens `to` to the copied length;
 * CHIP_ERROR_BUFFER_TOO_SMALL (nothing copied) when it does not fit. */
inline CHIP_ERROR CopySpanToMutableSpan(ByteSpan from, MutableByteSpan& to) {
    VerifyOrReturnError(from.size() <= to.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
    if(!from.empty()) memcpy(to.data(), from.data(), from.size());
    to.reduce_size(from.size());
    return CHIP_NO_ERROR;
}

inline CHIP_ERROR CopyCharSpanToMutableCharSpan(CharSpan from, MutableCharSpan& to) {
    VerifyOrReturnError(from.size() <= to.size(), CHIP_ERROR_BUFFER_TOO_SMALL);
    if(!from.empty()) memcpy(to.data(), from.data(), from.size());
    to.reduce_size(from.size());
    return CHIP_NO_ERROR;
}

}  // namespace chip
