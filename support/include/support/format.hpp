#pragma once
// Display and debug forms of the system's messages. Display: numbers plainly,
// lists as "[2, 3]", pairs as "(a, b)". Debug: `Variant { field: value }`,
// texts in double quotes. Floats print as the shortest text that reads back
// to the same value.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace support {

// Plain decimal, never an exponent: 0.000001, 1.5, 3.
std::string display_float(double v);
std::string display_float(float v);
// Scientific with the shortest mantissa: 1e-6, 1.5e3, 0e0.
std::string sci_float(double v);
// Debug form: 1.0, 0.5, 1e-7, 1e16 (exponent outside [1e-4, 1e16)).
std::string debug_float(double v);
std::string debug_float(float v);
// Double-quoted with backslash escapes.
std::string debug_str(std::string_view s);

inline std::string display(std::string_view s) { return std::string(s); }
inline std::string display(const std::string& s) { return s; }
inline std::string display(const char* s) { return s; }
inline std::string display(bool b) { return b ? "true" : "false"; }
inline std::string display(char c) { return std::string(1, c); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string display(T v) {
    return std::to_string(v);
}
inline std::string display(double v) { return display_float(v); }
inline std::string display(float v) { return display_float(v); }

template <class T>
std::string display_list(std::span<const T> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += display(items[i]);
    }
    out += "]";
    return out;
}
template <class T>
std::string display_list(const std::vector<T>& items) {
    return display_list(std::span<const T>(items));
}
template <class A, class B>
std::string display_pair(const A& a, const B& b) {
    // Appended piecewise: g++ 12 warns falsely (-Wrestrict) on "(" + std::string.
    std::string out = "(";
    out += display(a);
    out += ", ";
    out += display(b);
    out += ")";
    return out;
}

// "{}" placeholders filled in order with each argument's display form.
namespace detail {
void format_into(std::string& out, std::string_view& tmpl, const std::string& arg);
}
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * sizeof...(Args));
    (detail::format_into(out, tmpl, display(args)), ...);
    out.append(tmpl);
    return out;
}

// Debug form of a record: Name { a: 1, b: "x" }; a record without fields is
// just its name.
class DebugStruct {
public:
    explicit DebugStruct(std::string_view name) : out_(name) {}
    DebugStruct& field(std::string_view name, std::string_view debug_value) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_.append(name).append(": ").append(debug_value);
        return *this;
    }
    std::string finish() const { return first_ ? out_ : out_ + " }"; }

private:
    std::string out_;
    bool first_ = true;
};

}  // namespace support
