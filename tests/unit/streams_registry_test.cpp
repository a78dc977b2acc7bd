// The stream messages, the two registries, the broadcasts and the log-stream task, with fake
// connections that record what they were sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "core/service.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using zv::Error;
using zv::Status;

// Records each text sent under mu_; built with an error, every send returns it and stores nothing,
// though attempts counts both kinds. onSend runs before the lock is taken, so a hook that calls
// back into the service does not hold mu_ while it waits.
class FakeClient : public zv::StreamClient {
  public:
    explicit FakeClient(Status fail = std::nullopt) : fail_(std::move(fail)) {}

    Status send(const std::string& text) override {
        if (onSend) onSend();
        std::lock_guard l(mu_);
        ++attempts_;
        if (fail_) return fail_;
        sent_.push_back(text);
        return std::nullopt;
    }
    void close() override {
        std::lock_guard l(mu_);
        ++closes_;
    }
    std::vector<std::string> sent() {
        std::lock_guard l(mu_);
        return sent_;
    }
    int attempts() {
        std::lock_guard l(mu_);
        return attempts_;
    }
    int closes() {
        std::lock_guard l(mu_);
        return closes_;
    }
    std::function<void()> onSend;

  private:
    std::mutex mu_;
    Status fail_;
    std::vector<std::string> sent_;
    int attempts_ = 0;
    int closes_ = 0;
};

// Captures standard output and standard error of zv::printf / zv::logf for one test.
class CapturedOutput {
  public:
    CapturedOutput() {
        out_ = ::open((dir_ / "out").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
        err_ = ::open((dir_ / "err").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
        zv::redirectOutputForTest(out_, err_);
    }
    ~CapturedOutput() {
        zv::redirectOutputForTest(-1, -1);
        ::close(out_);
        ::close(err_);
    }
    std::string out() const { return zvtest::readFile(dir_ / "out"); }
    std::string err() const { return zvtest::readFile(dir_ / "err"); }
    // Only standard output is cleared; the lseek back to 0 is needed because the descriptor is not
    // in append mode, and later writes would otherwise land past a gap of zero bytes.
    void clear() {
        ::ftruncate(out_, 0);
        ::lseek(out_, 0, SEEK_SET);
    }

  private:
    zvtest::TempDir dir_;
    int out_, err_;
};

// Only newline-terminated lines are returned; any trailing text without a newline is dropped.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
        v.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return v;
}

class StreamsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        zv::ServiceOptions opts;
        // startTasks off leaves the log task stopped, so tests start StartWebSocketLogger
        // themselves when they need it.
        opts.pfPaths = {tmp / "anchors", tmp / "pf.conf", tmp.path()};
        opts.startTasks = false;
        svc = zv::NewOpenVPNService(tmp / "state.json", tmp / "configs", tmp / "openvpn",
                                    tmp / "logs", opts);
    }
    zvtest::TempDir tmp;
    std::unique_ptr<zv::OpenVPNService> svc;
};

TEST(StreamMessages, ExactBytes) {
    // 1700000000 seconds plus 0.12 seconds; expected texts format this same value, so they do not
    // depend on the fractional format.
    auto at = zv::Clock::time_point(std::chrono::seconds(1700000000)) +
              std::chrono::nanoseconds(120000000);
    zv::ConnectionState full{zv::StatusConnected, "id1", "Home <1> & co", 42, at, "boom", {}};
    const std::string t = zv::formatRFC3339(at);
    struct Case {
        const char* name;
        std::string got, want;
    } cases[] = {
        {"first status at start", zv::statusMessageText(zv::ConnectionState{}),
         "{\"data\":{\"status\":\"disconnected\"},\"type\":\"status\"}\n"},
        {"state update", zv::stateUpdateText(full, at),
         "{\"type\":\"state_update\",\"state\":{\"status\":\"connected\",\"config_id\":\"id1\","
         "\"config_name\":\"Home \\u003c1\\u003e \\u0026 "
         "co\",\"process_id\":42,\"connected_at\":\"" +
             t + "\",\"last_error\":\"boom\"},\"updated\":\"" + t + "\"}\n"},
        {"state update never saved", zv::stateUpdateText(zv::ConnectionState{}, std::nullopt),
         "{\"type\":\"state_update\",\"state\":{\"status\":\"disconnected\"},\"updated\":\"0001-01-"
         "01T00:00:00Z\"}\n"},
        {"kill-switch notice", zv::killSwitchActivatedText(),
         "{\"type\":\"killswitch_activated\"}\n"},
        {"log line", zv::logMessageText(zv::Message{"warning", "a <b> & \xe2\x80\xa8", at}),
         "{\"level\":\"warning\",\"message\":\"a \\u003cb\\u003e \\u0026 "
         "\\u2028\",\"timestamp\":\"" +
             t + "\",\"data\":null}\n"},
    };
    // Key order differs by message: the status message puts data before type, and a state update
    // with no saved time shows updated as 0001-01-01T00:00:00Z. The case name in the output
    // identifies which one failed.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(StreamMessages, Greeting) {
    auto before = zv::Clock::now();
    zv::Message g = zv::greetingMessage();
    EXPECT_EQ(g.Level, "info");
    EXPECT_EQ(g.Message_, "handshake happened successfully");
    ASSERT_TRUE(g.Time.has_value());
    EXPECT_GE(*g.Time, before);
    EXPECT_EQ(zv::logMessageText(g),
              "{\"level\":\"info\",\"message\":\"handshake happened successfully\","
              "\"timestamp\":\"" +
                  zv::formatRFC3339(g.Time) + "\",\"data\":null}\n");
}

// addClient returns 1, 2, 3 in registration order. The broadcast prints a header and then one line
// per client, which are sorted because the sends may finish in any order; the failed client must
// be closed and dropped.
TEST_F(StreamsTest, StateBroadcastReachesAllAndRemovesFailedClient) {
    auto a = std::make_shared<FakeClient>();
    auto b = std::make_shared<FakeClient>();
    auto broken = std::make_shared<FakeClient>(Error("write: broken pipe"));
    EXPECT_EQ(svc->addClient(a), 1u);
    EXPECT_EQ(svc->addClient(broken), 2u);
    EXPECT_EQ(svc->addClient(b), 3u);
    svc->setStatusForTest(zv::StatusConnecting);

    CapturedOutput cap;
    svc->broadcastStateUnsafe();
    auto out = lines(cap.out());
    ASSERT_EQ(out.size(), 4u) << cap.out();
    EXPECT_EQ(out[0],
              "broadcastStateUnsafe: broadcasting status=connecting, lastError=\"\" to 3 clients");
    std::vector<std::string> rest(out.begin() + 1, out.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "broadcastStateUnsafe: WebSocket write error to client: write: broken pipe",
                        "broadcastStateUnsafe: successfully sent to client",
                        "broadcastStateUnsafe: successfully sent to client"}));

    const std::string want =
        "{\"type\":\"state_update\",\"state\":{\"status\":\"connecting\"},\"updated\":\"0001-01-"
        "01T00:00:00Z\"}\n";
    EXPECT_EQ(a->sent(), std::vector<std::string>{want});
    EXPECT_EQ(b->sent(), std::vector<std::string>{want});
    EXPECT_EQ(broken->closes(), 1);

    // The broken one is gone: the next broadcast skips it.
    cap.clear();
    svc->broadcastStateUnsafe();
    EXPECT_EQ(lines(cap.out())[0],
              "broadcastStateUnsafe: broadcasting status=connecting, lastError=\"\" to 2 clients");
    // attempts staying at 1 shows the second broadcast never tried the dropped client.
    EXPECT_EQ(broken->attempts(), 1);
    EXPECT_EQ(a->sent().size(), 2u);
}

TEST_F(StreamsTest, StateBroadcastWithoutClients) {
    CapturedOutput cap;
    svc->broadcastStateUnsafe();
    EXPECT_EQ(
        cap.out(),
        "broadcastStateUnsafe: broadcasting status=disconnected, lastError=\"\" to 0 clients\n");
}

TEST_F(StreamsTest, KillSwitchNotice) {
    auto ok = std::make_shared<FakeClient>();
    auto broken = std::make_shared<FakeClient>(Error("i/o timeout"));
    svc->addClient(ok);
    svc->addClient(broken);
    CapturedOutput cap;
    svc->broadcastKillSwitchActivated();
    auto out = lines(cap.out());
    // Five lines: entry, the client count, one result per client in any order, and the final
    // count, which includes the client whose write failed.
    ASSERT_EQ(out.size(), 5u) << cap.out();
    EXPECT_EQ(out[0], "broadcastKillSwitchActivated: entering function");
    EXPECT_EQ(out[1], "broadcastKillSwitchActivated: found 2 clients to notify");
    std::vector<std::string> mid{out[2], out[3]};
    std::sort(mid.begin(), mid.end());
    EXPECT_EQ(mid, (std::vector<std::string>{
                       "broadcastKillSwitchActivated: WebSocket write error: i/o timeout",
                       "broadcastKillSwitchActivated: successfully sent to client"}));
    EXPECT_EQ(out[4], "broadcastKillSwitchActivated: done, notified 2 clients");
    EXPECT_EQ(ok->sent(), std::vector<std::string>{"{\"type\":\"killswitch_activated\"}\n"});
    EXPECT_EQ(broken->closes(), 1);
    // After the failed client is dropped, removing ok must leave a count of 0.
    EXPECT_EQ(svc->removeClientCount(ok), 0u);  // only ok was left
}

// Each removal closes the client even when it is no longer registered, in both registries, so four
// removals give four closes.
TEST_F(StreamsTest, RemovalClosesEvenWhenAlreadyGone) {
    auto c = std::make_shared<FakeClient>();
    EXPECT_EQ(svc->addClient(c), 1u);
    svc->removeClient(c);
    EXPECT_EQ(c->closes(), 1);
    svc->removeClient(c);
    EXPECT_EQ(c->closes(), 2);
    EXPECT_EQ(svc->removeClientCount(c), 0u);

    svc->addLogClient(c);
    svc->removeLogClient(c);
    svc->removeLogClient(c);
    EXPECT_EQ(c->closes(), 4);
}

// A send that registers another client from a different thread would block on the registry
// lock if the broadcast still held it.
TEST_F(StreamsTest, RegistryLocksAreFreeWhileSending) {
    auto other = std::make_shared<FakeClient>();
    std::atomic<int> registeredWhileSending{0};
    // Runs a registration on another thread and counts it only if it finishes within five seconds;
    // a registry lock still held by the sender would make it time out. f.wait() still joins it.
    auto probe = [&](bool log) {
        auto f = std::async(std::launch::async, [&] {
            if (log)
                svc->addLogClient(other);
            else
                svc->addClient(other);
        });
        if (f.wait_for(5s) == std::future_status::ready) ++registeredWhileSending;
        f.wait();  // let it finish either way
    };
    auto c = std::make_shared<FakeClient>();
    c->onSend = [&] { probe(false); };
    svc->addClient(c);
    svc->broadcastStateUnsafe();
    svc->broadcastKillSwitchActivated();
    // Two sends so far: one from the state broadcast and one from the kill-switch notice.
    EXPECT_EQ(registeredWhileSending.load(), 2);

    auto l = std::make_shared<FakeClient>();
    l->onSend = [&] { probe(true); };
    svc->addLogClient(l);
    std::jthread logger([&](std::stop_token st) { svc->StartWebSocketLogger(st); });
    // The log task takes this message from the queue and sends it to l, which makes the third
    // probe.
    svc->logQueue().try_send(zv::Message{"info", "x", zv::now()});
    EXPECT_TRUE(zvtest::waitFor([&] { return l->sent().size() == 1; }));
    EXPECT_EQ(registeredWhileSending.load(), 3);
}

// Every client's write is started before the broadcast waits on any of them.
TEST_F(StreamsTest, BroadcastStartsEveryWriteBeforeWaiting) {
    // startSend returns a waiter instead of sending at once. A Gated client's waiter waits on a
    // gate that only the opener's startSend opens, so if the broadcast waited on first before
    // starting the opener's write it would time out with "waited on alone", and that error would
    // appear in the printed output.
    struct Gated : FakeClient {
        std::shared_future<void> gate;
        std::function<Status()> startSend(const std::string&) override {
            auto g = gate;
            return [g]() -> Status {
                if (g.wait_for(5s) != std::future_status::ready) return Error("waited on alone");
                return std::nullopt;
            };
        }
    };
    std::promise<void> started;
    auto first = std::make_shared<Gated>();
    auto second = std::make_shared<Gated>();
    first->gate = second->gate = started.get_future().share();
    struct Opener : FakeClient {
        std::promise<void>* p;
        std::function<Status()> startSend(const std::string&) override {
            p->set_value();
            return [] { return Status(); };
        }
    };
    auto opener = std::make_shared<Opener>();
    opener->p = &started;
    svc->addClient(first);
    svc->addClient(second);
    svc->addClient(opener);
    CapturedOutput cap;
    svc->broadcastStateUnsafe();
    EXPECT_EQ(cap.out().find("error"), std::string::npos) << cap.out();
}

TEST_F(StreamsTest, LogTaskDeliversAndDropsFailedClients) {
    auto a = std::make_shared<FakeClient>();
    auto broken = std::make_shared<FakeClient>(Error("write: connection reset by peer"));
    svc->addLogClient(a);
    svc->addLogClient(broken);
    CapturedOutput cap;
    std::jthread logger([&](std::stop_token st) { svc->StartWebSocketLogger(st); });

    auto at = zv::now();
    zv::Message m1{"error", "x <y>", at}, m2{"info", "second", at};
    ASSERT_TRUE(svc->logQueue().try_send(m1));
    // Waiting for the close before queueing m2 ensures the broken client is gone, so it gets
    // exactly one attempt.
    ASSERT_TRUE(zvtest::waitFor([&] { return broken->closes() == 1; }));
    ASSERT_TRUE(svc->logQueue().try_send(m2));
    ASSERT_TRUE(zvtest::waitFor([&] { return a->sent().size() == 2; }));
    EXPECT_EQ(a->sent(),
              (std::vector<std::string>{zv::logMessageText(m1), zv::logMessageText(m2)}));
    EXPECT_EQ(broken->attempts(), 1);
    EXPECT_NE(cap.err().find(" WebSocket write error: write: connection reset by peer\n"),
              std::string::npos)
        << cap.err();
    // Log-task failures go to standard error with the log prefix; standard output must stay empty.
    EXPECT_EQ(cap.out(), "");
}

// A burst: messages are sent before earlier ones are awaited, yet each client gets them in
// order and a broken client is reported and removed once, however many of its writes failed.
TEST_F(StreamsTest, LogTaskKeepsOrderInABurstAndReportsABrokenClientOnce) {
    auto a = std::make_shared<FakeClient>();
    auto broken = std::make_shared<FakeClient>(Error("write: broken pipe"));
    svc->addLogClient(a);
    svc->addLogClient(broken);
    std::vector<std::string> want;
    // All 60 messages are queued before the logger starts, so it sees them as one burst.
    for (int i = 0; i < 60; ++i) {
        zv::Message m{"info", "line " + std::to_string(i), zv::now()};
        want.push_back(zv::logMessageText(m));
        ASSERT_TRUE(svc->logQueue().try_send(m));
    }
    CapturedOutput cap;
    {
        // Leaving the scope destroys the jthread, which requests stop and joins, so nothing is
        // still sending when the checks below run.
        std::jthread logger([&](std::stop_token st) { svc->StartWebSocketLogger(st); });
        ASSERT_TRUE(zvtest::waitFor([&] { return a->sent().size() == want.size(); }));
    }
    EXPECT_EQ(a->sent(), want);
    EXPECT_GT(broken->attempts(), 1);  // its later messages were under way before the first failed
    size_t reports = 0;
    // Counts each occurrence of the error text in standard error; a single broken client must
    // produce exactly one.
    for (size_t p = 0; (p = cap.err().find("WebSocket write error", p)) != std::string::npos; ++p) ++reports;
    EXPECT_EQ(reports, 1u) << cap.err();
}

}  // namespace
