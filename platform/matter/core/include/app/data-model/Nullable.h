/* An attribute or field value that may be null (the data model's null, not a missing value). */
#pragma once

#include "lib/core/Optional.h"

namespace chip {
namespace app {
namespace DataModel {

struct NullNullableType {
    explicit constexpr NullNullableType(int) {}
};
constexpr NullNullableType NullNullable{0};

template <class T>
class Nullable : protected Optional<T> {
public:
    constexpr Nullable() = default;
    constexpr Nullable(NullNullableType) {}
    explicit Nullable(const T& value) : Optional<T>(value) {}

    void SetNull() { Optional<T>::ClearValue(); }
    bool IsNull() const { return !Optional<T>::HasValue(); }
    void SetNonNull(const T& value) { Optional<T>::SetValue(value); }
    /* Reading a null value is a fatal error. */
    const T& Value() const { return Optional<T>::Value(); }
    T& Value() { return Optional<T>::Value(); }
    const T& ValueOr(const T& fallback) const { return Optional<T>::ValueOr(fallback); }

    bool operator==(const Nullable& other) const { return Optional<T>::operator==(other); }
    bool operator!=(const Nullable& other) const { return !(*this == other); }
};

template <class T>
Nullable<T> MakeNullable(const T& value) {
    return Nullable<T>(value);
}

}  // namespace DataModel
}  // namespace app
}  // namespace chip
