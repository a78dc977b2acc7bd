// Server endpoint of an OpenVPN configuration file: the first complete "remote" directive.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "firewall/killswitch.h"
#include "firewall/support.h"

namespace zv::parser {
namespace {

constexpr size_t kMaxLine = 65535;  // longer lines end reading, as a read error does

// Reads lines (without their line feed) and hands each to fn until fn returns true,
// the file ends, a read fails or a line is too long.
template <typename Fn>
void scanLines(int fd, Fn fn) {
    std::string pending;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (nl - start > kMaxLine) return;
            if (fn(std::string_view(pending).substr(start, nl - start))) return;
        }
        pending.erase(0, start);
        if (pending.size() > kMaxLine) return;
    }
    if (!pending.empty()) fn(pending);
}

}  // namespace

Result<VPNConfig> ParseVPNConfig(const std::string& configPath) {
    int fd = ::open(configPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errorf("open {}: {}", configPath, std::strerror(errno));
    std::optional<VPNConfig> found;
    scanLines(fd, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = firewall::trimSpace(line);
        if (!line.starts_with("remote ")) return false;
        auto words = firewall::splitFields(line);
        if (words.size() < 3) return false;
        found = VPNConfig{std::string(words[1]), std::string(words[2])};
        return true;
    });
    ::close(fd);
    if (!found) return Error("no 'remote' directive found in config");
    return *found;
}

}  // namespace zv::parser
