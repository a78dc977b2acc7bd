/*
 * Converts wall-clock timestamps to and from RFC 3339 text. formatRFC3339 renders the whole
 * seconds in the local zone, then adds a trimmed fraction and the zone offset. parseRFC3339 reads
 * fixed-width fields, an optional fraction and a required zone, then builds the time point through
 * daysFromCivil. In both directions, the zero time 0001-01-01T00:00:00Z stands for an unset
 * Timestamp.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace zv {
namespace {

// Days since 1970-01-01 for a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day ends the year: January and February belong
    // to the previous year, e.g. 1970-01-01 is treated as year 1969.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1. The (153*m+2)/5 term sums the 31/30-day month pattern,
    // e.g. March gives 0 and January (shifted month 10) gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Shifts the count so that 1970-01-01 is 0: era 4 gives 584388 and doe 135080, which sum to
    // 719468.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string formatRFC3339(const Timestamp& t) {
    if (!t) return "0001-01-01T00:00:00Z";
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
    int64_t secs = ns / 1000000000;
    int64_t frac = ns % 1000000000;
    // Division truncates toward zero, so times before 1970 must borrow a second: -1 ns gives secs
    // -1 and frac 999999999.
    if (frac < 0) {
        frac += 1000000000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (frac) {
        std::string digits = fmt::format("{:09}", frac);
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        out += '.';
        out += digits;
    }
    // tm_gmtoff is seconds east of UTC, so -19800 prints as -05:30; any seconds beyond whole
    // minutes are dropped.
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
    }
    return out;
}

std::optional<Timestamp> parseRFC3339(std::string_view s) {
    auto num = [&](size_t pos, size_t len, int& out) {
        if (pos + len > s.size()) return false;
        out = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
        !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
        !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
    size_t pos = 19;
    int64_t frac = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (digits < 9) {
                frac = frac * 10 + (s[pos] - '0');
                ++digits;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        // ".5" leaves frac at 5 after one digit, and this scales it to 500000000 ns; digits past
        // the ninth were consumed but not kept.
        for (; digits < 9; ++digits) frac *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
            return std::nullopt;
        // "+05:30" gives 19800 s. It is subtracted further down, because local time runs ahead of
        // UTC by the offset.
        offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && offset == 0)
        return Timestamp{};
    int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                   h * 3600 + mi * 60 + se - offset;
    auto tp = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
    return Timestamp{tp};
}

}  // namespace zv
