/*
 * Reads whole files and directory listings through POSIX calls, reporting every failure as an
 * absent value rather than an error or exception.
 */
#include "sysfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "corvath/topology.hpp"
#include "support/text.hpp"

namespace corvath::detail {

std::optional<std::string> read_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    for (;;) {
        // Reads until end of file in 4 KiB chunks and retries reads interrupted by a signal; any
        // other read error closes the descriptor and yields nothing.
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // A file whose bytes are not valid UTF-8 counts as unreadable.
    if (!support::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::optional<std::vector<std::string>> list_directory(const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string_view trim(std::string_view text) noexcept { return support::trim_space(text); }

// A name without the prefix gives nothing, and the rest must be what parse_unsigned takes: "node"
// alone and "node1a" give nothing, while "node+3" gives 3.
std::optional<std::uint64_t> numbered_name(std::string_view name, std::string_view prefix) noexcept {
    if (!name.starts_with(prefix)) return std::nullopt;
    return topology::cpu::cpulist::parse_unsigned(name.substr(prefix.size()));
}

}  // namespace corvath::detail
