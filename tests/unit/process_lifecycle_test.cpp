// The child's start, end, time-out and stop, and what it inherits.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <thread>

#include "fsm_fixture.h"

namespace fsmtest {
namespace {

// Events are fed to the service by hand through handleEvent and read back with nextEvent; start
// adds a config running the given script, sends ConnectRequest and returns the spawned pid while
// status is connecting.
class LifecycleTest : public FsmTest {
protected:
    void SetUp() override {
        FsmTest::SetUp();
        makeService(false);
    }
    int64_t start(const std::string& id, const std::string& script) {
        addConfig(id, script);
        svc->handleEvent(request(fsmEventType::ConnectRequest, id));
        EXPECT_EQ(status().Status, "connecting");
        return status().ProcessID;
    }
};

// A clean exit is ProcessExited with no error; a non-zero code or a signal is Error with text such
// as exit status 3 and a fixed reason. Handling either one leaves status error with LastError
// connection failed.
TEST_F(LifecycleTest, EndOfTheChildBecomesOneEvent) {
    struct Case {
        const char* script;
        fsmEventType type;
        const char* err;
    };
    const Case cases[] = {
        {"exit 0", fsmEventType::ProcessExited, ""},
        {"exit 3", fsmEventType::Error, "exit status 3"},
        {"kill 9", fsmEventType::Error, "signal: killed"},
        {"kill 15", fsmEventType::Error, "signal: terminated"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Each row uses its own config id because every row starts a new child on the same
        // service.
        const int64_t pid = start("c" + std::to_string(n++), c.script);
        auto ev = nextEvent();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->Type, c.type);
        EXPECT_EQ(ev->ProcessID, pid);
        EXPECT_EQ(ev->Err ? ev->Err->message() : "", c.err);
        EXPECT_EQ(ev->Reason, c.type == fsmEventType::Error ? "OpenVPN process error" : "");
        EXPECT_TRUE(processGone(pid));  // reaped before the event was queued
        svc->handleEvent(*ev);
        EXPECT_EQ(status().Status, "error");
        EXPECT_EQ(status().LastError, "connection failed");
    }
}

// The 200ms timer is not stopped by Connected, so both events are queued for the same pid; once
// connected, the Timeout is only logged as ignored.
TEST_F(LifecycleTest, TimeoutIsQueuedForTheCurrentProcessEvenWhenConnected) {
    svc->setConnectTimeout(200ms);
    const int64_t pid = start("c", "out Initialization Sequence Completed\nhang");
    // Both arrive whatever their order; handling "connected" first shows the timer outlives it.
    auto a = nextEvent(), b = nextEvent();
    ASSERT_TRUE(a && b);
    // Puts Connected first whichever event was queued first.
    if (a->Type != fsmEventType::Connected) std::swap(a, b);
    EXPECT_EQ(a->Type, fsmEventType::Connected);
    EXPECT_EQ(b->Type, fsmEventType::Timeout);
    EXPECT_EQ(b->Reason, "connection timeout");
    EXPECT_EQ(b->ProcessID, pid);
    svc->handleEvent(*a);
    EXPECT_EQ(status().Status, "connected");
    svc->handleEvent(*b);
    EXPECT_EQ(status().Status, "connected");
    EXPECT_NE(err().find("handleEventInConnected: ignoring event timeout\n"), std::string::npos);
}

// Cancelling while connecting must kill the child and silence both its exit waiter and the 300ms
// timer.
TEST_F(LifecycleTest, StoppedStartQueuesNothingMore) {
    svc->setConnectTimeout(300ms);
    const int64_t pid = start("c", "hang");
    svc->handleEvent(request(fsmEventType::CancelConnecting));
    EXPECT_EQ(status().Status, "disconnected");
    EXPECT_EQ(status().LastError, "connection cancelled");
    ASSERT_TRUE(zvtest::waitFor([&] { return processGone(pid); }));
    // Bounded wait for an absence: past the time-out, neither waiter nor timer has spoken.
    auto late = nextEvent(600ms);
    // The streamed message is evaluated only on failure, when late holds an event, so the
    // dereference is reached only then.
    EXPECT_FALSE(late) << zv::toString(late->Type);
}

// The script records the child's descriptors; the expected set is 0 to 2 plus the test process's
// own descriptors lacking FD_CLOEXEC, so nothing the service opens may reach the child.
TEST_F(LifecycleTest, ChildGetsExactlyConfigAndNullInputAndNoDescriptorsOfOurs) {
    std::set<std::string> inherited = {"0", "1", "2"};
    for (const auto& fd : openFds())
        if (!(::fcntl(std::stoi(fd), F_GETFD) & FD_CLOEXEC)) inherited.insert(fd);
    const int64_t pid = start("c", "hang");
    ASSERT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(recordFile()).find("\nfds\t") != std::string::npos; }));
    std::istringstream rec(zvtest::readFile(recordFile()));
    std::string line;
    std::map<std::string, std::string> fields;
    while (std::getline(rec, line)) fields[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
    EXPECT_EQ(fields["start"], std::to_string(pid) + "\t--config\t" + configPath("c"));
    EXPECT_EQ(fields["stdin"], "/dev/null");
    std::set<std::string> childFds;
    std::istringstream fds(fields["fds"]);
    for (std::string fd; std::getline(fds, fd, ',');) childFds.insert(fd);
    EXPECT_EQ(childFds, inherited);
}

// The grandchild keeps the pipe write ends open after the child is killed, so the readers would
// see no end of file; destroying the service must still return.
TEST_F(LifecycleTest, GrandchildHoldingThePipesCannotHangTheShutdown) {
#if defined(__linux__)
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come to us, so we can reap them
    const int64_t pid = start("c", "grandchild 20000\nhang");
    ASSERT_TRUE(zvtest::waitFor([&] { return zvtest::readFile(recordFile()).find("grandchild\t") != std::string::npos; }));
    const std::string rec = zvtest::readFile(recordFile());
    // 11 is the length of grandchild plus the tab, so stoi reads the pid that follows.
    const pid_t grandchild = std::stoi(rec.substr(rec.find("grandchild\t") + 11));
    svc.reset();  // kills the child; the readers must not wait for the grandchild's pipe ends
    EXPECT_TRUE(processGone(pid));
    ::kill(grandchild, SIGKILL);
    ::waitpid(grandchild, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#else
    GTEST_SKIP() << "needs a Linux subreaper to clean up the grandchild";
#endif
}

// Five connect, refuse and disconnect rounds, then destruction while connected, must bring threads
// and open descriptors back to what they were before makeService(true).
TEST_F(LifecycleTest, ServiceLeavesNoThreadOrDescriptorBehind) {
    // Removed first so the baseline leaves out the fixture's service.
    svc.reset();
    const auto fdsBefore = openFds();
    const size_t threadsBefore = threadCount();
    makeService(true);
    addConfig("c", "out Initialization Sequence Completed\nhang");
    addConfig("d", "exit 1");
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(svc->Connect("c"));
        ASSERT_TRUE(zvtest::waitFor([&] { return status().Status == "connected"; }));
        // A second Connect while one is active returns an error instead of starting anything.
        auto refused = svc->Connect("d");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->message(), "already connected or connecting");
        ASSERT_FALSE(svc->Disconnect());
        ASSERT_TRUE(zvtest::waitFor([&] { return status().Status == "disconnected"; }));
    }
    ASSERT_FALSE(svc->Connect("c"));  // left running for the destructor
    ASSERT_TRUE(zvtest::waitFor([&] { return status().Status == "connected"; }));
    const int64_t pid = status().ProcessID;
    svc.reset();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(threadCount(), threadsBefore);
    EXPECT_EQ(openFds(), fdsBefore);
}

// With the loop running, a timed-out attempt ends in error; a later successful attempt keeps that
// LastError next to the new ConfigID, ConnectedAt and a live pid.
TEST_F(LifecycleTest, LoopRunsAttemptsAndKeepsTheLastError) {
    svc.reset();
    makeService(true);
    svc->setConnectTimeout(200ms);
    addConfig("slow", "hang");
    addConfig("up", "out Initialization Sequence Completed\nhang");
    ASSERT_FALSE(svc->Connect("slow"));
    ASSERT_TRUE(zvtest::waitFor([&] { return status().Status == "error"; }));
    EXPECT_EQ(status().LastError, "connection timeout");
    // Raised so the second attempt connects long before any timeout.
    svc->setConnectTimeout(30s);
    ASSERT_FALSE(svc->Connect("up"));
    ASSERT_TRUE(zvtest::waitFor([&] { return status().Status == "connected"; }));
    auto st = status();
    EXPECT_EQ(st.LastError, "connection timeout");
    EXPECT_EQ(st.ConfigID, "up");
    EXPECT_TRUE(st.ConnectedAt.has_value());
    EXPECT_FALSE(processGone(st.ProcessID));
    EXPECT_NE(err().find(" FSM loop started\n"), std::string::npos);
}

}  // namespace
}  // namespace fsmtest
