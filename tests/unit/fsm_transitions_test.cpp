// Every cell of the transition table, driven one step at a time with handleEvent.
#include "fsm_fixture.h"

namespace fsmtest {
namespace {

using zv::ConnectionStatus;

// kTable's cells follow this order. Adding an event means adding a column to every row of kTable.
constexpr fsmEventType kAllEvents[] = {
    fsmEventType::ConnectRequest, fsmEventType::SwitchRequest, fsmEventType::UserDisconnect,
    fsmEventType::CancelConnecting, fsmEventType::Connected, fsmEventType::Error,
    fsmEventType::ProcessExited, fsmEventType::Timeout};

// A Cell is the expected result of one event applied in one starting status. The error row keeps
// "config not found" because reach enters that status by connecting to a missing configuration,
// and the steps shown do not clear LastError.
struct Cell {
    const char* to;         // status after the step
    const char* lastError;  // LastError after the step
    // None: no process remains and the one from reach is reaped. Same: the pid from reach is still
    // current and alive. New: a different live pid replaced it, and the old one is reaped.
    enum Proc { None, Same, New } proc;  // the process after the step
    bool ignoredLine = false;            // "handleEventInConnected: ignoring event ..." logged
};

// Expected outcome per starting status, in the order of kAllEvents.
const std::map<std::string, std::vector<Cell>> kTable = {
    {"disconnected",
     {{"connecting", "", Cell::New}, {"disconnected", "", Cell::None}, {"disconnected", "", Cell::None},
      {"disconnected", "", Cell::None}, {"disconnected", "", Cell::None}, {"disconnected", "", Cell::None},
      {"disconnected", "", Cell::None}, {"disconnected", "", Cell::None}}},
    {"connecting",
     {{"connecting", "", Cell::Same}, {"connecting", "", Cell::Same},
      {"disconnected", "connection cancelled", Cell::None}, {"disconnected", "connection cancelled", Cell::None},
      {"connected", "", Cell::Same}, {"error", "connection failed", Cell::None},
      {"error", "connection failed", Cell::None}, {"error", "connection timeout", Cell::None}}},
    {"connected",
     {{"connected", "", Cell::Same, true}, {"connecting", "", Cell::New}, {"disconnected", "", Cell::None},
      {"connected", "", Cell::Same, true}, {"connected", "", Cell::Same, true},
      {"disconnected", "tunnel dropped", Cell::None}, {"disconnected", "tunnel dropped", Cell::None},
      {"connected", "", Cell::Same, true}}},
    {"disconnecting",
     {{"disconnecting", "", Cell::Same}, {"disconnecting", "", Cell::Same}, {"disconnecting", "", Cell::Same},
      {"disconnecting", "", Cell::Same}, {"disconnecting", "", Cell::Same}, {"disconnecting", "", Cell::Same},
      {"disconnected", "", Cell::None}, {"disconnecting", "", Cell::Same}}},
    {"error",
     {{"connecting", "config not found", Cell::New}, {"error", "config not found", Cell::None},
      {"disconnected", "config not found", Cell::None}, {"disconnected", "config not found", Cell::None},
      {"error", "config not found", Cell::None}, {"error", "config not found", Cell::None},
      {"error", "config not found", Cell::None}, {"error", "config not found", Cell::None}}},
};

// Without the service's tasks, only explicit handleEvent calls move the machine. Both
// configurations simply hang, so their processes live until the service stops them.
class TransitionTest : public FsmTest {
protected:
    void SetUp() override {
        FsmTest::SetUp();
        makeService(false);
        addConfig("first", "hang");
        addConfig("second", "hang");
    }

    // Brings the machine into status from; returns the pid of the running process (0 if none).
    int64_t reach(const std::string& from) {
        // Connecting to an id with no stored configuration is how the error status, with "config
        // not found", is reached.
        if (from == "error") {
            svc->handleEvent(request(fsmEventType::ConnectRequest, "missing"));
        } else if (from != "disconnected") {
            svc->handleEvent(request(fsmEventType::ConnectRequest, "first"));
            // The Connected event carries the running process's pid, so it is not dropped as
            // stale.
            if (from != "connecting") svc->handleEvent(processEvent(fsmEventType::Connected, status().ProcessID));
            // No single event leads into disconnecting here, so the status is set directly. This
            // leaves the process from "first" and its ConnectedAt in place.
            if (from == "disconnecting") svc->setStatusForTest("disconnecting");
        }
        EXPECT_EQ(status().Status, from);
        return status().ProcessID;
    }
};

// The table shows that disconnecting leaves only on ProcessExited. In connected, four events are
// logged as ignored, while Error and ProcessExited end the tunnel with "tunnel dropped".
TEST_F(TransitionTest, EveryCell) {
    for (const auto& [from, cells] : kTable) {
        for (size_t i = 0; i < std::size(kAllEvents); ++i) {
            SCOPED_TRACE(from + " + " + zv::toString(kAllEvents[i]));
            // Dropping the old service stops its process. Truncating both capture files means
            // out() and err() show only this cell's lines, and because the files were opened for
            // appending, new writes start at the truncated end.
            svc.reset();
            ASSERT_EQ(::ftruncate(outFd, 0), 0);
            ASSERT_EQ(::ftruncate(errFd, 0), 0);
            makeService(false);  // the configurations stay on disk; the new service loads them
            const int64_t pid = reach(from);
            const Cell& want = cells[i];
            // The ignored-event line is searched only after this offset, so anything logged while
            // reaching the start status cannot satisfy it.
            const size_t errBefore = err().size();

            // Process-scoped events carry the pid from reach, which is 0 when nothing runs.
            // Requests name "second", so a connect or switch targets a different configuration
            // from the running "first".
            fsmEvent ev = zv::isProcessScopedEvent(kAllEvents[i]) ? processEvent(kAllEvents[i], pid)
                                                                  : request(kAllEvents[i], "second");
            svc->handleEvent(ev);

            auto st = status();
            EXPECT_EQ(st.Status, want.to);
            EXPECT_EQ(st.LastError, want.lastError);
            const std::string ev_ = zv::toString(kAllEvents[i]);
            EXPECT_NE(out().find("FSM handleEvent: received event=" + ev_ + " in state=" + from + "\n"), std::string::npos);
            const std::string o = out();
            // Even a cell that keeps its status logs "state changed from X to X", and that line is
            // followed by the broadcast-complete line.
            const size_t after = o.find("FSM handleEvent: after handling, state changed from " + from + " to " +
                                        want.to + ", broadcasting...\n");
            EXPECT_NE(after, std::string::npos);
            EXPECT_NE(o.find("FSM handleEvent: broadcast complete\n", after), std::string::npos);
            // Comparing the found flag to ignoredLine checks both ways: the line must appear in
            // exactly the cells that expect it.
            EXPECT_EQ(err().find("handleEventInConnected: ignoring event " + ev_ + "\n", errBefore) != std::string::npos,
                      want.ignoredLine);
            switch (want.proc) {
                case Cell::None:
                    EXPECT_EQ(st.ProcessID, 0);
                    // pid is 0 when the step started from disconnected or error, and then there is
                    // no earlier process to wait for.
                    if (pid) {
                        EXPECT_TRUE(zvtest::waitFor([&] { return processGone(pid); }));
                    }
                    break;
                case Cell::Same:
                    EXPECT_EQ(st.ProcessID, pid);
                    EXPECT_FALSE(processGone(pid));
                    break;
                case Cell::New:
                    EXPECT_GT(st.ProcessID, 0);
                    EXPECT_NE(st.ProcessID, pid);
                    EXPECT_FALSE(processGone(st.ProcessID));
                    if (pid) {
                        EXPECT_TRUE(zvtest::waitFor([&] { return processGone(pid); }));
                    }
                    break;
            }
            // ConnectedAt exists only while connected, or in disconnecting when a process was
            // running. That is every disconnecting cell here, because reach gets there through
            // connected.
            EXPECT_EQ(st.ConnectedAt.has_value(), want.to == std::string("connected") ||
                                                      (want.to == std::string("disconnecting") && pid != 0));
        }
    }
}

TEST_F(TransitionTest, StartAndSwitchRecordTheAttemptAndExactlyTwoArguments) {
    reach("connected");
    svc->handleEvent(request(fsmEventType::SwitchRequest, "second"));
    auto st = status();
    EXPECT_EQ(st.Status, "connecting");
    EXPECT_EQ(st.ConfigID, "second");
    EXPECT_EQ(st.ConfigName, "Name second");
    EXPECT_NE(err().find("handleEventInConnected: switching server to config=second (Name second)\n"), std::string::npos);
    EXPECT_NE(err().find("Started OpenVPN process (PID: " + std::to_string(st.ProcessID) + ") with config: Name second\n"),
              std::string::npos);
    ASSERT_TRUE(zvtest::waitFor([&] {
        return zvtest::readFile(recordFile()).find("start\t" + std::to_string(st.ProcessID)) != std::string::npos;
    }));
    EXPECT_NE(zvtest::readFile(recordFile())
                  .find("start\t" + std::to_string(st.ProcessID) + "\t--config\t" + configPath("second") + "\n"),
              std::string::npos);
}

// Process events that name the replaced pid are logged on stderr and dropped before any handling.
// The running process and the status stay untouched.
TEST_F(TransitionTest, StaleEventOfAReplacedProcessIsDroppedWithoutBroadcast) {
    const int64_t old = reach("connected");
    svc->handleEvent(request(fsmEventType::SwitchRequest, "second"));
    const int64_t current = status().ProcessID;
    const size_t outBefore = out().size();

    for (auto t : {fsmEventType::ProcessExited, fsmEventType::Error, fsmEventType::Connected, fsmEventType::Timeout}) {
        svc->handleEvent(processEvent(t, old));
        EXPECT_NE(err().find(std::string("FSM handleEvent: ignoring stale process event=") + zv::toString(t) +
                             " for pid=" + std::to_string(old) + " (current pid=" + std::to_string(current) +
                             " state=connecting)\n"),
                  std::string::npos);
    }
    EXPECT_EQ(out().size(), outBefore);  // nothing handled, nothing broadcast
    EXPECT_EQ(status().Status, "connecting");
    EXPECT_EQ(status().ProcessID, current);
}

TEST_F(TransitionTest, EventWithProcessIdZeroIsNeverStale) {
    reach("connected");
    // A pid of 0 skips the stale check, so this is handled as the exit of the current process.
    svc->handleEvent(processEvent(fsmEventType::ProcessExited, 0));
    EXPECT_EQ(status().Status, "disconnected");
    EXPECT_EQ(status().LastError, "tunnel dropped");
}

TEST_F(TransitionTest, DropPrintsItsLinesAndSecondStopOnlyClearsFields) {
    const int64_t pid = reach("connected");
    svc->handleEvent(processEvent(fsmEventType::Error, pid));
    // These four lines must appear on stdout together and in this order: the received line, the
    // error notice, the kill-switch state, and the new status.
    EXPECT_NE(out().find("FSM handleEvent: received event=error in state=connected\n"
                         "handleEventInConnected: received error event (unexpected disconnect)\n"
                         "handleEventInConnected: killSwitchState=false\n"
                         "handleEventInConnected: status set to disconnected (tunnel dropped)\n"),
              std::string::npos);
    svc->handleEvent(request(fsmEventType::UserDisconnect));  // nothing runs: harmless
    EXPECT_EQ(status().Status, "disconnected");
    EXPECT_TRUE(zvtest::waitFor([&] { return processGone(pid); }));
}

TEST_F(TransitionTest, SwitchToADeletedTargetStopsTheOldProcess) {
    const int64_t pid = reach("connected");
    // The switch target is looked up only after the running process is stopped. A missing target
    // therefore ends in error with its own message and no process.
    svc->handleEvent(request(fsmEventType::SwitchRequest, "gone"));
    EXPECT_EQ(status().Status, "error");
    EXPECT_EQ(status().LastError, "switch target config not found");
    EXPECT_EQ(status().ProcessID, 0);
    EXPECT_TRUE(zvtest::waitFor([&] { return processGone(pid); }));
}

TEST_F(TransitionTest, UserDisconnectLogsAndKeepsLastError) {
    reach("error");
    // After leaving error, LastError survives a successful connect and the user disconnect that
    // follows, while ConfigID keeps the last configuration used.
    svc->handleEvent(request(fsmEventType::ConnectRequest, "first"));
    svc->handleEvent(processEvent(fsmEventType::Connected, status().ProcessID));
    svc->handleEvent(request(fsmEventType::UserDisconnect));
    EXPECT_EQ(status().Status, "disconnected");
    EXPECT_EQ(status().LastError, "config not found");
    EXPECT_EQ(status().ConfigID, "first");
    EXPECT_NE(err().find("handleEventInConnected: user disconnect requested\n"), std::string::npos);
    EXPECT_NE(err().find("handleEventInConnected: status set to disconnected after user disconnect\n"), std::string::npos);
    EXPECT_NE(out().find("state changed from connected to disconnected"), std::string::npos);
    EXPECT_EQ(out().find("to disconnecting"), std::string::npos);  // never visible
}

TEST(FsmStartFailure, MissingProgramGivesErrorWithTheStartMessage) {
    zvtest::TempDir dir;
    zv::ServiceOptions opts;
    opts.pfPaths = zv::PFPaths{dir / "pf.anchors", dir / "pf.conf", dir.path()};
    opts.startTasks = false;
    zv::OpenVPNService svc(dir / "configs/state.json", dir / "configs", dir / "no-such-openvpn", dir / "log", opts);
    ASSERT_FALSE(svc.AddConfig("c", "C", "hang"));
    // Only ConfigID is set, and the start failure below shows that a default fsmEvent type is
    // handled as a connect request.
    svc.handleEvent([] {
        fsmEvent ev;
        ev.ConfigID = "c";
        return ev;
    }());
    auto st = svc.GetStatus();
    EXPECT_EQ(st.Status, "error");
    // The start failure text uses the lowercase form "fork/exec <path>: no such file or
    // directory", and no process id is left behind.
    EXPECT_EQ(st.LastError, "failed to start OpenVPN: fork/exec " + (dir / "no-such-openvpn") +
                                ": no such file or directory");
    EXPECT_EQ(st.ProcessID, 0);
}

}  // namespace
}  // namespace fsmtest
