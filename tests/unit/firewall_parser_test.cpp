// Server endpoint of an OpenVPN configuration file.
#include <gtest/gtest.h>

#include "firewall/killswitch.h"
#include "testutil.h"

namespace {

// Each case rewrites the same file and parses it again. Together the cases fix which line wins:
// the first line whose first word, after leading blanks, is exactly lowercase "remote" followed by
// a space and then a host and a port. Words after the keyword may be split by several spaces or
// tabs. A remote line without a port is skipped, not rejected.
TEST(ParseVPNConfigTest, Table) {
    // Every rejecting case, the empty file included, must give this exact text, so rewording the
    // parser's error breaks the whole table.
    const std::string notFound = "no 'remote' directive found in config";
    struct Case {
        const char* name;
        std::string content;
        std::string host;  // empty: the not-found error
        std::string port;
    } cases[] = {
        {"first directive", "# comment\nremote 203.0.113.10 1194 udp\nremote 198.51.100.1 443\n", "203.0.113.10", "1194"},
        {"indented", " \t remote vpn.example.net 443\n", "vpn.example.net", "443"},
        {"crlf", "client\r\nremote 203.0.113.10 1194\r\n", "203.0.113.10", "1194"},
        {"no final feed", "client\nremote 203.0.113.10 1194", "203.0.113.10", "1194"},
        {"blanks between words", "remote   2001:db8::1 \t 1194\n", "2001:db8::1", "1194"},
        {"port kept as text", "remote host.example abc\n", "host.example", "abc"},
        {"no port skipped", "remote only-host\nremote 203.0.113.10 1194\n", "203.0.113.10", "1194"},
        {"no port only", "remote only-host\n", "", ""},
        {"capitals", "REMOTE 203.0.113.10 1194\n", "", ""},
        {"hash comment", "#remote 203.0.113.10 1194\n", "", ""},
        {"semicolon comment", "; remote 203.0.113.10 1194\n", "", ""},
        {"tab after keyword", "remote\t203.0.113.10 1194\n", "", ""},
        {"longer keywords", "remote-random\nremote-cert-tls server\nremotes 203.0.113.10 1194\n", "", ""},
        {"empty file", "", "", ""},
    };
    zvtest::TempDir dir;
    for (const auto& c : cases) {
        // All cases share one path, so each parse sees only its own content only if writeFile
        // replaces the previous file.
        std::string path = dir / "c.ovpn";
        zvtest::writeFile(path, c.content);
        auto r = zv::parser::ParseVPNConfig(path);
        if (c.host.empty()) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), notFound) << c.name;
        } else {
            // The streamed text is built only when the assertion fails, so r.error() is read only
            // after a failed parse.
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->Host, c.host) << c.name;
            EXPECT_EQ(r->Port, c.port) << c.name;
        }
    }
}

TEST(ParseVPNConfigTest, LineLengthLimit) {
    zvtest::TempDir dir;
    const std::string directive = "remote 203.0.113.10 1194 ";
    // withLine(len) gives a line of exactly len characters before the newline. The directive is 25
    // characters, so withLine(65535) adds 65510 'x's. len must be at least 25, or the subtraction
    // wraps around.
    auto withLine = [&](size_t len) { return directive + std::string(len - directive.size(), 'x') + "\n"; };

    // A 65535-character line is still read whole, and the run of x's after the port does not stop
    // the match.
    zvtest::writeFile(dir / "max.ovpn", withLine(65535));
    auto ok = zv::parser::ParseVPNConfig(dir / "max.ovpn");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->Host, "203.0.113.10");

    // A longer line ends reading, even before a later directive.
    zvtest::writeFile(dir / "long.ovpn", "# " + std::string(65534, 'y') + "\nremote 203.0.113.10 1194\n");
    auto tooLong = zv::parser::ParseVPNConfig(dir / "long.ovpn");
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().message(), "no 'remote' directive found in config");

    // One character past the limit is enough to lose the directive, even when it starts the line.
    zvtest::writeFile(dir / "long2.ovpn", withLine(65536));
    EXPECT_FALSE(zv::parser::ParseVPNConfig(dir / "long2.ovpn").ok());
}

TEST(ParseVPNConfigTest, OpenErrorUnwrapped) {
    zvtest::TempDir dir;
    auto r = zv::parser::ParseVPNConfig(dir / "missing.ovpn");
    ASSERT_FALSE(r.ok());
    // A file that cannot be opened reports "open <path>: " plus the system error text. The null
    // cause shows the error is returned directly rather than wrapped around another.
    EXPECT_EQ(r.error().message(), "open " + (dir / "missing.ovpn") + ": No such file or directory");
    EXPECT_EQ(r.error().cause(), nullptr);
}

}  // namespace
