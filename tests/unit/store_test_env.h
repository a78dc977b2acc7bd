/*
 * Sets up a throwaway install for each store test: a temporary directory with a configs
 * subdirectory, the state file inside it, and two files that receive the service's standard output
 * and standard error. The constructor points zv output at those files and the destructor resets it
 * to -1 before closing them. make() builds services on these paths with background tasks off.
 * logs(), logged(), printed() and configFiles() read back what a service printed, logged or left
 * on disk.
 */
#pragma once
// A temporary install for store tests: configs directory, state file, captured output and an
// OpenVPNService that starts no tasks and keeps its pf files in the temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/service.h"
#include "service_peer.h"
#include "testutil.h"

namespace storetest {

struct StoreEnv {
    zvtest::TempDir dir;
    std::string configsDir = dir / "configs";
    std::string stateFile = configsDir + "/service_state.json";
    std::string outPath = dir / "stdout.txt";
    std::string errPath = dir / "stderr.txt";
    // The descriptors are opened in member initializers, which run in declaration order, so
    // outPath and errPath are already set when open uses them.
    int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    StoreEnv() { zv::redirectOutputForTest(outFd, errFd); }
    ~StoreEnv() {
        zv::redirectOutputForTest(-1, -1);
        ::close(outFd);
        ::close(errFd);
    }

    zv::ServiceOptions options() const {
        zv::ServiceOptions o;
        // pf anchors and pf.conf go inside the temporary directory, and startTasks off means the
        // service runs no background work during a test.
        o.pfPaths = zv::PFPaths{.anchorsDir = dir / "anchors", .pfConf = dir / "pf.conf", .tmpDir = dir.path()};
        o.startTasks = false;
        return o;
    }
    std::unique_ptr<zv::OpenVPNService> make(const std::string& stateFilePath = "") const {
        // An empty argument selects the default stateFile; tests pass another path to place the
        // state file in a missing directory.
        return zv::NewOpenVPNService(stateFilePath.empty() ? stateFile : stateFilePath, configsDir,
                                     "/usr/sbin/openvpn", dir / "service.log", options());
    }

    std::string printed() const { return zvtest::readFile(outPath); }

    // Logged messages without their date prefix; a line without the prefix fails the test.
    std::vector<std::string> logs() const {
        static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::vector<std::string> out;
        std::istringstream in(zvtest::readFile(errPath));
        for (std::string line; std::getline(in, line);) {
            EXPECT_TRUE(std::regex_search(line, prefix)) << line;
            // The date prefix "YYYY/MM/DD HH:MM:SS " is 20 characters (10 for the date, a space, 8
            // for the time, a space), so substr(20) keeps just the message.
            out.push_back(line.size() >= 20 ? line.substr(20) : line);
        }
        return out;
    }
    bool logged(const std::string& message) const {
        auto l = logs();
        return std::find(l.begin(), l.end(), message) != l.end();
    }
    // Files in the configs directory, sorted.
    std::vector<std::string> configFiles() const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overload makes a missing configs directory yield an empty list instead of
        // throwing.
        for (const auto& e : std::filesystem::directory_iterator(configsDir, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Sorted so that comparisons do not depend on the order ListConfigs returns.
inline std::vector<std::string> ids(zv::OpenVPNService& s) {
    std::vector<std::string> out;
    for (const auto& c : s.ListConfigs()) out.push_back(c.ID);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace storetest
