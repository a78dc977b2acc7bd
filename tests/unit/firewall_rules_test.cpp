// The kill-switch rule text, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>

#include "firewall_fakes.h"

namespace {

const char* kManagerRules =
    "# Zolvek Kill Switch Rules\n"
    "# Generated dynamically - blocks outbound INTERNET traffic only\n"
    "# phyIF=en0 vpnIF=utun4 server=203.0.113.10:1194\n"
    "\n"
    "# Allow all loopback traffic (localhost)\n"
    "pass quick on lo0 all\n"
    "\n"
    "# Allow all localhost addresses on any interface\n"
    "pass quick from 127.0.0.0/8 to any\n"
    "pass quick from any to 127.0.0.0/8\n"
    "pass quick from ::1 to any\n"
    "pass quick from any to ::1\n"
    "\n"
    "# Allow all traffic on VPN interface\n"
    "pass quick on utun4 all\n"
    "\n"
    "# Allow outbound traffic to VPN server\n"
    "pass out quick on en0 proto udp to 203.0.113.10 port 1194\n"
    "pass out quick on en0 proto tcp to 203.0.113.10 port 1194\n"
    "\n"
    "# Allow all inbound traffic (only blocking outbound internet)\n"
    "pass in quick all\n"
    "\n"
    "# Allow local LAN traffic (always enabled for local development)\n"
    "pass out quick on en0 from any to 192.168.0.0/16\n"
    "pass out quick on en0 from any to 10.0.0.0/8\n"
    "pass out quick on en0 from any to 172.16.0.0/12\n"
    "pass out quick on en0 from any to 169.254.0.0/16\n"
    "pass out quick on en0 from any to 224.0.0.0/4\n"
    "pass out quick on en0 from any to 255.255.255.255\n"
    "\n"
    "# Allow IPv6 link-local (local network)\n"
    "pass out quick on en0 from any to fe80::/10\n"
    "pass out quick on en0 from any to ff00::/8\n"
    "\n"
    "# Block outbound IPv6 to internet (prevent leaks, local IPv6 allowed above)\n"
    "block drop out quick on en0 inet6 all\n"
    "\n"
    "# Block all other outbound INTERNET traffic on physical interface (killswitch)\n"
    "block drop out quick on en0 all\n";

// These options select the LAN and IPv6-block sections and leave out the DNS and extra-IP
// sections, which is exactly what kManagerRules contains.
const zv::KillSwitchConfig kManagerConfig{.AllowLAN = true, .BlockIPv6 = true, .AllowDNSServer = "", .ExtraAllowedIPs = {}};

// A controller whose start-up finds nothing, so building rules needs no pf.
struct RulesTest : ::testing::Test {
    // The fake tools give the service paths where its start-up finds nothing, so building rules
    // never touches the real pf.
    fwtest::FakeTools tools;
    // Each call builds a fresh service, so no state carries over from one build to the next. The
    // default server and port match the header line of kManagerRules.
    std::string build(zv::KillSwitchConfig cfg, const std::string& ip = "203.0.113.10", int64_t port = 1194) {
        zv::KillSwitchService ks(std::move(cfg), tools.paths());
        // Arguments go in this order: server address, port, physical interface, tunnel interface.
        return ks.buildPFRules(ip, port, "en0", "utun4");
    }
};

TEST_F(RulesTest, ManagerOptionsGiveExactText) {
    std::string text = build(kManagerConfig);
    EXPECT_EQ(text, kManagerRules);
    // These counts restate the exact comparison above. A stray byte or a lost line shows up as a
    // plain number even when the printed diff of two long strings is hard to read.
    EXPECT_EQ(text.size(), 1385u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Each option is checked as an edit of the base text, so the test also fixes where each section
// sits, not only its content.
TEST_F(RulesTest, OptionsInsertTheirSections) {
    const std::string base = kManagerRules;
    const std::string ipv6Block =
        "# Block outbound IPv6 to internet (prevent leaks, local IPv6 allowed above)\n"
        "block drop out quick on en0 inet6 all\n"
        "\n";
    // DNS and extra-IP sections go right after the IPv6 link-local section and its blank line,
    // which puts them before both block rules.
    const std::string lanEnd = "pass out quick on en0 from any to ff00::/8\n\n";
    auto withAfterLan = [&](const std::string& insert) {
        std::string t = base;
        t.insert(t.find(lanEnd) + lanEnd.size(), insert);
        return t;
    };

    zv::KillSwitchConfig noV6 = kManagerConfig;
    noV6.BlockIPv6 = false;
    std::string withoutV6 = base;
    // Turning BlockIPv6 off removes the comment (76 bytes), the rule (38 bytes) and the following
    // blank line (1 byte): 115 bytes, as checked next.
    withoutV6.erase(withoutV6.find(ipv6Block), ipv6Block.size());
    EXPECT_EQ(build(noV6), withoutV6);
    EXPECT_EQ(base.size() - build(noV6).size(), 115u);

    zv::KillSwitchConfig dns = kManagerConfig;
    // The DNS exception covers only UDP to port 53 on that one server.
    dns.AllowDNSServer = "9.9.9.9";
    EXPECT_EQ(build(dns), withAfterLan("# Allow DNS to specific server\n"
                                       "pass out quick on en0 proto udp to 9.9.9.9 port 53\n\n"));

    zv::KillSwitchConfig extra = kManagerConfig;
    // Extra addresses are written in list order, and a CIDR block passes through unchanged.
    extra.ExtraAllowedIPs = {"198.51.100.7", "192.0.2.0/24"};
    EXPECT_EQ(build(extra), withAfterLan("# Extra allowed IPs\n"
                                         "pass out quick on en0 to 198.51.100.7\n"
                                         "pass out quick on en0 to 192.0.2.0/24\n\n"));

    zv::KillSwitchConfig both = extra;
    both.AllowDNSServer = "9.9.9.9";
    // With both options set, the DNS section comes before the extra-IP section.
    EXPECT_EQ(build(both), withAfterLan("# Allow DNS to specific server\n"
                                        "pass out quick on en0 proto udp to 9.9.9.9 port 53\n\n"
                                        "# Extra allowed IPs\n"
                                        "pass out quick on en0 to 198.51.100.7\n"
                                        "pass out quick on en0 to 192.0.2.0/24\n\n"));

    zv::KillSwitchConfig noLan = kManagerConfig;
    noLan.AllowLAN = false;
    // With AllowLAN false the output is still byte-for-byte the base text, LAN rules included.
    EXPECT_EQ(build(noLan), base);
}

TEST_F(RulesTest, ServerAndPortWrittenUnchanged) {
    struct Case {
        std::string ip;
        int64_t port;
        std::string shown;
    } cases[] = {
        {"2001:db8::1", 443, "2001:db8::1"},
        {"vpn.example.net", 1194, "vpn.example.net"},
        {"203.0.113.10", 0, "203.0.113.10"},
    };
    for (const auto& c : cases) {
        std::string text = build(kManagerConfig, c.ip, c.port);
        std::string p = std::to_string(c.port);
        // An IPv6 address is written without brackets, a hostname is written as given, and port 0
        // appears as "0". The builder does no checking or reformatting of either value.
        EXPECT_NE(text.find("# phyIF=en0 vpnIF=utun4 server=" + c.shown + ":" + p + "\n"), std::string::npos) << c.ip;
        EXPECT_NE(text.find("pass out quick on en0 proto udp to " + c.shown + " port " + p + "\n"), std::string::npos);
        EXPECT_NE(text.find("pass out quick on en0 proto tcp to " + c.shown + " port " + p + "\n"), std::string::npos);
    }
}

}  // namespace
