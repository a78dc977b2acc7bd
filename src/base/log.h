#pragma once
// The two output channels. Each line reaches its descriptor in a single write(2), so lines
// from different threads never interleave.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zv {

// Standard error, prefixed "YYYY/MM/DD HH:MM:SS " in local time, newline added if missing.
void logText(std::string_view message);
// Standard output, written exactly as given.
void printText(std::string_view text);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
    logText(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
    printText(fmt::format(f, std::forward<Args>(args)...));
}

// A text in double quotes with Go-style escapes (the "%q" verb).
std::string quote(std::string_view s);

// Lets tests capture both channels; pass -1 to restore the standard descriptors.
void redirectOutputForTest(int stdoutFd, int stderrFd);

}  // namespace zv
