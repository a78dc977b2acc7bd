// Running the outside tools, reading pfctl listings and the private hand-over file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/subprocess.h"
#include "firewall/support.h"
#include "firewall_fakes.h"

namespace {

using zv::firewall::run;
using zv::firewall::runStdout;

// run returns stdout and stderr merged in one output. On a non-zero exit its error reads
// "<program> failed: " followed by that whole output, untrimmed, or by nothing when the command
// printed nothing.
TEST(RunTest, CombinedOutputAndFailureText) {
    auto ok = run("sh", {"-c", "printf out; printf err >&2"});
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.output, "outerr");

    auto bad = run("sh", {"-c", "printf 'some output\\n'; printf 'why\\n' >&2; exit 3"});
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.output, "some output\nwhy\n");
    EXPECT_EQ(bad.error->message(), "sh failed: some output\nwhy\n");

    auto silent = run("sh", {"-c", "exit 1"});
    ASSERT_TRUE(silent.error);
    EXPECT_EQ(silent.error->message(), "sh failed: ");
}

// runStdout keeps only stdout, even when the command fails. Its failure text uses stderr with
// surrounding whitespace trimmed. If stderr is blank, it falls back to "exit status N", and for a
// death by signal it uses the signal's name.
TEST(RunTest, StdoutOnlyAndTrimmedStderrInFailure) {
    auto ok = runStdout("sh", {"-c", "printf out; printf err >&2"});
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.output, "out");

    struct Case {
        const char* script;
        const char* message;
    } cases[] = {
        {"printf partial; printf '  route: not in table \\n' >&2; exit 1", "sh failed: route: not in table"},
        {"printf partial; printf ' \\n' >&2; exit 3", "sh failed: exit status 3"},
        {"printf partial; kill -TERM $$", "sh failed: signal: Terminated"},
    };
    for (const auto& c : cases) {
        auto r = runStdout("sh", {"-c", c.script});
        ASSERT_TRUE(r.error) << c.script;
        EXPECT_EQ(r.error->message(), c.message);
        EXPECT_EQ(r.output, "partial");
    }
}

TEST(RunTest, ProgramNotOnPath) {
    zvtest::TempDir empty;
    fwtest::EnvVar path("PATH", empty.path());
    auto r = run("pfctl", {"-sr"});
    ASSERT_TRUE(r.error);
    // The two helpers differ here: run's message ends empty because nothing was captured, while
    // runStdout carries the exec failure reported on stderr.
    EXPECT_EQ(r.error->message(), "pfctl failed: ");
    auto s = runStdout("pfctl", {"-sr"});
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->message(), "pfctl failed: exec pfctl: No such file or directory");
}

TEST(RunTest, ArgumentsPassedVerbatimWithoutShell) {
    // Shell syntax in an argument stays one literal argument.
    auto r = zv::runSubprocess("printf", {"%s|", "a b", "$(id)", "; rm x", ""}, zv::OutputCapture::Separate);
    ASSERT_TRUE(r.succeeded());
    // The format repeats once for each of the five arguments, so the empty last argument adds a
    // bare bar and the output ends in "||". None of the shell syntax was expanded.
    EXPECT_EQ(r.out, "a b|$(id)|; rm x||");
    // Standard input is empty, not inherited.
    auto in = zv::runSubprocess("cat", {}, zv::OutputCapture::Combined);
    EXPECT_TRUE(in.succeeded());
    EXPECT_EQ(in.out, "");
}

TEST(RunTest, LargeOutputOnBothStreams) {
    // More than a pipe buffer on each stream at once must not stall.
    auto r = zv::runSubprocess("sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
                               zv::OutputCapture::Separate);
    ASSERT_TRUE(r.succeeded());
    // Both streams arrive complete, which shows they are drained at the same time rather than one
    // after the other.
    EXPECT_EQ(r.out.size(), 300000u);
    EXPECT_EQ(r.err.size(), 300000u);
}

// Only lines that start, after leading blanks and in any letter case, with the whole word pass or
// block count as rules. Comments, anchors, scrub lines, longer words such as passthrough, and any
// line carrying altq (the ALTQ notices pfctl prints) do not count. CR line ends are accepted.
TEST(PfOutputIndicatesRulesTest, Table) {
    struct Case {
        const char* text;
        bool rules;
    } cases[] = {
        {"", false},
        {"\n\n", false},
        {"pass quick on lo0 all\n", true},
        {"block drop out quick on en0 all", true},
        {"   Block drop all\n", true},
        {"\tPASS in all\n", true},
        {"# pass all\n#block all\n", false},
        {"anchor \"com.apple/*\" all\n", false},
        {"pass altq on en0 cbq\nALTQ block\n", false},
        {"scrub in all\nanchor \"x\"\n   pass out all\n", true},
        {"passthrough all\nblocked\n", false},
        {"No ALTQ support in kernel\nALTQ related functions disabled\n", false},
        {"\r\npass all\r\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::firewall::pfOutputIndicatesRules(c.text), c.rules) << c.text;
}

TEST(HandOverFileTest, PrivateUniqueFiles) {
    zvtest::TempDir dir;
    const std::string prefix = dir / "zolvek_killswitch.rules";
    // Each call creates a new file named after the prefix plus a dot and a unique suffix, and
    // returns its path. Two writes to one prefix therefore never overwrite each other.
    auto a = zv::firewall::writeHandOverFile(prefix, "rules\n");
    auto b = zv::firewall::writeHandOverFile(prefix, "other\n");
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(a->starts_with(prefix + "."));
    EXPECT_EQ(zvtest::readFile(*a), "rules\n");
    EXPECT_EQ(zvtest::readFile(*b), "other\n");
    struct stat st {};
    // lstat, unlike stat, does not follow links, so a symbolic link at the returned path would
    // fail the regular-file check. The 0600 mode keeps the rules readable only by their owner.
    ASSERT_EQ(::lstat(a->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
