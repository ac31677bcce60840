/* A value that may be missing. */
#pragma once

#include <new>
#include <utility>

#include "lib/support/CodeUtils.h"

namespace chip {

// Stores at most one T inside the object itself, without using the heap. A flag records whether
// the storage currently holds a live T. Emplace builds the value in place and ClearValue destroys
// it, and assignment, SetValue and the destructor all go through these two, so the flag and the
// object's lifetime must change together.
struct NullOptionalType {
    explicit constexpr NullOptionalType(int) {}
};
constexpr NullOptionalType NullOptional{0};

template <class T>
class Optional {
public:
    constexpr Optional() : mHasValue(false) {}
    constexpr Optional(NullOptionalType) : mHasValue(false) {}
    explicit Optional(const T& value) : mHasValue(true) { new(&mValue) T(value); }
    Optional(const Optional& other) : mHasValue(other.mHasValue) {
        if(mHasValue) new(&mValue) T(other.mValue);
    }
    Optional& operator=(const Optional& other) {
        ClearValue();
        if(other.mHasValue) SetValue(other.mValue);
        return *this;
    }
    ~Optional() { ClearValue(); }

    template <class... Args>
    T& Emplace(Args&&... args) {
        // Placement new does not destroy what it overwrites, so the old value has to go first.
        ClearValue();
        new(&mValue) T(std::forward<Args>(args)...);
        mHasValue = true;
        return mValue;
    }
    void SetValue(const T& value) { Emplace(value); }
    void ClearValue() {
        // A union never destroys its members by itself, hence the explicit destructor call.
        if(mHasValue) mValue.~T();
        mHasValue = false;
    }
    bool HasValue() const { return mHasValue; }
    /* Reading a missing value is a fatal error. */
    const T& Value() const {
        VerifyOrDie(mHasValue);
        return mValue;
    }
    T& Value() {
        VerifyOrDie(mHasValue);
        return mValue;
    }
    // Returns a reference to the held value or to `fallback` itself, so a temporary fallback must
    // not be used beyond the calling expression.
    const T& ValueOr(const T& fallback) const { return mHasValue ? mValue : fallback; }

    bool operator==(const Optional& other) const {
        // Two missing values are equal, and mValue is read only when both sides hold one.
        return mHasValue == other.mHasValue && (!mHasValue || mValue == other.mValue);
    }
    bool operator!=(const Optional& other) const { return !(*this == other); }

    static Optional Missing() { return Optional(); }
    static Optional Value(const T& value) { return Optional(value); }

private:
    bool mHasValue;
    union {
        T mValue;
    };
};

template <class T>
Optional<T> MakeOptional(const T& value) {
    return Optional<T>(value);
}

}  // namespace chip
