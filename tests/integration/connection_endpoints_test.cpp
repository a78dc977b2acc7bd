// The connection endpoints through the built binary, with the stand-in OpenVPN as its OpenVPN
// program and a real TLS catalogue serving the stand-in's scripts as configurations.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <regex>
#include <sstream>

#include "testutil.h"
#include "tls_server.h"

using namespace zvtest;

namespace {

const std::string kJson = "application/json; charset=utf-8";

// Counts a pid as gone only when kill with signal 0 fails with ESRCH, so other errors such as
// EPERM do not pass. A pid of 0 or less never passes, which keeps pidOf's 0 for a missing match
// from looking like an ended process.
bool gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Each test gets a fresh work directory, a TLS catalogue rooted in it, and a service process that
// runs fake_openvpn as its OpenVPN program and fetches configurations from that catalogue.
class ConnectionEndpoints : public ::testing::Test {
protected:
    TempDir work;
    // Declared after work so that it is built after the directory it needs; members are destroyed
    // in reverse, so svc goes first, then the catalogue, then the directory.
    TlsServer catalogue{work.path()};
    std::unique_ptr<ServiceProcess> svc;

    void SetUp() override {
        // Every script begins with a record line naming record.txt in the work directory; started
        // processes leave "start" lines there, which startedPids and the connect test read.
        const std::string rec = "record " + (work / "record.txt") + "\n";
        // The four regions differ only in how the run goes: up prints the completion line on
        // stdout and hangs, up2 prints it on stderr, slow hangs without it, and drops prints it,
        // sleeps, then exits with 0.
        serve("up", rec + "out Initialization Sequence Completed\nhang\n");
        serve("up2", rec + "err Initialization Sequence Completed\nhang\n");
        serve("slow", rec + "hang\n");
        serve("drops", rec + "out Initialization Sequence Completed\nsleep 200\nexit 0\n");
        ServiceProcess::Options opts;
        // The catalogue's CA file lets the service reach the test catalogue over TLS; the URL and
        // token select it.
        opts.env = {{"ZOLVEK_CATALOGUE_URL", catalogue.baseURL()},
                    {"ZOLVEK_CATALOGUE_TOKEN", "Q29ubmVjdGlvbkVuZHBvaW50czAwMDE"},
                    {"ZOLVEK_CATALOGUE_CA_FILE", catalogue.caFile()}};
        opts.openvpnProgram = binaryDir() + "/fakes/fake_openvpn";
        svc = std::make_unique<ServiceProcess>(opts);
    }

    // Stop may answer 400 when nothing runs, and that answer is ignored; only the status and the
    // processes afterwards decide the teardown.
    void TearDown() override {
        // Leave nothing running: stop through the API, then every stand-in must be gone.
        svc->post("/api/v1/stop");
        EXPECT_TRUE(waitFor([&] {
            auto b = svc->get("/api/v1/status").body;
            return b.find("\"connecting\"") == std::string::npos && b.find("\"connected\"") == std::string::npos;
        }));
        // Every pid that any script recorded must end, including earlier ones replaced by a
        // switch; the pid is printed on failure.
        for (long pid : startedPids()) EXPECT_TRUE(waitFor([&] { return gone(pid); })) << pid;
    }

    // The script becomes the "windows" string of a 200 JSON answer for region id, with only
    // newlines escaped, so "hang\n" turns into the JSON text hang\n; a script holding a quote or
    // backslash would break the JSON.
    void serve(const std::string& id, const std::string& script) {
        std::string escaped;
        for (char c : script) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
        catalogue.answerRegion(id, {200, R"({"id":1,"windows":")" + escaped + R"("})"});
    }

    // Lines look like "start\t4321\t--config\t..."; substr(6) skips "start\t" and stol stops at
    // the next tab, giving 4321. Other lines in the file are skipped.
    std::vector<long> startedPids() {
        std::vector<long> pids;
        std::istringstream in(readFile(work / "record.txt"));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("start\t", 0) == 0) pids.push_back(std::stol(line.substr(6)));
        return pids;
    }

    std::string status() { return svc->get("/api/v1/status").body; }
    // Returns 0 when the body has no process_id, as in a disconnected status.
    long pidOf(const std::string& statusBody) {
        std::smatch m;
        return std::regex_search(statusBody, m, std::regex(R"("process_id":(\d+))")) ? std::stol(m[1]) : 0;
    }
    // Polls the whole status body for a substring until it appears or waitFor's default timeout
    // ends.
    bool waitStatus(const std::string& needle) {
        return waitFor([&] { return status().find(needle) != std::string::npos; });
    }

    // The status, the exact body and the content type are all checked; the body is printed when
    // the status differs, to show the service's reason.
    void expectAnswer(const HttpResponse& r, int code, const std::string& body) {
        EXPECT_EQ(r.status, code) << r.body;
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.header("content-type"), kJson);
    }
};

// An empty connect body fails JSON decoding with "EOF", while "{}" decodes but lacks config_id;
// stop with a body still answers by state alone.
TEST_F(ConnectionEndpoints, RefusalsAnswer400WithTheReason) {
    expectAnswer(svc->get("/api/v1/status"), 200, R"({"status":{"status":"disconnected"}})");
    expectAnswer(svc->post("/api/v1/connect", ""), 400, R"({"error":"EOF"})");
    expectAnswer(svc->post("/api/v1/connect", "{}"), 400, R"({"error":"config_id is required"})");
    expectAnswer(svc->post("/api/v1/switch", "{}"), 400, R"({"error":"config_id is required"})");
    expectAnswer(svc->post("/api/v1/disconnect"), 400, R"({"error":"not connected"})");
    expectAnswer(svc->post("/api/v1/stop", "ignored"), 400, R"({"error":"already disconnected"})");
    // Switch while disconnected: refused, but the configuration was fetched and stored first.
    expectAnswer(svc->post("/api/v1/switch", R"({"config_id":"slow"})"), 400, R"({"error":"not connected"})");
    // The switch stored slow.ovpn under the configs directory even though it was refused.
    EXPECT_TRUE(fileExists(svc->configsDir() + "/slow.ovpn"));
    expectAnswer(svc->get("/api/v1/status"), 200, R"({"status":{"status":"disconnected"}})");
}

TEST_F(ConnectionEndpoints, ConnectSwitchDisconnect) {
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"up"})"), 200, R"({"message":"Connection started"})");
    ASSERT_TRUE(waitStatus(R"("status":"connected")"));
    std::string st = status();
    // Kept to prove later that a switch starts a new process and ends this one.
    const long first = pidOf(st);
    EXPECT_TRUE(std::regex_match(st, std::regex(R"(\{"status":\{"status":"connected","config_id":"up","config_name":"Config up","process_id":\d+,"connected_at":"[^"]+"\}\})")))
        << st;
    // The recorded start line shows the process was started with --config pointing at the stored
    // up.ovpn.
    EXPECT_NE(readFile(work / "record.txt")
                  .find("start\t" + std::to_string(first) + "\t--config\t" + svc->configsDir() + "/up.ovpn\n"),
              std::string::npos);
    // The service echoes the child's stdout with a "[stdout] " prefix.
    EXPECT_TRUE(svc->waitForStdout("[stdout] Initialization Sequence Completed\n"));

    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"up"})"), 400,
                 R"({"error":"already connected or connecting"})");
    // A switch to the current id still answers 200, but the check below shows it queues no second
    // switch request.
    expectAnswer(svc->post("/api/v1/switch", R"({"config_id":"up"})"), 200, R"({"message":"Server switch started"})");
    expectAnswer(svc->post("/api/v1/switch", R"({"config_id":"up2"})"), 200, R"({"message":"Server switch started"})");
    // up2 announces completion on stderr, so reaching connected here shows the line is detected on
    // either stream.
    ASSERT_TRUE(waitStatus(R"("config_id":"up2")"));
    ASSERT_TRUE(waitStatus(R"("status":"connected")"));
    const long second = pidOf(status());
    EXPECT_NE(second, first);
    EXPECT_TRUE(waitFor([&] { return gone(first); }));
    // find and rfind agree only when the log line occurs exactly once.
    EXPECT_EQ(svc->stdoutText().find("received event=switch_request in state=connected"),
              svc->stdoutText().rfind("received event=switch_request in state=connected"));  // the same-id switch queued nothing

    expectAnswer(svc->post("/api/v1/disconnect"), 200, R"({"message":"Disconnection started"})");
    // After a user disconnect the status keeps the last config_id and name but drops process_id
    // and connected_at.
    ASSERT_TRUE(waitStatus(R"({"status":{"status":"disconnected","config_id":"up2","config_name":"Config up2"}})"));
    EXPECT_TRUE(waitFor([&] { return gone(second); }));
}

// slow never prints the completion line, so the attempt stays in connecting until stop cancels it.
TEST_F(ConnectionEndpoints, StopCancelsAnAttempt) {
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"slow"})"), 200, R"({"message":"Connection started"})");
    ASSERT_TRUE(waitStatus(R"("status":"connecting")"));
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"slow"})"), 400,
                 R"({"error":"already connected or connecting"})");
    expectAnswer(svc->post("/api/v1/stop"), 200, R"({"message":"Stopping service started"})");
    ASSERT_TRUE(waitStatus(R"("status":"disconnected")"));
    EXPECT_NE(status().find(R"("last_error":"connection cancelled")"), std::string::npos);
}

// drops exits with status 0 after connecting; even a clean exit of the child is reported as a
// dropped tunnel.
TEST_F(ConnectionEndpoints, EndOfTheTunnelIsADrop) {
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"drops"})"), 200, R"({"message":"Connection started"})");
    ASSERT_TRUE(waitStatus(R"("last_error":"tunnel dropped")"));
    EXPECT_NE(status().find(R"("status":"disconnected")"), std::string::npos);
    EXPECT_TRUE(svc->waitForStdout("handleEventInConnected: status set to disconnected (tunnel dropped)\n"));
}

}  // namespace
