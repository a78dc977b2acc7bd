// The pfctl sequences of the kill-switch controller, checked against the recorded calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <tuple>

#include "firewall_fakes.h"

namespace {

using Calls = std::vector<std::string>;

// Every controller in these tests is built with this config. The byte counts in the printed lines
// are the length of the rule text built from it together with the arguments enable() passes, so
// changing either changes those expectations.
const zv::KillSwitchConfig kManagerConfig{.AllowLAN = true, .BlockIPv6 = true, .AllowDNSServer = "", .ExtraAllowedIPs = {}};
// The three lines a successful Enable prints, in order: the echoed arguments, the size of the
// loaded text, then success.
const char* kEnableLines =
    "KillSwitch: Enable - IP 203.0.113.10, Port 1194, phyIF en0, vpnIF utun4\n"
    "KillSwitch: loaded 1385 bytes of PF rules into MAIN ruleset\n"
    "KillSwitch: successfully enabled\n";
// The pfctl calls of one successful Enable, in order: flush the anchor, turn PF on, then load the
// hand-over file into the main ruleset (no -a). RULES is how calls() writes the random temp path.
const Calls kEnableCalls = {"pfctl -a zolvek_killswitch -F all", "pfctl -E", "pfctl -f RULES"};

// Each test gets its own FakeTools, so its temp root, PATH override, recorded calls and captured
// output start empty.
struct KillSwitchTest : ::testing::Test {
    fwtest::FakeTools tools;

    // pf.conf already names the anchor, so Enable prints no anchor warning here;
    // PfConfAnchorCheckOnlyWarns covers the other cases.
    KillSwitchTest() { zvtest::writeFile(tools / "etc/pf.conf", "scrub-anchor \"com.apple/*\"\nanchor \"zolvek_killswitch\"\n"); }

    // Building the controller already runs pfctl (an anchor listing, and recovery if a persistent
    // file exists), which is why most tests clear the calls right after make().
    std::unique_ptr<zv::KillSwitchService> make() { return zv::NewKillSwitchService(kManagerConfig, tools.paths()); }
    std::string persistentFile() const { return tools / "etc/pf.anchors/zolvek_killswitch_active.rules"; }
    // Each load must delete its hand-over file from tmp, whether pfctl accepted it or not.
    bool tmpEmpty() const { return std::filesystem::is_empty(tools / "tmp"); }
    static zv::Status enable(zv::KillSwitchService& ks) { return ks.Enable("203.0.113.10", 1194, "en0", "utun4"); }
    // Uses the controller's own rule builder, so tests check that exactly this text reached pfctl
    // without copying the rule text into the test.
    std::string expectedRules(zv::KillSwitchService& ks) const {
        return ks.buildPFRules("203.0.113.10", 1194, "en0", "utun4");
    }

    // A controller that has loaded the rules once, with the record of that forgotten.
    std::unique_ptr<zv::KillSwitchService> armed() {
        // After armed(), the loaded.count file still reads 1, so the next file handed over is
        // loaded(2), not loaded(1).
        auto ks = make();
        EXPECT_FALSE(enable(*ks));
        // Clearing both records makes later expectations see only the step under test.
        tools.clearCalls();
        tools.clearPrinted();
        return ks;
    }
};

// The umask is pinned to 022 only while the controller is built, so the 0755 check on the anchors
// directory it creates does not depend on the caller's umask.
TEST_F(KillSwitchTest, FreshStartListsAnchorOnly) {
    mode_t oldMask = ::umask(022);
    auto ks = make();
    ::umask(oldMask);
    EXPECT_FALSE(ks->IsActive());
    // With no arranged answer the anchor listing prints nothing, and an empty listing means
    // inactive.
    EXPECT_EQ(tools.calls(), Calls{"pfctl -a zolvek_killswitch -sr"});
    EXPECT_EQ(tools.printed(), "");
    struct stat st {};
    ASSERT_EQ(::stat((tools / "etc/pf.anchors").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 07777 keeps the setuid, setgid and sticky bits in the comparison, so none of them may be
    // set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(ks->persistentRulesPath(), persistentFile());
}

TEST_F(KillSwitchTest, EnableLoadsRulesIntoMainRuleset) {
    auto ks = make();
    // Drops the anchor listing made during construction.
    tools.clearCalls();
    ASSERT_FALSE(enable(*ks));

    EXPECT_EQ(tools.calls(), kEnableCalls);
    EXPECT_EQ(tools.printed(), kEnableLines);
    const std::string text = expectedRules(*ks);
    ASSERT_EQ(tools.loadedCount(), 1);
    EXPECT_EQ(tools.loaded(1), text);
    EXPECT_EQ(tools.loadedMode(1), "600\n");
    EXPECT_TRUE(tmpEmpty());  // hand-over file removed after pfctl read it

    EXPECT_EQ(zvtest::readFile(persistentFile()), text);
    struct stat st {};
    ASSERT_EQ(::stat(persistentFile().c_str(), &st), 0);
    // The persistent copy is written 0644, unlike the 0600 hand-over file.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_TRUE(ks->IsActive());
    // The snapshot holds the arguments of the last Enable that succeeded.
    auto r = ks->rulesSnapshot();
    EXPECT_EQ(r.ServerIP, "203.0.113.10");
    EXPECT_EQ(r.ServerPort, 1194);
    EXPECT_EQ(r.PhyIF, "en0");
    EXPECT_EQ(r.VpnIF, "utun4");
}

// Enabling while active repeats the full sequence (flush, enable, load) with no Disable first, and
// the new arguments replace the old ones.
TEST_F(KillSwitchTest, EnableOnActiveReplacesRules) {
    auto ks = armed();
    ASSERT_FALSE(ks->Enable("198.51.100.2", 443, "en1", "utun7"));
    EXPECT_EQ(tools.calls(), kEnableCalls);
    const std::string text = ks->buildPFRules("198.51.100.2", 443, "en1", "utun7");
    EXPECT_EQ(tools.loaded(2), text);
    EXPECT_EQ(zvtest::readFile(persistentFile()), text);
    EXPECT_TRUE(ks->IsActive());
    EXPECT_EQ(ks->rulesSnapshot().VpnIF, "utun7");
    EXPECT_EQ(ks->rulesSnapshot().ServerPort, 443);
}

// Each empty field on its own is rejected before any pfctl call, yet the echo line is still
// printed first. The port is fixed at 1194 here, so this does not test port checks.
TEST_F(KillSwitchTest, EnableRejectsMissingParameters) {
    struct Case {
        std::string ip, phy, vpn;
    } cases[] = {{"", "en0", "utun4"}, {"203.0.113.10", "", "utun4"}, {"203.0.113.10", "en0", ""}};
    auto ks = make();
    for (const auto& c : cases) {
        tools.clearCalls();
        tools.clearPrinted();
        auto st = ks->Enable(c.ip, 1194, c.phy, c.vpn);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->message(), "killswitch: invalid parameters (serverIP=" + c.ip + ", phyIF=" + c.phy +
                                     ", vpnIF=" + c.vpn + ")");
        EXPECT_EQ(tools.printed(),
                  "KillSwitch: Enable - IP " + c.ip + ", Port 1194, phyIF " + c.phy + ", vpnIF " + c.vpn + "\n");
        EXPECT_TRUE(tools.calls().empty());
        EXPECT_FALSE(ks->IsActive());
    }
}

TEST_F(KillSwitchTest, EnableTreatsAlreadyEnabledAsSuccess) {
    // pfctl -E exiting 1 with "pf already enabled" on stderr counts as success and the load goes
    // ahead.
    tools.respond("pfctl -E", "", 1, "pfctl: pf already enabled\n");
    auto ks = make();
    tools.clearCalls();
    ASSERT_FALSE(enable(*ks));
    EXPECT_EQ(tools.calls(), kEnableCalls);
    EXPECT_TRUE(ks->IsActive());
}

TEST_F(KillSwitchTest, EnableFailsWhenPfCannotBeEnabled) {
    // The failure text comes from the arranged standard output.
    tools.respond("pfctl -E", "pfctl: permission denied\n", 1);
    // A failing flush is ignored: its stderr text shows up in neither the status nor the
    // sequence's outcome.
    tools.respond("pfctl -a zolvek_killswitch -F all", "", 1, "flush refused\n");  // ignored
    auto ks = make();
    tools.clearCalls();
    auto st = enable(*ks);
    ASSERT_TRUE(st);
    // The outer message is the inner status's message with "killswitch: failed to enable PF: " put
    // in front, and the inner status stays reachable as cause().
    EXPECT_EQ(st->message(), "killswitch: failed to enable PF: pfctl enable failed: pfctl: permission denied\n");
    ASSERT_NE(st->cause(), nullptr);
    EXPECT_EQ(st->cause()->message(), "pfctl enable failed: pfctl: permission denied\n");
    // Nothing runs after the failed pfctl -E: no load and no persistent file.
    EXPECT_EQ(tools.calls(), (Calls{"pfctl -a zolvek_killswitch -F all", "pfctl -E"}));
    EXPECT_FALSE(ks->IsActive());
    EXPECT_FALSE(zvtest::fileExists(persistentFile()));
}

// When the load fails, the anchor is flushed a second time, the hand-over file is still deleted,
// and the controller keeps the arguments of the earlier successful Enable (utun4, not utun7).
TEST_F(KillSwitchTest, FailedLoadFlushesAnchorAgainAndKeepsState) {
    auto ks = armed();
    tools.respond("pfctl -f RULES", "syntax error\n", 1);
    auto st = ks->Enable("198.51.100.2", 443, "en1", "utun7");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->message(), "killswitch: failed to load rules: failed to load PF rules: pfctl failed: syntax error\n");
    // The pfctl error stays findable in the chain under its own message, two wrappers deep.
    EXPECT_TRUE(st->is("pfctl failed: syntax error\n"));
    EXPECT_EQ(tools.calls(), (Calls{"pfctl -a zolvek_killswitch -F all", "pfctl -E", "pfctl -f RULES",
                                    "pfctl -a zolvek_killswitch -F all"}));
    EXPECT_TRUE(tmpEmpty());
    // Still the earlier rule set as far as the state goes.
    EXPECT_TRUE(ks->IsActive());
    EXPECT_EQ(ks->rulesSnapshot().VpnIF, "utun4");
    EXPECT_EQ(tools.printed(),
              "KillSwitch: Enable - IP 198.51.100.2, Port 443, phyIF en1, vpnIF utun7\n");
}

// The tmp directory does not exist, so writing the hand-over file fails before any pfctl -f; the
// anchor is still flushed again as after a failed load.
TEST_F(KillSwitchTest, FailedHandOverWriteIsReported) {
    zv::PFPaths paths = tools.paths();
    paths.tmpDir = tools / "no-such-dir";
    auto ks = zv::NewKillSwitchService(kManagerConfig, paths);
    tools.clearCalls();
    auto st = enable(*ks);
    ASSERT_TRUE(st);
    // Only a prefix is checked because the file name ends in a random suffix.
    EXPECT_TRUE(st->message().starts_with("killswitch: failed to load rules: failed to write rules file: open " +
                                          tools / "no-such-dir/zolvek_killswitch.rules."))
        << st->message();
    ASSERT_NE(st->cause(), nullptr);
    // The chain is three deep: the Enable wrapper, the write error, then the system error.
    ASSERT_NE(st->cause()->cause(), nullptr);  // the system error is kept
    EXPECT_EQ(tools.calls(), (Calls{"pfctl -a zolvek_killswitch -F all", "pfctl -E",
                                    "pfctl -a zolvek_killswitch -F all"}));
    EXPECT_FALSE(ks->IsActive());
}

// The pf.conf check only prints advice and never edits the file, so Enable succeeds in every case.
TEST_F(KillSwitchTest, PfConfAnchorCheckOnlyWarns) {
    struct Case {
        const char* name;
        // A commented-out anchor line prints nothing extra, so that check accepts it the same as a
        // live line.
        std::optional<std::string> conf;  // nullopt: no file
        std::string extra;                // printed between the first and the loaded line
    } cases[] = {
        {"commented", "# anchor \"zolvek_killswitch\"\n", ""},
        {"absent", "pass all\n",
         "KillSwitch: anchor not found in pf.conf - manual setup required\n"
         "KillSwitch: Please add the following line to ROOT/etc/pf.conf:\n"
         "    anchor \"zolvek_killswitch\"\n"},
        {"unreadable", std::nullopt,
         "KillSwitch: warning - failed to setup anchor in pf.conf: cannot read ROOT/etc/pf.conf: open "
         "ROOT/etc/pf.conf: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        // Each case rewrites or removes pf.conf before a new controller is built, so cases don't
        // see each other's file.
        if (c.conf) zvtest::writeFile(tools / "etc/pf.conf", *c.conf);
        else std::filesystem::remove(tools / "etc/pf.conf");
        auto ks = make();
        tools.clearPrinted();
        ASSERT_FALSE(enable(*ks)) << c.name;
        // The temp root differs on every run, so it is replaced by ROOT before comparing.
        std::string printed = std::regex_replace(tools.printed(), std::regex(tools.root()), "ROOT");
        EXPECT_EQ(printed, "KillSwitch: Enable - IP 203.0.113.10, Port 1194, phyIF en0, vpnIF utun4\n" + c.extra +
                               "KillSwitch: loaded 1385 bytes of PF rules into MAIN ruleset\n"
                               "KillSwitch: successfully enabled\n")
            << c.name;
        EXPECT_TRUE(ks->IsActive());
        if (c.conf) {
            EXPECT_EQ(zvtest::readFile(tools / "etc/pf.conf"), *c.conf) << c.name;  // never written
        }
    }
}

// The anchors directory sits under a regular file, so it can't be created. This is only a warning
// at construction, and again when Enable writes the persistent copy.
TEST_F(KillSwitchTest, PersistentFileFailureOnlyWarns) {
    zvtest::writeFile(tools / "not-a-dir", "x");
    zv::PFPaths paths = tools.paths();
    paths.anchorsDir = tools / "not-a-dir/anchors";
    auto ks = zv::NewKillSwitchService(kManagerConfig, paths);
    EXPECT_EQ(std::regex_replace(tools.printed(), std::regex(tools.root()), "ROOT"),
              "KillSwitch: warning - failed to create anchor directory: mkdir ROOT/not-a-dir: Not a directory\n");
    tools.clearPrinted();
    ASSERT_FALSE(enable(*ks));
    EXPECT_NE(tools.printed().find("KillSwitch: warning - failed to write persistent rules file: open " +
                                   tools / "not-a-dir/anchors/zolvek_killswitch_active.rules: Not a directory\n"),
              std::string::npos);
    EXPECT_TRUE(ks->IsActive());
}

// Disable does not flush the anchor. It reloads the system pf.conf, deletes the persistent copy
// and clears the snapshot.
TEST_F(KillSwitchTest, DisableRestoresSystemConfiguration) {
    auto ks = armed();
    ASSERT_FALSE(ks->Disable());
    // The path is shown in full because only names containing zolvek_killswitch.rules are written
    // as RULES.
    EXPECT_EQ(tools.calls(), Calls{"pfctl -f ROOT/etc/pf.conf"});
    EXPECT_EQ(tools.printed(), "KillSwitch: disabling...\nKillSwitch: successfully disabled\n");
    EXPECT_FALSE(zvtest::fileExists(persistentFile()));
    EXPECT_FALSE(ks->IsActive());
    EXPECT_EQ(ks->rulesSnapshot().ServerIP, "");
    EXPECT_EQ(ks->rulesSnapshot().ServerPort, 0);

    // Nothing loaded any more: nothing runs, nothing to reload.
    tools.clearCalls();
    tools.clearPrinted();
    // Once disabled, a second Disable only prints a line, and EnsureRulesActive succeeds without
    // running anything.
    ASSERT_FALSE(ks->Disable());
    EXPECT_EQ(tools.printed(), "KillSwitch: already disabled\n");
    ASSERT_FALSE(ks->EnsureRulesActive());
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(KillSwitchTest, DisableWarningsDoNotStopIt) {
    struct Case {
        const char* name;
        bool restoreFails;
        // For 2, a file is written inside the persistent path, which turns that path into a
        // non-empty directory, so removing it fails with "Is a directory".
        int persistent;  // 0 gone, 1 file, 2 a directory that cannot be unlinked
        std::string warnings;
    } cases[] = {
        {"restore fails", true, 1, "KillSwitch: warning - failed to restore pf.conf: pfctl failed: no pf.conf\n\n"},
        {"file already gone", false, 0, ""},
        {"file cannot be removed", false, 2,
         "KillSwitch: warning - failed to remove persistent rules file: remove " + persistentFile() +
             ": Is a directory\n"},
    };
    for (const auto& c : cases) {
        auto ks = armed();
        tools.respond("pfctl -f pf.conf", c.restoreFails ? "no pf.conf\n" : "", c.restoreFails ? 1 : 0);
        // Each case starts with no persistent path, and remove_all at the end of the loop clears
        // the directory from case 2.
        std::filesystem::remove(persistentFile());
        if (c.persistent == 1) zvtest::writeFile(persistentFile(), "x");
        if (c.persistent == 2) zvtest::writeFile(persistentFile() + "/inner", "x");
        ASSERT_FALSE(ks->Disable()) << c.name;
        EXPECT_EQ(tools.printed(), "KillSwitch: disabling...\n" + c.warnings + "KillSwitch: successfully disabled\n")
            << c.name;
        EXPECT_EQ(tools.calls(), Calls{"pfctl -f ROOT/etc/pf.conf"}) << c.name;
        EXPECT_FALSE(ks->IsActive());
        std::filesystem::remove_all(persistentFile());
    }
}

TEST_F(KillSwitchTest, EnsureRulesActiveChecksMainRuleset) {
    auto ks = armed();
    // The check lists the main ruleset (no -a) and is satisfied here because a block line is
    // present.
    tools.respond("pfctl -sr", "pass quick on lo0 all\nblock drop out quick on en0 all\n");
    ASSERT_FALSE(ks->EnsureRulesActive());
    EXPECT_EQ(tools.calls(), Calls{"pfctl -sr"});
    EXPECT_EQ(tools.printed(), "KillSwitch: verified block rules are active in main ruleset\n");
    EXPECT_TRUE(ks->IsActive());
}

// Both a listing with no block line and a failed listing lead to a reload: pfctl -E and a load
// into the main ruleset, with no anchor flush.
TEST_F(KillSwitchTest, EnsureRulesActiveReloadsWhenMissingOrUnchecked) {
    struct Case {
        const char* name;
        std::string listing;
        int rc;
        std::string firstLine;
    } cases[] = {
        {"no block rules", "pass quick on lo0 all\n", 0,
         "KillSwitch: block rules missing from main ruleset, reloading...\n"},
        {"listing fails", "", 1, "KillSwitch: failed to check rules, reloading...\n"},
    };
    for (const auto& c : cases) {
        auto ks = armed();
        const std::string text = expectedRules(*ks);
        tools.respond("pfctl -sr", c.listing, c.rc);
        // loaded.count keeps growing across cases in this fixture (1 after the first armed(), 2
        // after the second), so the index is read instead of assumed.
        int before = tools.loadedCount();
        ASSERT_FALSE(ks->EnsureRulesActive()) << c.name;
        EXPECT_EQ(tools.calls(), (Calls{"pfctl -sr", "pfctl -E", "pfctl -f RULES"})) << c.name;
        EXPECT_EQ(tools.printed(), c.firstLine + "KillSwitch: successfully reloaded 1385 bytes of rules into main ruleset\n");
        ASSERT_EQ(tools.loadedCount(), before + 1);
        EXPECT_EQ(tools.loaded(before + 1), text);
        EXPECT_TRUE(tmpEmpty());
        EXPECT_TRUE(ks->IsActive());
        EXPECT_EQ(ks->rulesSnapshot().PhyIF, "en0");
    }
}

TEST_F(KillSwitchTest, ReloadFailures) {
    // An empty listing has no block line, so every EnsureRulesActive here tries a reload.
    tools.respond("pfctl -sr", "");  // rules always look missing
    {
        auto ks = armed();
        tools.respond("pfctl -E", "pfctl: denied\n", 1);
        auto st = ks->EnsureRulesActive();
        ASSERT_TRUE(st);
        // Reload errors carry no "killswitch:" prefix, and a failed reload leaves IsActive true.
        EXPECT_EQ(st->message(), "failed to enable PF: pfctl: denied\n");
        EXPECT_EQ(tools.calls(), (Calls{"pfctl -sr", "pfctl -E"}));
        EXPECT_TRUE(ks->IsActive());
        // Answers stay on disk, so this is reset or the next armed() would fail its Enable.
        tools.respond("pfctl -E", "");
    }
    {
        auto ks = armed();
        tools.respond("pfctl -f RULES", "bad rule\n", 1);
        auto st = ks->EnsureRulesActive();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->message(), "failed to reload PF rules: pfctl failed: bad rule\n");
        ASSERT_NE(st->cause(), nullptr);
        EXPECT_EQ(st->cause()->message(), "pfctl failed: bad rule\n");
        EXPECT_TRUE(tmpEmpty());
        EXPECT_TRUE(ks->IsActive());
        // Reset for the same reason, so no later setup sees a failing load.
        tools.respond("pfctl -f RULES", "");
    }
}

TEST_F(KillSwitchTest, ReloadHandOverWriteFailure) {
    tools.respond("pfctl -sr", "");
    zv::PFPaths paths = tools.paths();
    auto ks = zv::NewKillSwitchService(kManagerConfig, paths);
    ASSERT_FALSE(enable(*ks));
    // tmp is removed after the successful Enable, so only the reload's hand-over write fails.
    std::filesystem::remove_all(tools / "tmp");
    auto st = ks->EnsureRulesActive();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->message().starts_with("failed to write rules file: open " + tools / "tmp/zolvek_killswitch.rules."))
        << st->message();
    EXPECT_NE(st->cause(), nullptr);
}

TEST_F(KillSwitchTest, StartWithRulesInAnchorIsActive) {
    // A listing with leading blanks and upper-case text still counts as rules present.
    tools.respond("pfctl -a zolvek_killswitch -sr", "  PASS quick on lo0 all\n");
    auto ks = make();
    EXPECT_TRUE(ks->IsActive());
    EXPECT_EQ(tools.calls(), Calls{"pfctl -a zolvek_killswitch -sr"});
    EXPECT_EQ(tools.printed(), "KillSwitch: detected existing PF rules, killswitch is active\n");

    // No text in memory: a reload reads the persistent file, or fails without one.
    tools.clearCalls();
    tools.clearPrinted();
    tools.respond("pfctl -sr", "");
    auto st = ks->EnsureRulesActive();
    ASSERT_TRUE(st);
    // With no rule text in memory, the reload reads the persistent copy. Without one it fails
    // before pfctl -E, and the system error text is part of the message.
    EXPECT_EQ(st->message(), "no rules available to reload: open " + persistentFile() + ": No such file or directory");
    EXPECT_EQ(tools.calls(), Calls{"pfctl -sr"});

    zvtest::writeFile(persistentFile(), "block drop out quick on en0 all\n");
    ASSERT_FALSE(ks->EnsureRulesActive());
    // This is loaded(1) because no Enable ran in this fixture, so it is the first hand-over.
    EXPECT_EQ(tools.loaded(1), "block drop out quick on en0 all\n");
    // 32 is the length of the single rule line including its newline.
    EXPECT_NE(tools.printed().find("KillSwitch: successfully reloaded 32 bytes of rules into main ruleset\n"),
              std::string::npos);

    // Disable works the same for restored rules.
    tools.clearCalls();
    ASSERT_FALSE(ks->Disable());
    EXPECT_EQ(tools.calls(), Calls{"pfctl -f ROOT/etc/pf.conf"});
    EXPECT_FALSE(ks->IsActive());
}

TEST_F(KillSwitchTest, StartRecoversPersistentRulesIntoAnchor) {
    const std::string saved = "block drop out quick on en0 all\n";
    zvtest::writeFile(persistentFile(), saved);
    auto ks = make();
    EXPECT_TRUE(ks->IsActive());
    // Recovery loads into the anchor (-a zolvek_killswitch -f), unlike Enable, which loads into
    // the main ruleset.
    EXPECT_EQ(tools.calls(), (Calls{"pfctl -a zolvek_killswitch -sr", "pfctl -E", "pfctl -a zolvek_killswitch -f RULES"}));
    EXPECT_EQ(tools.loaded(1), saved);
    EXPECT_TRUE(tmpEmpty());
    EXPECT_EQ(tools.printed(),
              "KillSwitch: found persistent rules from previous session, reloading...\n"
              "KillSwitch: successfully recovered rules from previous session\n"
              "KillSwitch: detected existing PF rules, killswitch is active\n");

    // The recovered text is what a later reload uses, even once the file is gone.
    std::filesystem::remove(persistentFile());
    tools.respond("pfctl -sr", "");
    ASSERT_FALSE(ks->EnsureRulesActive());
    // The reload used the text kept in memory at recovery, which is why deleting the file does not
    // matter.
    EXPECT_EQ(tools.loaded(2), saved);
}

TEST_F(KillSwitchTest, StartRecoveryOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> saved;
        std::vector<std::tuple<std::string, std::string, int>> responses;  // key, output, status
        bool active;
        Calls calls;
        std::string printed;
    } cases[] = {
        {"no file", std::nullopt, {}, false, {"pfctl -a zolvek_killswitch -sr"}, ""},
        {"empty file", "", {}, false, {"pfctl -a zolvek_killswitch -sr"}, ""},
        {"listing fails", "block drop all\n", {{"pfctl -a zolvek_killswitch -sr", "pfctl: No ALTQ support\n", 1}},
         false, {"pfctl -a zolvek_killswitch -sr"}, ""},
        {"pf already enabled", "block drop all\n", {{"pfctl -E", "pf already enabled\n", 1}}, true,
         {"pfctl -a zolvek_killswitch -sr", "pfctl -E", "pfctl -a zolvek_killswitch -f RULES"},
         "KillSwitch: found persistent rules from previous session, reloading...\n"
         "KillSwitch: successfully recovered rules from previous session\n"
         "KillSwitch: detected existing PF rules, killswitch is active\n"},
        {"enable fails", "block drop all\n", {{"pfctl -E", "denied\n", 1}}, false,
         {"pfctl -a zolvek_killswitch -sr", "pfctl -E"},
         "KillSwitch: found persistent rules from previous session, reloading...\n"
         "KillSwitch: failed to enable PF during recovery: pfctl failed: denied\n\n"},
        {"load fails", "block drop all\n", {{"pfctl -a zolvek_killswitch -f RULES", "bad\n", 2}}, false,
         {"pfctl -a zolvek_killswitch -sr", "pfctl -E", "pfctl -a zolvek_killswitch -f RULES"},
         "KillSwitch: found persistent rules from previous session, reloading...\n"
         "KillSwitch: failed to reload rules during recovery: pfctl failed: bad\n\n"},
    };
    for (const auto& c : cases) {
        // A separate FakeTools per case gives a fresh root and answers. Its EnvVars take over PATH
        // and FW_FAKE_DIR and put back the fixture's values when it is destroyed.
        fwtest::FakeTools t;
        if (c.saved) zvtest::writeFile(t / "etc/pf.anchors/zolvek_killswitch_active.rules", *c.saved);
        // Cases: an empty saved file is treated like no file, and a failed anchor listing skips
        // recovery. Status 1 with output other than "already enabled" stops recovery, and a failed
        // load leaves the controller inactive.
        for (const auto& [key, out, rc] : c.responses) t.respond(key, out, rc);
        auto ks = zv::NewKillSwitchService(kManagerConfig, t.paths());
        EXPECT_EQ(ks->IsActive(), c.active) << c.name;
        EXPECT_EQ(t.calls(), c.calls) << c.name;
        EXPECT_EQ(t.printed(), c.printed) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(t / "tmp")) << c.name;
        // Failed recovery never deletes the persistent copy.
        if (c.saved) {
            EXPECT_TRUE(zvtest::fileExists(t / "etc/pf.anchors/zolvek_killswitch_active.rules")) << c.name;
        }
    }
}

TEST_F(KillSwitchTest, StartRecoveryHandOverWriteFailure) {
    zvtest::writeFile(persistentFile(), "block drop all\n");
    zv::PFPaths paths = tools.paths();
    paths.tmpDir = tools / "missing";
    auto ks = zv::NewKillSwitchService(kManagerConfig, paths);
    EXPECT_FALSE(ks->IsActive());
    // pfctl -E still runs before the hand-over write fails, and no load follows.
    EXPECT_EQ(tools.calls(), (Calls{"pfctl -a zolvek_killswitch -sr", "pfctl -E"}));
    EXPECT_TRUE(tools.printed().starts_with(
        "KillSwitch: found persistent rules from previous session, reloading...\n"
        "KillSwitch: failed to write temp rules during recovery: open " + tools / "missing/zolvek_killswitch.rules."))
        << tools.printed();
}

// Two threads each run four enable, check, status and disable cycles on one controller. The
// recorded log must show each operation's pfctl calls as an unbroken group.
TEST_F(KillSwitchTest, ConcurrentOperationsNeverInterleave) {
    auto ks = armed();
    // With a block line in every listing, EnsureRulesActive never reloads, so the only multi-call
    // group in the log is Enable's.
    tools.respond("pfctl -sr", "block drop all\n");
    auto cycle = [&] {
        for (int i = 0; i < 4; ++i) {
            EXPECT_FALSE(enable(*ks));
            EXPECT_FALSE(ks->EnsureRulesActive());
            (void)ks->IsActive();
            EXPECT_FALSE(ks->Disable());
        }
    };
    {
        // The jthreads join when this block ends, before the log is read.
        std::jthread a(cycle), b(cycle);
    }
    // Each operation's pfctl runs form one unbroken group.
    const Calls calls = tools.calls();
    size_t enables = 0;
    // Walks the log: a flush must start a contiguous copy of kEnableCalls; any other line must be
    // a listing or the pf.conf reload from Disable.
    for (size_t i = 0; i < calls.size();) {
        if (calls[i] == kEnableCalls[0]) {
            ASSERT_LE(i + 3, calls.size());
            EXPECT_EQ(Calls(calls.begin() + i, calls.begin() + i + 3), kEnableCalls) << "at " << i;
            i += 3;
            ++enables;
        } else {
            EXPECT_TRUE(calls[i] == "pfctl -sr" || calls[i] == "pfctl -f ROOT/etc/pf.conf") << calls[i];
            ++i;
        }
    }
    // Two threads times four cycles give eight Enables.
    EXPECT_EQ(enables, 8u);
}

TEST(PfPathsTest, DefaultsAndEnvironment) {
    {
        // An empty variable is treated as unset and yields the default, and each EnvVar puts back
        // the old value when its block ends.
        fwtest::EnvVar a("ZOLVEK_PF_ANCHORS_DIR", "");
        fwtest::EnvVar c("ZOLVEK_PF_CONF", "");
        fwtest::EnvVar t("TMPDIR", "");
        zv::PFPaths p = zv::pfPathsFromEnvironment();
        EXPECT_EQ(p.anchorsDir, "/etc/pf.anchors");
        EXPECT_EQ(p.pfConf, "/etc/pf.conf");
        EXPECT_EQ(p.tmpDir, "/tmp");
    }
    fwtest::EnvVar a("ZOLVEK_PF_ANCHORS_DIR", "/x/anchors");
    fwtest::EnvVar c("ZOLVEK_PF_CONF", "/x/pf.conf");
    fwtest::EnvVar t("TMPDIR", "/x/tmp");
    zv::PFPaths p = zv::pfPathsFromEnvironment();
    EXPECT_EQ(p.anchorsDir, "/x/anchors");
    EXPECT_EQ(p.pfConf, "/x/pf.conf");
    EXPECT_EQ(p.tmpDir, "/x/tmp");
}

// Anything but optional '+' then digits falls back to 1194: empty, letters, zero, negatives,
// surrounding spaces, trailing junk, lone or doubled signs, and numbers too big for int64. There
// is no upper bound, so 70000 is returned as is.
TEST(ParseVPNPortTest, Table) {
    struct Case {
        const char* text;
        int64_t port;
    } cases[] = {{"", 1194},   {"abc", 1194},  {"0", 1194},       {"-5", 1194},  {"443", 443},
                 {"+443", 443}, {"70000", 70000}, {" 443", 1194},  {"443 ", 1194}, {"44x", 1194},
                 {"+", 1194},  {"++1", 1194},  {"+-1", 1194},     {"99999999999999999999", 1194}};
    // The input is printed in quotes so the blank and space cases can be told apart when one
    // fails.
    for (const auto& c : cases) EXPECT_EQ(zv::parseVPNPort(c.text), c.port) << '"' << c.text << '"';
}

}  // namespace
