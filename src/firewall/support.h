#pragma once
// Helpers of the packet-filter controller and interface detection: running the macOS tools,
// reading pfctl listings, and the few file operations the controller needs.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zv::firewall {

// Output of an outside program together with the failure, if any (the output is kept either way).
struct CommandOutput {
    std::string output;
    Status error;
};

// Standard output and standard error together; fails with "<name> failed: <output>".
CommandOutput run(const std::string& name, const std::vector<std::string>& args);
// Standard output only; fails with "<name> failed: <trimmed stderr, or why it failed>".
CommandOutput runStdout(const std::string& name, const std::vector<std::string>& args);

// True when a listing holds at least one pass or block rule.
bool pfOutputIndicatesRules(std::string_view text);

std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> splitFields(std::string_view s);

Result<std::string> readWholeFile(const std::string& path);
// Creates or truncates; mode applies to a new file.
Status writeWholeFile(const std::string& path, std::string_view content, int mode);
Status makeDirs(const std::string& path, int mode);
// Removes the file; a file that is already gone is not an error.
Status removeIfExists(const std::string& path);
// Writes content to a new file with a unique name beginning with prefix (mode 0600, created
// exclusively and never through a symbolic link) and returns its path.
Result<std::string> writeHandOverFile(const std::string& prefix, std::string_view content);

}  // namespace zv::firewall
