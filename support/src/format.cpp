/*
 * Turns floats into text in three styles and quotes strings for debug output. display_float writes
 * the shortest fixed form that reads back to the same value, sci_float the shortest scientific
 * form, and debug_float chooses between them by magnitude. Every style spells non-finite values as
 * NaN, inf or -inf. format_into consumes a template one argument at a time, putting each argument
 * in place of the next {}.
 */
#include "support/format.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace support {
namespace {

template <class F>
std::string non_finite(F v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

template <class F>
std::string shortest(F v, std::chars_format fmt) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
    return std::string(buf, end);
}

// to_chars writes "1.5e+03" / "1e-06"; the system writes "1.5e3" / "1e-6".
std::string compact_exponent(std::string s) {
    // Example: "1.5e+03" splits into "1.5" and "+03", loses the sign and the leading zero, and
    // gives "1.5e3". "1e-06" gives "1e-6", and an exponent of only zeros gives "e0".
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mantissa = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool negative = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    auto nz = exp.find_first_not_of('0');
    exp = nz == std::string::npos ? "0" : exp.substr(nz);
    return mantissa + "e" + (negative ? "-" : "") + exp;
}

template <class F>
std::string debug_impl(F v) {
    if (!std::isfinite(v)) return non_finite(v);
    F a = std::fabs(v);
    // Zero is left out of the test so that it takes the fixed path and prints "0.0". Magnitudes
    // below 1e-4 or from 1e16 up are written in scientific form.
    if (a != 0 && (a < F(1e-4) || a >= F(1e16))) {
        return compact_exponent(shortest(v, std::chars_format::scientific));
    }
    std::string s = shortest(v, std::chars_format::fixed);
    // A whole value prints in fixed form without a point, for example 3 prints as "3", so ".0" is
    // added to show it is a float.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string display_float(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    return shortest(v, std::chars_format::fixed);
}

std::string display_float(float v) {
    if (!std::isfinite(v)) return non_finite(v);
    return shortest(v, std::chars_format::fixed);
}

std::string sci_float(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    return compact_exponent(shortest(v, std::chars_format::scientific));
}

std::string debug_float(double v) { return debug_impl(v); }
std::string debug_float(float v) { return debug_impl(v); }

std::string debug_str(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Other control characters would reach a terminal raw.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    const auto u = static_cast<unsigned char>(c);
                    out += "\\u{";
                    if (u >= 0x10) out += hex[u >> 4];
                    out += hex[u & 0xf];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

namespace detail {
// Example: with tmpl "a={} b={}" and arg "1", out gains "a=1" and tmpl becomes " b={}". When no {}
// is left, the rest of the template is appended, tmpl is emptied and arg is dropped.
void format_into(std::string& out, std::string_view& tmpl, const std::string& arg) {
    auto pos = tmpl.find("{}");
    if (pos == std::string_view::npos) {
        out.append(tmpl);
        tmpl = {};
        return;
    }
    out.append(tmpl.substr(0, pos)).append(arg);
    tmpl.remove_prefix(pos + 2);
}
}  // namespace detail

}  // namespace support
