// Lexical path cleaning and joining.
#include <gtest/gtest.h>

#include "base/path.h"

namespace {

// Empty becomes ".", runs of slashes collapse, a trailing slash is dropped, and ".." removes the
// element before it. Above the root ".." is discarded ("/../abc" gives "/abc"), but a relative
// path keeps it: "abc/def/../../.." gives "..", "ghi/jkl/../.." returns to "..", the next ".."
// makes "../..", then "mno" is appended.
TEST(Path, Clean) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"abc", "abc"},
        {"abc/", "abc"},
        {"a//b///c", "a/b/c"},
        {"abc/./def", "abc/def"},
        {"/./abc/def", "/abc/def"},
        {"abc/def/..", "abc"},
        {"abc/def/../..", "."},
        {"/abc/def/../..", "/"},
        {"abc/def/../../..", ".."},
        {"/abc/def/../../..", "/"},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"/../abc", "/abc"},
        {"abc/./../def", "def"},
        {"../../abc", "../../abc"},
        {"..x/.y", "..x/.y"},
        {"//abc//", "/abc"},
    };
    for (auto [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(zv::cleanPath(in), want);
    }
}

// Empty elements are skipped and the rest joined with "/" and cleaned, so "/etc/cfg" plus
// "../x.ovpn" gives "/etc/x.ovpn". No non-empty element yields "", not the "." that cleaning an
// empty path gives.
TEST(Path, Join) {
    EXPECT_EQ(zv::joinPath({"a", "b"}), "a/b");
    EXPECT_EQ(zv::joinPath({"a", ""}), "a");
    EXPECT_EQ(zv::joinPath({"", "b"}), "b");
    EXPECT_EQ(zv::joinPath({"", ""}), "");
    EXPECT_EQ(zv::joinPath({}), "");
    EXPECT_EQ(zv::joinPath({"/", "a"}), "/a");
    EXPECT_EQ(zv::joinPath({"a/", "/b"}), "a/b");
    EXPECT_EQ(zv::joinPath({"/tmp//cfg/", "./x.ovpn"}), "/tmp/cfg/x.ovpn");
    EXPECT_EQ(zv::joinPath({"/etc/cfg", "../x.ovpn"}), "/etc/x.ovpn");
    EXPECT_EQ(zv::joinPath({"", "x.ovpn"}), "x.ovpn");
    EXPECT_EQ(zv::joinPath({"a", "b", "c"}), "a/b/c");
}

// Only the text after the final slash is dropped and the remainder is cleaned, so a trailing slash
// keeps the whole path: "a//b/" becomes "a//b", then "a/b".
TEST(Path, DirName) {
    EXPECT_EQ(zv::dirName("/a/b/c"), "/a/b");
    EXPECT_EQ(zv::dirName("/a"), "/");
    EXPECT_EQ(zv::dirName("a"), ".");
    EXPECT_EQ(zv::dirName("a//b/"), "a/b");
}

}  // namespace
