// The status and log streams of the built service, with real WebSocket clients and the
// stand-in OpenVPN driving a connect cycle.
#include <gtest/gtest.h>

#include <regex>

#include "streams_fixture.h"

using namespace zvtest;

namespace {

// The status client is client 1, and the second status client makes 2 although a log client joined
// in between, so log clients do not count in that total; after its close handshake the count drops
// back to 1 and a read error is logged on stderr.
TEST_F(StreamsService, FirstMessagesOnJoining) {
    start({{"up", kUp}});
    WsClient status, logs;
    ASSERT_EQ(connectStream(status, "ws"), "");
    EXPECT_EQ(status.next(), kFirstStatus);
    EXPECT_TRUE(svc->waitForStdout("WebSocket: new client connected, total clients: 1\n"));
    ASSERT_EQ(connectStream(logs, "logs"), "");
    auto greeting = logs.next();
    ASSERT_TRUE(greeting.has_value());
    EXPECT_TRUE(std::regex_match(*greeting, kGreeting)) << *greeting;

    WsClient second;
    ASSERT_EQ(connectStream(second, "ws"), "");
    EXPECT_EQ(second.next(), kFirstStatus);
    EXPECT_TRUE(svc->waitForStdout("WebSocket: new client connected, total clients: 2\n"));
    ASSERT_TRUE(second.closeHandshake());
    EXPECT_TRUE(svc->waitForStdout("WebSocket: client disconnected, remaining clients: 1\n"));
    EXPECT_TRUE(svc->waitForStderr("WebSocket: read error (client likely disconnected): "));
}

TEST_F(StreamsService, ConnectCycleReachesBothStreams) {
    // The extra first line carries <, > and &, so the log frame checked below shows how they are
    // escaped.
    start({{"up", "out plain <tag> & more\n" + kUp}});
    WsClient status, logs;
    ASSERT_EQ(connectStream(status, "ws"), "");
    ASSERT_EQ(status.next(), kFirstStatus);
    ASSERT_EQ(connectStream(logs, "logs"), "");
    ASSERT_TRUE(logs.next().has_value());  // the greeting

    ASSERT_EQ(svc->post("/api/v1/connect", R"({"config_id":"up"})").status, 200);
    std::vector<std::string> seen;
    std::string lastUpdate;
    // Stops at the second connected update; any non-update frame or missing message fails, and any
    // extra state would appear in seen.
    while (std::count(seen.begin(), seen.end(), "connected") < 2) {
        auto m = status.next();
        ASSERT_TRUE(m.has_value()) << "updates so far: " << seen.size();
        ASSERT_TRUE(isUpdate(*m)) << *m;
        seen.push_back(statusOf(*m));
        lastUpdate = *m;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "connected"}));
    EXPECT_TRUE(std::regex_match(
        lastUpdate,
        std::regex(R"(\{"type":"state_update","state":\{"status":"connected","config_id":"up",)"
                   R"("config_name":"n","process_id":[0-9]+,"connected_at":"[^"]+"\},)"
                   R"("updated":"[0-9T:.+Z-]+"\}\n)")))
        << lastUpdate;
    // Reports one client although the log client is also open.
    EXPECT_TRUE(svc->waitForStdout(
        "broadcastStateUnsafe: broadcasting status=connected, lastError=\"\" to 1 clients\n"));

    // The first OpenVPN line after the greeting, with its markup characters escaped.
    auto line = logs.next();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(std::regex_match(
        *line, std::regex(R"(\{"level":"info","message":"plain \\u003ctag\\u003e \\u0026 more",)"
                          R"("timestamp":"[^"]+","data":null\}\n)")))
        << *line;
    EXPECT_TRUE(logs.nextMatching([](const std::string& m) {
                        return m.find("Initialization Sequence Completed") != std::string::npos;
                    })
                    .has_value());

    ASSERT_EQ(svc->post("/api/v1/disconnect").status, 200);
    EXPECT_TRUE(status
                    .nextMatching([](const std::string& m) {
                        return isUpdate(m) && statusOf(m) == "disconnected";
                    })
                    .has_value());
}

// Sends a JSON text frame shaped like a connect command and a second frame of raw bytes on both
// streams; the service stays disconnected, and afterwards both clients still get the connect cycle
// and no client disconnect is logged.
TEST_F(StreamsService, FramesFromClientsChangeNothing) {
    start({{"up", kUp}});
    WsClient status, logs;
    ASSERT_EQ(connectStream(status, "ws"), "");
    ASSERT_EQ(status.next(), kFirstStatus);
    ASSERT_EQ(connectStream(logs, "logs"), "");
    ASSERT_TRUE(logs.next().has_value());
    for (WsClient* c : {&status, &logs}) {
        ASSERT_TRUE(c->write(R"({"type":"connect","config_id":"up"})"));
        ASSERT_TRUE(c->write(std::string("\x01\x02\xff", 3), true));
    }
    const std::string before = svc->get("/api/v1/status").body;
    EXPECT_EQ(before, R"({"status":{"status":"disconnected"}})");

    // Both are still registered: the next connect reaches them.
    ASSERT_EQ(svc->post("/api/v1/connect", R"({"config_id":"up"})").status, 200);
    // The first update after the connect is connecting, as in the full cycle of the previous test.
    auto m = status.next();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(statusOf(*m), "connecting");
    EXPECT_TRUE(logs.nextMatching([](const std::string& l) {
                        return l.find("Initialization Sequence Completed") != std::string::npos;
                    })
                    .has_value());
    // A dropped client would have left this line in stdout.
    EXPECT_EQ(svc->stdoutText().find("WebSocket: client disconnected"), std::string::npos);
}

// Each route refuses a plain GET with 400 and an upgrade request carrying Sec-WebSocket-Version 7
// with 426, and logs its own error prefix once per attempt, hence the count of 2.
TEST_F(StreamsService, RequestWithoutHandshakeIsRefused) {
    start({{"up", kUp}});
    struct Case {
        std::string route, logged;
    } cases[] = {{"ws", "WebSocket upgrade error: "}, {"logs", "LogSocket upgrade error: "}};
    for (const auto& c : cases) {
        auto r = svc->get("/api/v1/" + c.route);
        EXPECT_EQ(r.status, 400) << c.route;
        std::string up = rawExchange(
            svc->port(),
            "GET /api/v1/" + c.route +
                " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 7\r\n\r\n");
        // 31 is the length of that status line with its CRLF.
        EXPECT_EQ(up.substr(0, 31), "HTTP/1.1 426 Upgrade Required\r\n") << c.route;
        EXPECT_TRUE(waitFor([&] { return countIn(svc->stderrText(), c.logged) == 2; }))
            << svc->stderrText();
    }
    // The log lines on stderr end in CRLF, which the pattern requires.
    EXPECT_TRUE(
        std::regex_search(svc->stderrText(), std::regex("LogSocket upgrade error: [^\r\n]+\r\n")));
    // Nothing was registered: the first real client is the only one.
    WsClient status;
    // Had a refused request registered a client, this count would read 2.
    ASSERT_EQ(connectStream(status, "ws"), "");
    EXPECT_TRUE(svc->waitForStdout("WebSocket: new client connected, total clients: 1\n"));
}

// A status client that never reads costs the state machine one bounded wait: messages this
// large fill its receive window and the kernel's send buffer within a cycle or two. Every
// cycle completes and the reading client gets every update.
TEST_F(StreamsService, StalledClientIsDroppedAndOthersKeepReceiving) {
    // 2 << 20 is 2,097,152, so every state update carries a config_name of that many N characters.
    start({{"up", kUp}}, std::string(2 << 20, 'N'));
    RawWsClient stalled(4096);
    ASSERT_EQ(stalled.connect(svc->port(), "/api/v1/ws"), "");
    WsClient reader;
    ASSERT_EQ(connectStream(reader, "ws"), "");
    ASSERT_EQ(reader.next(), kFirstStatus);
    ASSERT_TRUE(svc->waitForStdout("total clients: 2\n"));

    // The service gives up on a write after 5000 ms and logs this line.
    const std::string timedOut =
        "broadcastStateUnsafe: WebSocket write error to client: write did not complete within "
        "5000ms\n";
    // Runs at most four cycles and stops early once the time-out line has appeared.
    for (int cycle = 0; cycle < 4 && svc->stdoutText().find(timedOut) == std::string::npos;
         ++cycle) {
        ASSERT_EQ(svc->post("/api/v1/connect", R"({"config_id":"up"})").status, 200);
        std::vector<std::string> seen;
        while (std::count(seen.begin(), seen.end(), "connected") < 2) {
            // 20 s leaves room for the 5 s write wait on the stalled client within a cycle.
            auto m = reader.next(20s);
            ASSERT_TRUE(m.has_value()) << "cycle " << cycle << ", updates so far: " << seen.size();
            seen.push_back(statusOf(*m));
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "connected"}));
        ASSERT_EQ(svc->post("/api/v1/disconnect").status, 200);
        EXPECT_TRUE(reader
                        .nextMatching(
                            [](const std::string& m) { return statusOf(m) == "disconnected"; }, 20s)
                        .has_value());
    }
    // Exactly one time-out: once dropped, the stalled client is not written to again.
    EXPECT_EQ(countIn(svc->stdoutText(), timedOut), 1);
    EXPECT_TRUE(svc->waitForStdout("WebSocket: client disconnected, remaining clients: 1\n"));
    // Later broadcasts go to the reader alone.
    EXPECT_TRUE(svc->waitForStdout(
        "broadcastStateUnsafe: broadcasting status=disconnected, lastError=\"\" to 1 clients\n"));
}

}  // namespace
