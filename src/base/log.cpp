/*
 * Writes log lines and plain output with raw write calls on descriptors held in atomics, so tests
 * can swap them while other threads write. Each log line is built whole in memory and passed to
 * writeAll in one call. quote renders text with Go-style escapes for use inside messages.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/utf8.h"

namespace zv {
namespace {

std::atomic<int> gStdout{STDOUT_FILENO};
std::atomic<int> gStderr{STDERR_FILENO};

// Loops over partial writes and retries on EINTR; any other error drops the rest without reporting
// it.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

void logText(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    // The prefix needs 20 bytes, well inside the 32-byte buffer; strftime returns how many it
    // wrote.
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(prefix, n);
    line.append(message);
    // A newline is added only when missing, so a message already ending in one is not doubled.
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    writeAll(gStderr.load(), line);
}

void printText(std::string_view text) { writeAll(gStdout.load(), text); }

void redirectOutputForTest(int stdoutFd, int stderrFd) {
    // A negative descriptor restores the standard one.
    gStdout = stdoutFd < 0 ? STDOUT_FILENO : stdoutFd;
    gStderr = stderrFd < 0 ? STDERR_FILENO : stderrFd;
}

std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    size_t i = 0;
    while (i < s.size()) {
        auto [cp, len] = decodeUtf8(s, i);
        // Each invalid byte becomes \xNN and only that byte is skipped, so valid text after it is
        // still decoded.
        if (cp < 0) {  // invalid byte
            out += "\\x";
            out += hex[static_cast<unsigned char>(s[i]) >> 4];
            out += hex[static_cast<unsigned char>(s[i]) & 0xF];
            i += 1;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                // Remaining controls and DEL become \xNN, so 0x7F gives \x7f; printable
                // characters, non-ASCII included, are copied unchanged.
                if (cp < 0x20 || cp == 0x7F) {
                    out += "\\x";
                    out += hex[cp >> 4];
                    out += hex[cp & 0xF];
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace zv
