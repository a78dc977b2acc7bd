// RFC 3339 times in the local zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/time.h"

namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the previous value back.
class ZoneGuard {
public:
    // tzset is needed after each setenv so the C library re-reads the zone. An unset TZ is
    // remembered as an empty optional and unset again on destruction.
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ZoneGuard() {
        if (old_) ::setenv("TZ", old_->c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

// Seconds and nanoseconds are summed and then cast to the clock's own duration, which truncates
// below the clock's precision.
zv::Timestamp at(int64_t secs, int64_t nanos = 0) {
    return zv::Clock::time_point(duration_cast<zv::Clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// A default Timestamp prints as year 1. Fractions drop trailing zeros (0.500000000 s prints as
// ".5"). A negative time counts back from the epoch: -2 s + 0.5 s is 1.5 s before midnight, i.e.
// 23:59:58.5.
TEST(Time, FormatInUTC) {
    ZoneGuard zone("UTC0");
    struct Case {
        zv::Timestamp t;
        std::string want;
    };
    const Case cases[] = {
        {zv::Timestamp{}, "0001-01-01T00:00:00Z"},
        {at(0), "1970-01-01T00:00:00Z"},
        {at(1700000000), "2023-11-14T22:13:20Z"},
        {at(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
        {at(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
        {at(1700000000, 123456000), "2023-11-14T22:13:20.123456Z"},
        {at(-2, 500000000), "1969-12-31T23:59:58.5Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(zv::formatRFC3339(c.t), c.want);
    }
    // Nanosecond digits are only checked when the clock is at least that fine; a coarser clock
    // would have truncated 123456789 ns in at().
    if constexpr (std::ratio_less_equal_v<zv::Clock::period, std::nano>) {
        EXPECT_EQ(zv::formatRFC3339(at(1700000000, 123456789)), "2023-11-14T22:13:20.123456789Z");
        EXPECT_EQ(zv::formatRFC3339(at(1700000000, 1)), "2023-11-14T22:13:20.000000001Z");
    }
}

// POSIX TZ signs are reversed. "IST-05:30" is 5 h 30 east, so 22:13:20 UTC shows as 03:43:20 the
// next day with +05:30. "XST+03" is 3 h west, giving 19:13:20 with -03:00.
TEST(Time, FormatWithOffsets) {
    {
        ZoneGuard zone("IST-05:30");
        EXPECT_EQ(zv::formatRFC3339(at(1700000000)), "2023-11-15T03:43:20+05:30");
    }
    {
        ZoneGuard zone("XST+03");
        EXPECT_EQ(zv::formatRFC3339(at(1700000000, 250000000)), "2023-11-14T19:13:20.25-03:00");
    }
}

// The round trip runs under a non-UTC zone, so the offset written by formatting must be read back
// to get the same instant.
TEST(Time, ParseRoundTripsAndRejects) {
    ZoneGuard zone("IST-05:30");
    for (auto t : {at(0), at(1700000000, 5000000), at(1700000000, 123456000)}) {
        auto back = zv::parseRFC3339(zv::formatRFC3339(t));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, t);
    }
    EXPECT_EQ(zv::parseRFC3339("2023-11-14T22:13:20Z"), std::optional<zv::Timestamp>(at(1700000000)));
    EXPECT_EQ(zv::parseRFC3339("2023-11-15T00:13:20+02:00"), std::optional<zv::Timestamp>(at(1700000000)));
    // The year-one text parses successfully, but into an empty Timestamp, mirroring how an empty
    // Timestamp formats.
    auto zero = zv::parseRFC3339("0001-01-01T00:00:00Z");
    ASSERT_TRUE(zero.has_value());
    EXPECT_FALSE(zero->has_value());
    // Rejected: no time, no zone, space instead of T, month 13, a dot with no digits, trailing
    // text, and an offset without its colon.
    for (const char* bad : {"", "yesterday", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z",
                            "2023-13-14T22:13:20Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Zjunk",
                            "2023-11-14T22:13:20+0200"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(zv::parseRFC3339(bad).has_value());
    }
}

}  // namespace
