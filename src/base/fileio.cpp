/*
 * Wraps POSIX file calls in Error and Result values: whole-file reads that retry interrupted
 * reads, and atomic replacement through a temporary file in the target's directory followed by
 * rename. Every failure becomes a pathError naming the operation and path, with the errno text in
 * lower case.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/path.h"

namespace zv {
namespace {

std::string errnoText(int err) {
    std::string s = std::strerror(err);
    // Lower-cases only the first letter, and only when the second is not also a capital, so
    // "Permission denied" becomes "permission denied" while a message opening with two capitals
    // keeps its case.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
        s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Everything after the last slash, or the whole path when it has none; "/etc/x.conf" gives
// "x.conf".
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error pathError(std::string_view op, const std::string& path, int err) {
    return errorf("{} {}: {}", op, path, errnoText(err));
}

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    std::string out;
    char buf[65536];
    // Reads in 64 KiB chunks until read returns 0; EINTR retries, any other error closes the
    // descriptor and fails, discarding what was read.
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            int err = errno;
            ::close(fd);
            return pathError("read", path, err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    // A NUL inside the path would cut the C string short, so it is refused up front as EINVAL.
    if (path.find('\0') != std::string::npos) return pathError("open", path, EINVAL);
    std::string dir = dirName(path);
    // The temporary sits in the same directory so rename stays on one filesystem; for "/d/f" the
    // template is "/d/.f.tmp-XXXXXX".
    std::string tmpl = dir + "/." + baseName(path) + ".tmp-XXXXXX";
    // mkostemp rewrites the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    // mkostemp (glibc and macOS) sets close-on-exec atomically, so a child started meanwhile
    // never inherits the descriptor.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    const std::string tmpPath = tmp.data();

    // Every later failure closes the descriptor if still open and removes the temporary, leaving
    // path untouched.
    auto fail = [&](std::string_view op, const std::string& what, int err) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(tmpPath.c_str());
        return pathError(op, what, err);
    };

    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", path, errno);
        }
        // write may take only part of the data; the rest goes on the next pass.
        data.remove_prefix(static_cast<size_t>(n));
    }
    // mkstemp creates the file 0600.
    if (::fchmod(fd, mode) != 0) return fail("chmod", path, errno);
    if (::fsync(fd) != 0) return fail("sync", path, errno);
    int rc = ::close(fd);
    // fd is cleared before close's result is checked, so fail never closes it a second time.
    fd = -1;
    if (rc != 0) return fail("close", path, errno);
    // rename swaps path in one step, so readers see the old file or the new one, never a partial
    // one.
    if (::rename(tmpPath.c_str(), path.c_str()) != 0) return fail("rename", path, errno);

    // Make the rename itself durable; a failure here leaves a complete file either way.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

}  // namespace zv
