#pragma once
// Shared set-up for the state-machine and supervision tests: a service in a temporary
// directory that runs the stand-in OpenVPN, and capture of its two output channels.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/service.h"
#include "testutil.h"

namespace fsmtest {

using namespace std::chrono_literals;
using zv::fsmEvent;
using zv::fsmEventType;

inline std::string fakeOpenVPN() { return zvtest::binaryDir() + "/fakes/fake_openvpn"; }

// Gone means reaped: a zombie still answers kill(pid, 0).
inline bool processGone(int64_t pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

inline std::set<std::string> openFds() {
    std::set<std::string> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.insert(e->d_name);
        ::closedir(d);
    }
    return fds;
}

inline size_t threadCount() {
    std::thread([] {}).join();  // lets a sanitizer start its own helper thread before we count
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

class FsmTest : public ::testing::Test {
protected:
    void SetUp() override {
        outFd = ::open((dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        errFd = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        zv::redirectOutputForTest(outFd, errFd);
    }
    void TearDown() override {
        svc.reset();
        zv::redirectOutputForTest(-1, -1);
        ::close(outFd);
        ::close(errFd);
    }

    void makeService(bool startTasks, std::string openvpn = fakeOpenVPN()) {
        zv::ServiceOptions opts;
        opts.pfPaths = zv::PFPaths{dir / "pf.anchors", dir / "pf.conf", dir.path()};
        opts.startTasks = startTasks;
        svc = std::make_unique<zv::OpenVPNService>(dir / "configs/service_state.json", dir / "configs",
                                                   std::move(openvpn), dir / "service.log", opts);
    }

    // Stores a configuration whose text is a stand-in script; every start is recorded.
    void addConfig(const std::string& id, const std::string& script) {
        auto err = svc->AddConfig(id, "Name " + id, "record " + recordFile() + "\n" + script);
        ASSERT_FALSE(err) << err->message();
    }
    std::string configPath(const std::string& id) { return dir / ("configs/" + id + ".ovpn"); }
    std::string recordFile() { return dir / "record.txt"; }

    std::string out() { return zvtest::readFile(dir / "stdout.txt"); }
    std::string err() { return zvtest::readFile(dir / "stderr.txt"); }
    bool waitOut(const std::string& s) { return zvtest::waitFor([&] { return out().find(s) != std::string::npos; }); }
    bool waitErr(const std::string& s) { return zvtest::waitFor([&] { return err().find(s) != std::string::npos; }); }

    // Next event that a task of a start queued (services built without their tasks).
    std::optional<fsmEvent> nextEvent(std::chrono::milliseconds timeout = 10s) {
        if (!zvtest::waitFor([&] { return svc->eventQueue().size() > 0; }, timeout)) return std::nullopt;
        return svc->eventQueue().receive();
    }

    static fsmEvent request(fsmEventType t, const std::string& id = "") {
        fsmEvent ev;
        ev.Type = t;
        ev.ConfigID = id;
        return ev;
    }
    static fsmEvent processEvent(fsmEventType t, int64_t pid) {
        fsmEvent ev;
        ev.Type = t;
        ev.ProcessID = pid;
        return ev;
    }

    zv::ConnectionState status() { return svc->GetStatus(); }

    zvtest::TempDir dir;
    int outFd = -1, errFd = -1;
    std::unique_ptr<zv::OpenVPNService> svc;
};

}  // namespace fsmtest
