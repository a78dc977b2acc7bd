// The two output channels and the %q quoting.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testutil.h"

namespace {

// Control bytes get named escapes (\a, \n, …) or \xNN, quote and backslash are backslash-escaped,
// and valid multibyte UTF-8 sequences pass through unchanged. A byte that does not start a valid
// sequence, like the lone 0xff or the overlong pair c0 80, is escaped one byte at a time.
TEST(Quote, GoStyle) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"hello", R"("hello")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        {"a\xff" "b", R"("a\xffb")"},
        {"\xc0\x80", R"("\xc0\x80")"},
        {"../x", R"("../x")"},
    };
    for (const auto& [in, want] : cases) {
        // Labelling each failure with the expected text shows which case broke.
        SCOPED_TRACE(want);
        EXPECT_EQ(zv::quote(in), want);
    }
}

class Captured : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir must come first: the two paths are
    // built from it, and the descriptors are opened from those paths before SetUp runs.
    zvtest::TempDir dir;
    std::string outPath = dir / "out", errPath = dir / "err";
    int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    void SetUp() override { zv::redirectOutputForTest(outFd, errFd); }
    // The redirection is reset with -1, -1 before the descriptors are closed, so the logging code
    // is not left holding closed descriptors.
    void TearDown() override {
        zv::redirectOutputForTest(-1, -1);
        ::close(outFd);
        ::close(errFd);
    }
};

// Log lines go only to the err channel, each prefixed with date and time. Text that already ends
// in a newline gets no second one, and even an empty text yields a prefixed line of its own.
TEST_F(Captured, LogPrefixesDateAndEndsLinesOnce) {
    zv::logf("Loaded state with {} configurations, killswitch={}", 3, false);
    zv::logText("already ended\n");
    zv::logText("");
    std::regex want(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Loaded state with 3 configurations, killswitch=false\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} already ended\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \n");
    std::string got = zvtest::readFile(errPath);
    EXPECT_TRUE(std::regex_match(got, want)) << got;
    EXPECT_EQ(zvtest::readFile(outPath), "");
}

// The print channel writes exactly what it is given: no prefix and no added newline, so "no
// newline" stays unterminated.
TEST_F(Captured, PrintWritesTextUnchanged) {
    zv::printf("state file path {}\n", "/x/y");
    zv::printText("no newline");
    EXPECT_EQ(zvtest::readFile(outPath), "state file path /x/y\nno newline");
    EXPECT_EQ(zvtest::readFile(errPath), "");
}

// Four threads print 50 lines each, every line being one digit and then 3000 'x', so 200 whole
// lines are expected.
TEST_F(Captured, LinesFromManyThreadsNeverInterleave) {
    const std::string payload(3000, 'x');
    {
        // The jthreads join when this block ends, so every write has finished before the file is
        // read.
        std::vector<std::jthread> ts;
        for (int t = 0; t < 4; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) zv::printf("{}{}\n", t, payload);
            });
    }
    std::string got = zvtest::readFile(outPath);
    size_t lines = 0;
    // Each line's first byte is the thread digit and is skipped. A line spliced from two writes
    // fails either the payload comparison or the final count.
    for (size_t pos = 0; pos < got.size(); ++lines) {
        size_t nl = got.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(got.substr(pos + 1, nl - pos - 1), payload);
        pos = nl + 1;
    }
    EXPECT_EQ(lines, 200u);
}

}  // namespace
