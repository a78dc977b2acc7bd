#pragma once
#include <string>

namespace zv {

// Records the executable's path and the working directory as they are at process start.
void recordStartupPaths();
// The directory of the executable as the OS reported it at start (links not resolved), or
// "/usr/local/bin/zolvek" when it cannot be told.
std::string getProgramInstallDir();
// Pure form of the above, for tests: exe empty means none reported; cwd empty means unknown.
std::string installDirFrom(const std::string& exe, const std::string& cwd);

}  // namespace zv
