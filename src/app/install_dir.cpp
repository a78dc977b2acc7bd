/*
 * Records the executable's path and the working directory at start, and later derives the install
 * directory from them. recordStartupPaths must run before getProgramInstallDir and before any
 * directory change, because relative paths are resolved against the recorded directory. An unknown
 * path, or a relative one with no recorded directory, yields the fixed fallback.
 */
#include "app/install_dir.h"

#include <unistd.h>

#include <climits>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(__linux__)
#include <sys/auxv.h>
#endif

#include "base/path.h"

namespace zv {
namespace {
std::string gExe;
std::string gCwd;
}  // namespace

void recordStartupPaths() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) == 0) gExe = buf.data();
#elif defined(__linux__)
    // The path given to execve, before any link is followed.
    if (auto p = reinterpret_cast<const char*>(getauxval(AT_EXECFN))) gExe = p;
#endif
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) gCwd = cwd;
}

std::string installDirFrom(const std::string& exe, const std::string& cwd) {
    const std::string fallback = "/usr/local/bin/zolvek";
    if (exe.empty()) return fallback;
    std::string path = exe;
    if (path[0] != '/') {
        if (cwd.empty()) return fallback;
        // E.g. "./bin/app" run from "/opt" becomes "/opt/bin/app" before dirName.
        if (path.size() > 2 && path.compare(0, 2, "./") == 0) path = path.substr(2);
        path = cwd + "/" + path;
    }
    return dirName(path);
}

std::string getProgramInstallDir() { return installDirFrom(gExe, gCwd); }

}  // namespace zv
