#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

using Clock = std::chrono::system_clock;
// A wall-clock time; empty means never set.
using Timestamp = std::optional<Clock::time_point>;

inline Timestamp now() { return Clock::now(); }

// RFC 3339 in the local zone, fraction trimmed of trailing zeros, "Z" for UTC;
// an unset time is "0001-01-01T00:00:00Z".
std::string formatRFC3339(const Timestamp& t);
// Parses what formatRFC3339 writes (any offset, optional fraction). Empty on failure;
// the zero time parses as unset.
std::optional<Timestamp> parseRFC3339(std::string_view text);

}  // namespace zv
