// The output readers: line splitting, levels, flags, interface capture and the log queue.
#include "core/process.h"
#include "fsm_fixture.h"

namespace fsmtest {
namespace {

// Both are checks of one line, case sensitive. SIGTERM, a SIGUSR1 line that also says process
// restarting, Closing DCO and a pushed connection reset mean going down; SIGUSR1 or restarting
// alone does not. ERROR or FATAL anywhere gives error even after WARNING, WARNING alone gives
// warning, anything else info.
TEST(LineRules, FlagsAndLevels) {
    struct Case {
        const char* line;
        bool up, down;
        const char* level;
    };
    const Case cases[] = {
        {"Initialization Sequence Completed with more words", true, false, "info"},
        {"SIGTERM and Initialization Sequence Completed", true, true, "info"},
        {"SIGTERM[hard,] received, process exiting", false, true, "info"},
        {"SIGUSR1[soft,ping-restart] received, process restarting", false, true, "info"},
        {"SIGUSR1 received", false, false, "info"},
        {"process restarting", false, false, "info"},
        {"Closing DCO interface", false, true, "info"},
        {"Connection reset command was pushed by server", false, true, "info"},
        {"initialization sequence completed", false, false, "info"},
        {"an error in lower case", false, false, "info"},
        {"WARNING: and ERROR", false, false, "error"},
        {"FATAL: x", false, false, "error"},
        {"WARNING: x", false, false, "warning"},
        {"", false, false, "info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto f = zv::lineSignals(c.line);
        EXPECT_EQ(f.initComplete, c.up);
        EXPECT_EQ(f.goingDown(), c.down);
        EXPECT_STREQ(zv::lineLevel(c.line), c.level);
    }
}

// The name is the first word after the first Opened utun device, across any spaces or tabs;
// nothing after the phrase, even a trailing space, gives empty.
TEST(LineRules, InterfaceCapture) {
    const std::pair<const char*, const char*> cases[] = {
        {"2024-01-01 Opened utun device utun7", "utun7"},
        {"Opened utun device \t utun3   device utun9", "utun3"},
        {"Opened utun device", ""},
        {"Opened utun device ", ""},
        {"device", ""},
    };
    for (auto [line, want] : cases) EXPECT_EQ(zv::capturedInterface(line), want) << line;
}

class ReaderTest : public FsmTest {
protected:
    void SetUp() override {
        FsmTest::SetUp();
        makeService(false);
    }
    // Same as the lifecycle helper but always with config id c.
    int64_t start(const std::string& script) {
        addConfig("c", script);
        svc->handleEvent(request(fsmEventType::ConnectRequest, "c"));
        EXPECT_EQ(status().Status, "connecting");
        return status().ProcessID;
    }
    // Drains the log queue without blocking by checking size before each receive.
    std::vector<zv::Message> logs() {
        std::vector<zv::Message> v;
        while (svc->logQueue().size() > 0) v.push_back(svc->logQueue().receive());
        return v;
    }
};

// Each Initialization Sequence Completed line gives Connected and each going-down line
// ProcessExited; a line with both gives only Connected. Every line, event or not, becomes one log
// record and one printed line.
TEST_F(ReaderTest, LinesBecomeEventsLogRecordsAndPrintedLines) {
    const int64_t pid = start(
        "out Initialization Sequence Completed with more words\n"
        "out SIGTERM and Initialization Sequence Completed\n"
        "out SIGTERM[hard,] received, process exiting\n"
        "out SIGUSR1[soft,ping-restart] received, process restarting\n"
        "out SIGUSR1 alone\n"
        "out Closing DCO interface\n"
        "out Connection reset command was pushed by server\n"
        "out an error in lower case\n"
        "out WARNING: then ERROR\n"
        "out WARNING: only\n"
        "outraw crlf line\\r\\n\n"
        "outraw \\n\n"
        "out Opened utun device utun7\n"
        "out Opened utun device\n"
        "out Initialization Sequence Completed END\n"
        "hang\n");
    // In output order; SIGUSR1 alone, the error and warning lines, the CR LF lines and the Opened
    // lines raise none.
    const std::vector<fsmEventType> want = {fsmEventType::Connected, fsmEventType::Connected,
                                            fsmEventType::ProcessExited, fsmEventType::ProcessExited,
                                            fsmEventType::ProcessExited, fsmEventType::ProcessExited,
                                            fsmEventType::Connected};
    for (auto t : want) {
        auto ev = nextEvent();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->Type, t);
        EXPECT_EQ(ev->ProcessID, pid);
        EXPECT_FALSE(ev->Err);
    }
    const std::vector<std::pair<std::string, std::string>> wantLogs = {
        {"info", "Initialization Sequence Completed with more words"},
        {"info", "SIGTERM and Initialization Sequence Completed"},
        {"info", "SIGTERM[hard,] received, process exiting"},
        {"info", "SIGUSR1[soft,ping-restart] received, process restarting"},
        {"info", "SIGUSR1 alone"},
        {"info", "Closing DCO interface"},
        {"info", "Connection reset command was pushed by server"},
        {"info", "an error in lower case"},
        {"error", "WARNING: then ERROR"},
        {"warning", "WARNING: only"},
        {"info", "crlf line"},
        {"info", ""},
        {"info", "Opened utun device utun7"},
        {"info", "Opened utun device"},
        {"info", "Initialization Sequence Completed END"},
    };
    // One record per output line, carrying its level, its text without CR or LF, and a timestamp.
    auto got = logs();
    ASSERT_EQ(got.size(), wantLogs.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Level, wantLogs[i].first) << i;
        EXPECT_EQ(got[i].Message_, wantLogs[i].second) << i;
        EXPECT_TRUE(got[i].Time.has_value());
    }
    EXPECT_NE(out().find("[stdout] SIGUSR1 alone\n[stdout] Closing DCO interface\n"), std::string::npos);
    // An empty line still prints its stream prefix.
    EXPECT_NE(out().find("[stdout] crlf line\n[stdout] \n[stdout] Opened"), std::string::npos);
    const std::string e = err();
    // The per-line debug record shows the flags: the SIGTERM exiting line sets two, the soft
    // restart line sets only SIGUSR1Restart.
    EXPECT_NE(e.find(" monitorOutput: checking line for signals: SIGTERM=true, processExiting=true, closingDCO=false, "
                     "initComplete=false, connectionReset=false, SIGUSR1Restart=false\n"),
              std::string::npos);
    EXPECT_NE(e.find(" monitorOutput: checking line for signals: SIGTERM=false, processExiting=false, closingDCO=false, "
                     "initComplete=false, connectionReset=false, SIGUSR1Restart=true\n"),
              std::string::npos);
    EXPECT_NE(e.find(" monitorOutput: detected exit signal in line: Closing DCO interface\n"), std::string::npos);
    EXPECT_NE(e.find(" monitorOutput: sent eventProcessExited to FSM\n"), std::string::npos);
    // No exit signal is reported for the line that also completes initialization.
    EXPECT_EQ(e.find("detected exit signal in line: SIGTERM and Initialization"), std::string::npos);
    // Captured once: the line without a name leaves it alone.
    EXPECT_NE(e.find(" KillSwitch: captured VPN interface from OpenVPN: utun7\n"), std::string::npos);
    // First and last match at the same place means the capture is logged once.
    EXPECT_EQ(e.find("captured VPN interface"), e.rfind("captured VPN interface"));
}

// stdout and stderr each have a reader, so the same line on both raises two events and prints with
// each stream's prefix.
TEST_F(ReaderTest, BothStreamsRaiseTheirOwnEvents) {
    const int64_t pid = start("out Closing DCO interface\nerr Closing DCO interface\nhang\n");
    for (int i = 0; i < 2; ++i) {
        auto ev = nextEvent();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->Type, fsmEventType::ProcessExited);
        EXPECT_EQ(ev->ProcessID, pid);
    }
    EXPECT_NE(out().find("[stdout] Closing DCO interface\n"), std::string::npos);
    EXPECT_NE(out().find("[stderr] Closing DCO interface\n"), std::string::npos);
}

// The unterminated last line, here ending in a lone CR, is delivered once the stream ends, with
// the CR removed, giving two records.
TEST_F(ReaderTest, LastLineWithoutLineFeedIsDeliveredAtTheEnd) {
    start("outraw first\\r\\nlast\\r\nexit 0\n");
    auto ev = nextEvent();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, fsmEventType::ProcessExited);
    ASSERT_TRUE(waitOut("[stdout] last\n"));
    EXPECT_NE(out().find("[stdout] first\n"), std::string::npos);
    auto got = logs();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Message_, "last");
}

// The buffer is 1048576 bytes including the LF: 1048575 x's plus LF arrives whole, one more byte
// overflows and the stdout reader reports a scan error, while stderr lines still arrive.
TEST_F(ReaderTest, LineBufferHoldsOneMebibyteIncludingTheLineEnd) {
    start("outlong 1048575\nerr still read\nout after\noutlong 1048576\nhang\n");
    ASSERT_TRUE(waitErr("monitorOutput(stdout) scan error: line too long (over 1048576 bytes)\n"));
    ASSERT_TRUE(waitOut("[stderr] still read\n"));
    auto got = logs();
    int fullLines = 0, after = 0;
    for (auto& m : got) {
        // Counts matches instead of checking positions, since stdout and stderr records can
        // interleave.
        fullLines += m.Message_ == std::string(1048575, 'x');
        after += m.Message_ == "after";
        EXPECT_LT(m.Message_.size(), 1048576u);  // the over-long line never arrives
    }
    EXPECT_EQ(fullLines, 1);
    EXPECT_EQ(after, 1);
}

// The queue holds 100 records here; the SIGTERM line past them is dropped from the queue with a
// log, yet still raises ProcessExited and still prints.
TEST_F(ReaderTest, FullLogQueueDropsTheRecordButNotTheEvent) {
    const int64_t pid = start("outrepeat 100 filler\nout SIGTERM overflow\nhang\n");
    auto ev = nextEvent();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Type, fsmEventType::ProcessExited);
    EXPECT_EQ(ev->ProcessID, pid);
    EXPECT_NE(err().find(" logChan full, dropping log: SIGTERM overflow\n"), std::string::npos);
    EXPECT_NE(out().find("[stdout] SIGTERM overflow\n"), std::string::npos);
    auto got = logs();
    EXPECT_EQ(got.size(), 100u);
    for (auto& m : got) EXPECT_EQ(m.Message_, "filler");
}

}  // namespace
}  // namespace fsmtest
