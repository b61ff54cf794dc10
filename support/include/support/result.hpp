/*
 * Holds either a value of T or an error of E in one std::variant, the value at index 0 and the
 * error at index 1. A function returns an Err, built by err() or by the deduction guide, and
 * Result's converting constructors place it at index 1, while a plain T goes to index 0. Callers
 * test ok() before reading value() or error(), and reading the side not held calls raise_fault.
 * SUPPORT_TRY and SUPPORT_TRY_VOID pass the error on as a new Err, so the enclosing Result may
 * have another value type if its error type can be built from E.
 */
#pragma once
// Result<T, E>: a returned value or a returned error. Errors travel as values
// across package boundaries; nothing here throws.

#include <type_traits>
#include <utility>
#include <variant>

#include "support/fault.hpp"

namespace support {

// Marks an error so that Result's constructors can tell it from a value even when T and E are the
// same type.
template <class E>
struct Err {
    E error;
};

template <class E>
Err(E) -> Err<E>;

// E is decayed, so err("no layout") gives Err<const char*>, which converts into any Result whose
// error type can be built from a const char*.
template <class E>
[[nodiscard]] Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    // enable_if removes this overload unless E can be built from E2, so an unrelated Err is
    // rejected at the call and not inside the variant.
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
    Result(Err<E2>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, const E2&>>>
    Result(const Err<E2>& e) : v_(std::in_place_index<1>, e.error) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // The comma operator runs check_value before std::get, so reading a missing value reaches
    // raise_fault and not std::bad_variant_access.
    T& value() & { return check_value(), std::get<0>(v_); }
    const T& value() const& { return check_value(), std::get<0>(v_); }
    // The rvalue form moves the value out, which is how SUPPORT_TRY binds it.
    T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
    E& error() & { return check_error(), std::get<1>(v_); }
    const E& error() const& { return check_error(), std::get<1>(v_); }
    E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The value, or an internal fault naming `what` and the error's debug form.
    template <class Debug>
    T expect(std::string_view what, Debug&& debug,
             std::source_location where = std::source_location::current()) && {
        // debug is called only on the error path, with the stored error, and its result becomes
        // the detail text after the message.
        if (!ok()) raise_fault(what, debug(std::get<1>(v_)), where);
        return std::get<0>(std::move(v_));
    }

private:
    void check_value() const {
        if (!ok()) raise_fault("Result holds an error, not a value");
    }
    void check_error() const {
        if (ok()) raise_fault("Result holds a value, not an error");
    }
    std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
struct Unit {};

// Index 0 holds Unit because std::variant cannot hold void, and a default-built Result is a
// success.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using error_type = E;

    Result() : v_(std::in_place_index<0>) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, E2&&>>>
    Result(Err<E2>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
    template <class E2, class = std::enable_if_t<std::is_constructible_v<E, const E2&>>>
    Result(const Err<E2>& e) : v_(std::in_place_index<1>, e.error) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const {
        if (!ok()) raise_fault("Result holds an error, not a value");
    }
    E& error() & { return check_error(), std::get<1>(v_); }
    const E& error() const& { return check_error(), std::get<1>(v_); }
    E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

private:
    void check_error() const {
        if (ok()) raise_fault("Result holds a value, not an error");
    }
    std::variant<Unit, E> v_;
};

template <class E>
using Status = Result<void, E>;

}  // namespace support

// The two levels let __LINE__ expand before pasting, which gives one support_try_ name per line;
// two SUPPORT_TRY uses on one source line would declare the same name.
#define SUPPORT_CONCAT_INNER(a, b) a##b
#define SUPPORT_CONCAT(a, b) SUPPORT_CONCAT_INNER(a, b)

// Propagates the error of a Result expression; binds its value otherwise.
//   SUPPORT_TRY(auto layout, c_contiguous(shape));
#define SUPPORT_TRY(decl, expr)                                              \
    auto SUPPORT_CONCAT(support_try_, __LINE__) = (expr);                    \
    if (!SUPPORT_CONCAT(support_try_, __LINE__))                             \
        return ::support::Err{std::move(SUPPORT_CONCAT(support_try_, __LINE__)).error()}; \
    decl = std::move(SUPPORT_CONCAT(support_try_, __LINE__)).value()

// Propagates the error of a Result<void, E> expression.
#define SUPPORT_TRY_VOID(expr)                                               \
    do {                                                                     \
        auto support_try_status = (expr);                                    \
        if (!support_try_status)                                             \
            return ::support::Err{std::move(support_try_status).error()};    \
    } while (0)
