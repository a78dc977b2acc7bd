// Finding the physical interface (default route) and the tunnel interface (first utun).
#include <chrono>
#include <thread>

#include "base/log.h"
#include "firewall/killswitch.h"
#include "firewall/support.h"

namespace zv {
namespace {

// Calls fn with each line of text (split at line feeds) until it returns true.
template <typename Fn>
bool forEachLine(std::string_view text, Fn fn) {
    // Walks the text one line at a time; pos may reach text.size(), so empty text gives one empty
    // line and a trailing line feed gives a final empty line, e.g. "a\nb\n" yields "a", "b", "".
    // Returns true only when fn stopped the walk.
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        if (fn(text.substr(pos, nl - pos))) return true;
        pos = nl + 1;
    }
    return false;
}

}  // namespace

// Asks route for the default route up to three times with no pause between tries; only the last
// failure is returned as an error, earlier ones are logged.
Result<std::string> DetectPrimaryInterface() {
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto r = firewall::runStdout("route", {"-n", "get", "default"});
        if (r.error) {
            if (attempt == kAttempts)
                return wrapf(*r.error, "failed to detect primary interface after {} attempts: {}", kAttempts,
                             r.error->message());
            zv::printf("KillSwitch: failed to detect primary interface (attempt {}/{}): {}\n", attempt, kAttempts,
                       r.error->message());
            continue;
        }
        std::string name;
        // For a line such as "  interface: en0", the text after the first colon is cut at any
        // further colon and trimmed, giving "en0"; an empty result keeps the walk going, so a
        // later matching line may still supply the name.
        forEachLine(r.output, [&](std::string_view line) {
            if (line.find("interface:") == std::string_view::npos) return false;
            size_t colon = line.find(':');
            std::string_view rest = line.substr(colon + 1);
            rest = rest.substr(0, rest.find(':'));
            name = std::string(firewall::trimSpace(rest));
            return !name.empty();
        });
        if (!name.empty()) {
            zv::printf("KillSwitch: detected primary interface: {}\n", name);
            return name;
        }
        if (attempt < kAttempts)
            zv::printf("KillSwitch: no default interface found (attempt {}/{})\n", attempt, kAttempts);
    }
    return errorf("no default interface found after {} attempts", kAttempts);
}

// Tries five times and waits 500 ms only after a run that found no utun, so at most about two
// seconds are spent waiting; a failed ifconfig run is retried at once.
Result<std::string> DetectVPNInterface() {
    constexpr int kAttempts = 5;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto r = firewall::runStdout("ifconfig", {});
        if (r.error) {
            if (attempt == kAttempts)
                return wrapf(*r.error, "failed to run ifconfig after {} attempts: {}", kAttempts, r.error->message());
            zv::printf("KillSwitch: failed to run ifconfig (attempt {}/{}): {}\n", attempt, kAttempts,
                       r.error->message());
            continue;
        }
        std::string name;
        // Header lines start at column 0; detail lines are indented, so "utun" in them never counts.
        bool found = forEachLine(r.output, [&](std::string_view line) {
            if (!line.starts_with("utun")) return false;
            // "utun3: flags=..." gives "utun3"; with no colon the whole line is taken. The first
            // utun header wins, whatever the interface's state.
            name = std::string(line.substr(0, line.find(':')));
            return true;
        });
        if (found) {
            zv::printf("KillSwitch: detected VPN interface: {}\n", name);
            return name;
        }
        if (attempt < kAttempts) {
            zv::printf("KillSwitch: no utun interface found (attempt {}/{}), retrying...\n", attempt, kAttempts);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    }
    return errorf("no utun interface found after {} attempts", kAttempts);
}

}  // namespace zv
