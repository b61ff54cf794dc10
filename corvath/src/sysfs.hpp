#pragma once
// Small POSIX readers: sysfs files and directories are read without
// exceptions, and anything unreadable or not valid UTF-8 counts as absent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvath::detail {

std::optional<std::string> read_text_file(const std::string& path);
// Entry names in directory order, "." and ".." left out; nothing when the
// directory cannot be listed.
std::optional<std::vector<std::string>> list_directory(const std::string& path);
std::string_view trim(std::string_view text) noexcept;
// The number after `prefix` in a name such as "node12" or "index3".
std::optional<std::uint64_t> numbered_name(std::string_view name, std::string_view prefix) noexcept;

}  // namespace corvath::detail
