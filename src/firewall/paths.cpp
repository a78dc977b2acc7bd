// File locations of the controller and the file operations it performs on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/path.h"
#include "firewall/killswitch.h"
#include "firewall/support.h"

namespace zv {

// Each variable replaces its default only when set and non-empty; an empty TMPDIR keeps "/tmp".
PFPaths pfPathsFromEnvironment() {
    PFPaths p;
    auto pick = [](const char* name, std::string& field) {
        const char* v = std::getenv(name);
        if (v && *v) field = v;
    };
    pick("ZOLVEK_PF_ANCHORS_DIR", p.anchorsDir);
    pick("ZOLVEK_PF_CONF", p.pfConf);
    pick("TMPDIR", p.tmpDir);
    return p;
}

namespace firewall {
namespace {

Error sysError(const char* op, const std::string& path, int err) {
    return errorf("{} {}: {}", op, path, std::strerror(err));
}

// Loops because write may accept only part of the buffer; an interrupted call is retried, any
// other error stops with the bytes written so far left in the file.
Status writeAllTo(int fd, const std::string& path, std::string_view content) {
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path, errno);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
}

// Takes ownership of fd and closes it in every case; a write error is reported in preference to a
// close error.
Status finishWrite(int fd, const std::string& path, std::string_view content) {
    Status st = writeAllTo(fd, path, content);
    if (::close(fd) != 0 && !st) st = sysError("close", path, errno);
    return st;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    std::string data;
    char buf[8192];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close, which may overwrite it.
            int e = errno;
            ::close(fd);
            return sysError("read", path, e);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // An empty file gives an empty string, not an error.
    return data;
}

Status writeWholeFile(const std::string& path, std::string_view content, int mode) {
    // O_TRUNC empties an existing file, and the mode applies only when the file is created, so an
    // existing file keeps its permissions.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return sysError("open", path, errno);
    return finishWrite(fd, path, content);
}

// Creates missing parents first by recursion, stopping when dirName returns the path unchanged; an
// existing directory is success and an existing non-directory gives ENOTDIR. EEXIST from mkdir is
// accepted, so a directory created meanwhile is not an error.
Status makeDirs(const std::string& path, int mode) {
    std::string clean = cleanPath(path);
    struct stat st {};
    if (::stat(clean.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return std::nullopt;
        return sysError("mkdir", clean, ENOTDIR);
    }
    std::string parent = dirName(clean);
    if (parent != clean) {
        if (Status s = makeDirs(parent, mode)) return s;
    }
    if (::mkdir(clean.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return sysError("mkdir", clean, errno);
    return std::nullopt;
}

Status removeIfExists(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    return std::nullopt;
}

Result<std::string> writeHandOverFile(const std::string& prefix, std::string_view content) {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // thread_local gives each thread its own generator, so no locking is needed.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // sizeof kChars counts the terminating null, so the top index is sizeof - 2 (61), covering all
    // 62 letters and digits.
    std::uniform_int_distribution<size_t> pickChar(0, sizeof kChars - 2);
    int lastErr = EEXIST;
    std::string path;
    // Up to 100 names are tried, only while open reports EEXIST; any other error stops at once and
    // is reported with the last path tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = prefix + ".";
        for (int i = 0; i < 12; ++i) path += kChars[pickChar(rng)];
        // O_EXCL with O_NOFOLLOW: a name planted in a shared directory is never opened.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            lastErr = errno;
            if (lastErr == EEXIST) continue;
            break;
        }
        if (Status st = finishWrite(fd, path, content)) {
            ::unlink(path.c_str());
            return *st;
        }
        return path;
    }
    return sysError("open", path, lastErr);
}

}  // namespace firewall
}  // namespace zv
