// Configuration texts that would let OpenVPN run outside code as root are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/content_check.h"

namespace {

// script-security values 0 and 1, a missing value, a negative value and a comment in place of a
// value are accepted. Lines starting with '#' or ';' are ignored, and "plugin" is not matched as
// an argument or as part of "plugins".
TEST(ConfigContentCheck, Table) {
    struct Case {
        std::string text;
        std::string error;  // "" when the text is accepted
    };
    const std::vector<Case> cases = {
        {"client\ndev tun\nremote vpn.example 1194\n", ""},
        {"", ""},
        {"script-security 1\n", ""},
        {"script-security 0", ""},
        {"script-security\n", ""},
        {"script-security -5\n", ""},
        {"# script-security 2\n; plugin /x.so\n  #plugin y\n", ""},
        {"setenv plugin 1\nremote plugin 1194\n", ""},
        {"script-security # 3\n", ""},
        {"plugins /x.so\n", ""},
        {"<ca>\nMIIB\n</ca>\n", ""},
        {"client\nscript-security 2\n",
         "configuration refused: line 2 raises script-security to 2"},
        {"script-security 3 system\n", "configuration refused: line 1 raises script-security to 3"},
        {"  \tscript-security   2  \r\n",
         "configuration refused: line 1 raises script-security to 2"},
        {"script-security 2abc\n", "configuration refused: line 1 raises script-security to 2"},
        {"script-security \"2\"\n", "configuration refused: line 1 raises script-security to 2"},
        {"script-security 99999999999999999999999\n",
         "configuration refused: line 1 raises script-security to 9223372036854775807"},
        {"--script-security 2\n", "configuration refused: line 1 raises script-security to 2"},
        {"dev tun\r\nplugin /usr/lib/x.so arg\r\n", "configuration refused: line 2 loads a plugin"},
        {"plugin", "configuration refused: line 1 loads a plugin"},
        {"\"plugin\" /x.so\n", "configuration refused: line 1 loads a plugin"},
        {"pl\\ugin /x.so\n", "configuration refused: line 1 loads a plugin"},
        {"'plugin' /x.so\n", "configuration refused: line 1 loads a plugin"},
        {"--plugin /x.so\n", "configuration refused: line 1 loads a plugin"},
        {"a\n\n\n  plugin x\n", "configuration refused: line 4 loads a plugin"},
    };
    for (const auto& tc : cases) {
        auto err = zv::checkConfigContentSafe(tc.text);
        if (tc.error.empty()) {
            EXPECT_FALSE(err.has_value()) << tc.text << " -> " << err->message();
        } else {
            ASSERT_TRUE(err.has_value()) << tc.text;
            EXPECT_EQ(err->message(), tc.error) << tc.text;
        }
    }
}

}  // namespace
