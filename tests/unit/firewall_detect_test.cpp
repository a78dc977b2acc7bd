// Interface detection through the route and ifconfig stand-ins.
#include <gtest/gtest.h>

#include "firewall_fakes.h"

namespace {

using Calls = std::vector<std::string>;

// Sample route output with the interface line surrounded by other fields.
const char* kRouteOutput =
    "   route to: default\n"
    "destination: default\n"
    "       mask: default\n"
    "    gateway: 192.168.1.1\n"
    "  interface: en0\n"
    "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n";

// The first "interface:" line with a non-empty name wins. Spaces and tabs around the name are
// trimmed, text from a second colon on is dropped, and a last line without a newline still counts.
TEST(DetectPrimaryInterfaceTest, FindsInterfaceLine) {
    struct Case {
        const char* name;
        std::string output;
        std::string iface;
    } cases[] = {
        {"route output", kRouteOutput, "en0"},
        {"empty name skipped", "  interface:   \n  interface: en1\n", "en1"},
        {"up to second colon", "interface: en2:extra\n", "en2"},
        {"last line without feed", "gateway: x\ninterface:\ten3", "en3"},
    };
    for (const auto& c : cases) {
        // A fresh FakeTools per case, so recorded calls and printed text start empty.
        fwtest::FakeTools tools;
        tools.respond("route -n get default", c.output);
        auto r = zv::DetectPrimaryInterface();
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(*r, c.iface);
        EXPECT_EQ(tools.calls(), Calls{"route -n get default"});
        EXPECT_EQ(tools.printed(), "KillSwitch: detected primary interface: " + c.iface + "\n");
    }
}

// route succeeds but never names an interface, so three calls are made. Only attempts 1 and 2
// print a line; the third outcome becomes the returned error.
TEST(DetectPrimaryInterfaceTest, NoInterfaceLineThreeTimes) {
    fwtest::FakeTools tools;
    tools.respond("route -n get default", "destination: default\n  interface:\n");
    auto r = zv::DetectPrimaryInterface();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no default interface found after 3 attempts");
    EXPECT_EQ(tools.calls().size(), 3u);
    EXPECT_EQ(tools.printed(),
              "KillSwitch: no default interface found (attempt 1/3)\n"
              "KillSwitch: no default interface found (attempt 2/3)\n");
}

// The first call fails and the message quotes route's stderr; the next call succeeds, so only one
// failure line is printed before the detection line.
TEST(DetectPrimaryInterfaceTest, RunFailures) {
    fwtest::FakeTools tools;
    tools.respond("route -n get default", "", 1, "route: writing to routing socket: not in table\n", 1);
    tools.respond("route -n get default", kRouteOutput, 0, "", 2);
    auto r = zv::DetectPrimaryInterface();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "en0");
    EXPECT_EQ(tools.printed(),
              "KillSwitch: failed to detect primary interface (attempt 1/3): route failed: route: writing to "
              "routing socket: not in table\n"
              "KillSwitch: detected primary interface: en0\n");

    // Failures and empty answers share the attempts; the last one decides the error.
    fwtest::FakeTools mixed;
    // Attempt 1 returns text with no interface and attempts 2 and 3 exit with status 4. The last
    // failure becomes both the error text and its wrapped cause, and only two lines are printed.
    mixed.respond("route -n get default", "nothing\n", 0, "", 1);
    mixed.respond("route -n get default", "", 4);
    auto m = zv::DetectPrimaryInterface();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "failed to detect primary interface after 3 attempts: route failed: exit status 4");
    ASSERT_NE(m.error().cause(), nullptr);
    EXPECT_EQ(m.error().cause()->message(), "route failed: exit status 4");
    EXPECT_EQ(mixed.printed(),
              "KillSwitch: no default interface found (attempt 1/3)\n"
              "KillSwitch: failed to detect primary interface (attempt 2/3): route failed: exit status 4\n");
    EXPECT_EQ(mixed.calls().size(), 3u);
}

// Only lines starting at column 0 with a "utun" name and a colon are headers. The description
// mention, the indented " utun8:" and the inet6 line are skipped, and utun0 wins over the later
// utun5.
TEST(DetectVPNInterfaceTest, FirstUtunHeaderWins) {
    fwtest::FakeTools tools;
    tools.respond("ifconfig",
                  "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
                  "\tinet 127.0.0.1 netmask 0xff000000\n"
                  "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
                  "\tdescription: bridge to utun9\n"
                  " utun8: not a header\n"
                  "utun0: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1380\n"
                  "\tinet6 fe80::1%utun0 prefixlen 64\n"
                  "utun5: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n");
    auto r = zv::DetectVPNInterface();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "utun0");
    EXPECT_EQ(tools.calls(), Calls{"ifconfig"});
    EXPECT_EQ(tools.printed(), "KillSwitch: detected VPN interface: utun0\n");
}

// Failed ifconfig runs print and retry without the pause used for a missing utun; here the third
// attempt succeeds.
TEST(DetectVPNInterfaceTest, FailedRunsRetryAtOnce) {
    fwtest::FakeTools tools;
    tools.respond("ifconfig", "", 1, "ifconfig: busy\n");
    tools.respond("ifconfig", "utun3: flags=8051<UP> mtu 1500\n", 0, "", 3);
    auto r = zv::DetectVPNInterface();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "utun3");
    EXPECT_EQ(tools.printed(),
              "KillSwitch: failed to run ifconfig (attempt 1/5): ifconfig failed: ifconfig: busy\n"
              "KillSwitch: failed to run ifconfig (attempt 2/5): ifconfig failed: ifconfig: busy\n"
              "KillSwitch: detected VPN interface: utun3\n");

    // When every run fails, five calls are made and the last failure is wrapped as the cause.
    fwtest::FakeTools failing;
    failing.respond("ifconfig", "", 1, "ifconfig: busy\n");
    auto f = zv::DetectVPNInterface();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), "failed to run ifconfig after 5 attempts: ifconfig failed: ifconfig: busy");
    EXPECT_NE(f.error().cause(), nullptr);
    EXPECT_EQ(failing.calls().size(), 5u);
}

// The only test that waits through the four real pauses.
TEST(DetectVPNInterfaceTest, NoUtunFiveTimes) {
    // Neither lo0, en0 nor the indented "utun" text counts, so attempts 1 to 4 each print
    // "retrying" and the fifth becomes the error.
    fwtest::FakeTools tools;
    tools.respond("ifconfig", "lo0: flags=8049<UP> mtu 16384\nen0: flags=8863<UP> mtu 1500\n\tinet6 utun\n");
    auto r = zv::DetectVPNInterface();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no utun interface found after 5 attempts");
    EXPECT_EQ(tools.calls().size(), 5u);
    EXPECT_EQ(tools.printed(),
              "KillSwitch: no utun interface found (attempt 1/5), retrying...\n"
              "KillSwitch: no utun interface found (attempt 2/5), retrying...\n"
              "KillSwitch: no utun interface found (attempt 3/5), retrying...\n"
              "KillSwitch: no utun interface found (attempt 4/5), retrying...\n");
}

}  // namespace
