/*
 * Takes a text signature such as "name($self, a, b=None)" apart in constant evaluation. It yields
 * the entry name, a NUL-terminated copy of it, the parameter count, and the parameters, each
 * flagged optional when it has a default. Parameters beginning with $ are neither listed nor
 * counted, and has_self records whether the first one is $self. doc_text joins the signature and
 * the docstring with the "\n--\n\n" separator the interpreter reads text signatures by. A
 * malformed signature throws during required constant evaluation, so it fails to compile.
 */
#pragma once
// Text signatures such as "name($self, a, b=None)", taken apart at compile
// time: the entry's name, its parameters and its doc text.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace binding {

template <std::size_t N>
struct FixedString {
    char text[N]{};
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
    // N counts the literal's terminating NUL, so the view leaves off its last character.
    constexpr std::string_view view() const { return {text, N - 1}; }
};

struct Param {
    std::string_view name;
    bool optional = false;
};

namespace detail {

// Strips only spaces; tabs and newlines stay part of a name.
constexpr std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Plain loops: the library's search functions are not constant expressions
// in instrumented builds.
constexpr std::size_t find(std::string_view s, char c) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == c) return i;
    return std::string_view::npos;
}

constexpr bool begins(std::string_view s, std::string_view prefix) {
    if (prefix.size() > s.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (s[i] != prefix[i]) return false;
    return true;
}

constexpr std::string_view inside_parens(std::string_view sig) {
    const auto open = find(sig, '(');
    // The signature must end exactly in ')': any text or space after it is rejected, as is an
    // empty signature.
    const auto close = sig.empty() ? std::string_view::npos : sig.size() - 1;
    if (open == std::string_view::npos || close == std::string_view::npos || sig[close] != ')')
        throw "signature needs name(params)";
    // For "f($self, a)", open is 1 and close is 10, giving the 8 characters "$self, a".
    return sig.substr(open + 1, close - open - 1);
}

// Parameters of "name($self, a, b=None)" without the receiver.
template <std::size_t Count>
constexpr std::array<Param, Count> parse_params(std::string_view sig) {
    std::array<Param, Count> out{};
    std::string_view rest = inside_parens(sig);
    std::size_t n = 0;
    // Stops once only spaces remain, so "f()" and "f( )" give no parameters and a trailing comma
    // adds none.
    while (!trim(rest).empty()) {
        const auto comma = find(rest, ',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        // Skips $-parameters exactly as count_params does, so n never exceeds Count.
        if (begins(item, "$")) continue;
        const auto eq = find(item, '=');
        // For "b=None" the '=' is at 1, giving name "b" marked optional; "a" has no '=' and stays
        // required.
        out[n++] = Param{trim(item.substr(0, eq)), eq != std::string_view::npos};
    }
    return out;
}

constexpr std::size_t count_params(std::string_view sig) {
    std::string_view rest = inside_parens(sig);
    std::size_t n = 0;
    while (!trim(rest).empty()) {
        const auto comma = find(rest, ',');
        if (!begins(trim(rest.substr(0, comma)), "$")) ++n;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return n;
}

// "sig\n--\n\n" followed by the docstring, as one static string.
template <FixedString Sig, FixedString Doc>
struct DocText {
    // 5 is the length of the "\n--\n\n" separator; the array has one more element, left zero, as
    // the terminating NUL.
    static constexpr std::size_t size = Sig.view().size() + 5 + Doc.view().size();
    static constexpr std::array<char, size + 1> text = [] {
        std::array<char, size + 1> out{};
        std::size_t i = 0;
        for (char c : Sig.view()) out[i++] = c;
        for (char c : std::string_view("\n--\n\n")) out[i++] = c;
        for (char c : Doc.view()) out[i++] = c;
        return out;
    }();
};

}  // namespace detail

template <FixedString Sig>
struct Signature {
    static constexpr std::string_view text = Sig.view();
    // The name is everything before the first '('.
    static constexpr std::size_t name_size = detail::find(text, '(');
    // NUL-terminated, as method definitions need it.
    static constexpr std::array<char, name_size + 1> name_z = [] {
        std::array<char, name_size + 1> out{};
        std::copy_n(text.data(), name_size, out.data());
        return out;
    }();
    static constexpr std::string_view name{name_z.data(), name_size};
    static constexpr std::size_t count = detail::count_params(text);
    static constexpr std::array<Param, count> params = detail::parse_params<count>(text);
    // True only when the first parameter starts with "$self"; any other $-parameter leaves it
    // false.
    static constexpr bool has_self = detail::begins(detail::trim(detail::inside_parens(text)), "$self");
};

template <FixedString Sig, FixedString Doc = "">
constexpr const char* doc_text() {
    // Each Sig and Doc pair has one static array, so the returned pointer stays valid for the
    // whole process.
    return detail::DocText<Sig, Doc>::text.data();
}

}  // namespace binding
