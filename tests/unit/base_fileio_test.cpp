// Whole-file reads and atomic replacement.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/fileio.h"
#include "testutil.h"

namespace {

// Sorted, so the comparison does not depend on directory iteration order.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat sb {};
    EXPECT_EQ(::stat(path.c_str(), &sb), 0);
    // Only the permission and special bits are kept; the file type bits are dropped.
    return sb.st_mode & 07777;
}

TEST(FileIO, AtomicWriteCreatesAndReplaces) {
    zvtest::TempDir dir;
    std::string path = dir / "state.json";
    ASSERT_EQ(zv::writeFileAtomic(path, "first"), std::nullopt);
    EXPECT_EQ(zvtest::readFile(path), "first");
    EXPECT_EQ(modeOf(path), 0644u);

    // The old file is longer and has mode 0600. After the write the mode is 0644 and no tail of
    // the old text is left, so the old file is replaced, not rewritten in place.
    zvtest::writeFile(path, "a much longer old content that must not survive", 0600);
    // The explicit length 9 keeps the embedded NUL and the bytes after it.
    ASSERT_EQ(zv::writeFileAtomic(path, std::string("new\0bytes", 9)), std::nullopt);
    EXPECT_EQ(zvtest::readFile(path), std::string("new\0bytes", 9));
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"});  // no temporary left

    ASSERT_EQ(zv::writeFileAtomic(path, ""), std::nullopt);
    EXPECT_EQ(zvtest::readFile(path), "");
}

TEST(FileIO, AtomicWriteFailureLeavesNothing) {
    zvtest::TempDir dir;
    // The parent directory does not exist, so creating the file fails.
    std::string missing = dir / "missing/x.ovpn";
    auto err = zv::writeFileAtomic(missing, "data");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "open " + missing + ": no such file or directory");

    // A directory in the way: the rename fails and the temporary file is removed.
    std::string blocked = dir / "blocked";
    std::filesystem::create_directories(blocked + "/inner");
    err = zv::writeFileAtomic(blocked, "data");
    ASSERT_TRUE(err.has_value());
    // Only the prefix is checked, because the reason that follows depends on the system.
    EXPECT_EQ(err->message().rfind("rename " + blocked + ": ", 0), 0u) << err->message();
    // Only the directory is left: the temporary file was removed after the failed rename.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"blocked"});
    EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inner"));
}

TEST(FileIO, ReadWholeFile) {
    zvtest::TempDir dir;
    std::string big(200000, 'z');
    zvtest::writeFile(dir / "big", big);
    auto r = zv::readWholeFile(dir / "big");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, big);

    auto missing = zv::readWholeFile(dir / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "open " + (dir / "none") + ": no such file or directory");

    // Opening a directory succeeds, so the failure is reported at the read step.
    auto isDir = zv::readWholeFile(dir.path());
    ASSERT_FALSE(isDir.ok());
    EXPECT_EQ(isDir.error().message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
