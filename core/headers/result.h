#pragma once

#include <utility>
#include <variant>

#include "core/headers/error.h"

namespace orv {

// Alternative 0 holds the value, alternative 1 the error.
template <typename T>
class [[nodiscard]] Result : public std::variant<T, Error> {
public:
    using std::variant<T, Error>::variant;

    bool ok() const { return this->index() == 0; }
    const T& value() const& { return std::get<0>(*this); }
    T& value() & { return std::get<0>(*this); }
    T&& value() && { return std::get<0>(std::move(*this)); }
    const Error& error() const { return std::get<1>(*this); }
};

// Moves the value out, or throws the held error (a valueless result throws bad_variant_access).
template <typename T>
T unwrap(Result<T>&& result) {
    if (result.index() == 1) throw std::get<1>(result);
    return std::get<0>(std::move(result));
}

}  // namespace orv
