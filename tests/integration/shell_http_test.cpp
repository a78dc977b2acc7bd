// The service shell and the HTTP layer, through the built binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "testutil.h"

using namespace zvtest;

namespace {

// The three lines the binary prints first in every mode.
const std::string kBanner =
    "========================================\nVPN Service starting - BUILD 2026-01-18-A\n"
    "========================================\n";

// Every answer checked here carries these headers, including 404 answers and OPTIONS answers.
void expectCors(const HttpResponse& r) {
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "Content-Type, Authorization");
}

}  // namespace

// Each mode prints the banner and its two lines, exits with 0 and creates no configs directory.
TEST(ServiceShell, MaintenanceModesPrintTheirLinesAndCreateNothing) {
    struct Case {
        std::string arg, lines;
    } cases[] = {
        {"install", "Installing macOS daemon...\nInstallation not implemented for macOS yet\n"},
        {"uninstall", "Uninstalling macOS daemon...\nUninstallation not implemented for macOS yet\n"},
    };
    for (const auto& c : cases) {
        // waitReady is off because these modes exit without serving.
        ServiceProcess svc({.args = {c.arg}, .waitReady = false});
        EXPECT_EQ(WEXITSTATUS(svc.waitExit()), 0) << c.arg;
        EXPECT_EQ(svc.stdoutText(), kBanner + c.lines);
        EXPECT_FALSE(fileExists(svc.configsDir())) << c.arg;
    }
}

TEST(ServiceShell, OtherArgumentsRunTheServiceWithLocationsBesideTheInstallDir) {
    // The mode is chosen by the first argument only, and case-sensitively: "Install" runs the
    // service and the second argument is ignored.
    ServiceProcess svc({.args = {"Install", "install"}});
    ASSERT_TRUE(svc.waitForStdout("Starting Zolvek service on 127.0.0.1:" + std::to_string(svc.port()) + "\n"));
    std::string out = svc.stdoutText();
    EXPECT_EQ(out.rfind(kBanner, 0), 0u);
    // Only the ovpn path line ends with \r\n, so the search must include it exactly.
    EXPECT_NE(out.find("ovpn path: " + svc.root() + "/bin/zolvek-openvpn\r\n"), std::string::npos);
    EXPECT_NE(out.find("state file path " + svc.root() + "/configs/service_state.json\n"), std::string::npos);
    EXPECT_TRUE(fileExists(svc.configsDir()));
    EXPECT_FALSE(fileExists(svc.stateFile()));  // nothing is saved at start
}

TEST(ServiceShell, SignalsPrintTwoLinesAndExitZero) {
    // Each signal gets a fresh service; only the tail is compared because earlier output varies.
    for (auto [sig, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
        ServiceProcess svc({});
        int st = svc.signalAndWait(sig);
        ASSERT_TRUE(WIFEXITED(st)) << name;
        EXPECT_EQ(WEXITSTATUS(st), 0);
        std::string out = svc.stdoutText();
        std::string tail = std::string("Received signal ") + name + ", shutting down gracefully...\nService stopped\n";
        ASSERT_GE(out.size(), tail.size());
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    }
}

TEST(ServiceShell, PortInUseEndsWithServerErrorAndStatusOne) {
    // Binding port 0 lets the system pick a free loopback port; getsockname then reports it, and
    // the listening socket keeps it busy for the service.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);

    ServiceProcess svc({.waitReady = false, .port = port});
    // The socket is closed only after the service has exited, so the port stays taken for its
    // whole attempt.
    int st = svc.waitExit(15s);
    ::close(fd);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string out = svc.stdoutText();
    EXPECT_NE(out.find("ovpn path: "), std::string::npos);
    EXPECT_NE(out.find("Starting Zolvek service on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
    // The system's error text after "bind: " is not checked.
    EXPECT_NE(out.find("Server error: listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: "), std::string::npos)
        << out;
}

// One service serves the whole suite, created before the first test and deleted after the last, so
// each test must leave it serving.
class Http : public ::testing::Test {
protected:
    static void SetUpTestSuite() { svc = new ServiceProcess({}); }
    static void TearDownTestSuite() { delete svc; }
    static ServiceProcess* svc;
};
ServiceProcess* Http::svc = nullptr;

TEST_F(Http, VersionAnswersJsonWithCorsHeaders) {
    auto r = svc->get("/api/v1/version");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"version":"1.0.0"})");
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    expectCors(r);
    // The request log line shows the status between bars and the method padded with spaces before
    // the quoted path.
    EXPECT_TRUE(svc->waitForStdout("| 200 |"));
    EXPECT_TRUE(svc->waitForStdout("| GET      \"/api/v1/version\"\n"));
}

// OPTIONS answers 204 with no body whether or not the path is a route.
TEST_F(Http, OptionsAnswers204ForAnyPath) {
    for (std::string path : {"/api/v1/connect", "/no/such/route"}) {
        auto r = httpRequest(svc->port(), "OPTIONS", path);
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_EQ(r.body, "");
        expectCors(r);
    }
}

// A route matches only with its exact method and case; a wrong method gets the same 404 as an
// unknown path.
TEST_F(Http, UnknownRoutesAndWrongMethodsAnswer404) {
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {{"POST", "/api/v1/version"}, {"GET", "/api/v1/connect"}, {"GET", "/nothing"},
                 {"PUT", "/api/v1/status"}, {"GET", "/API/V1/VERSION"}};
    for (auto c : cases) {
        auto r = httpRequest(svc->port(), c.method, c.path);
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
        EXPECT_EQ(r.body, "404 page not found");
        EXPECT_EQ(r.header("content-type"), "text/plain");
        expectCors(r);
    }
}

// GET gets 301, while POST gets 307, which tells the client to repeat the method and body.
TEST_F(Http, TrailingSlashRedirects) {
    auto g = svc->get("/api/v1/status/");
    EXPECT_EQ(g.status, 301);
    EXPECT_EQ(g.header("location"), "/api/v1/status");
    auto p = svc->post("/api/v1/connect/", "{}");
    EXPECT_EQ(p.status, 307);
    EXPECT_EQ(p.header("location"), "/api/v1/connect");
}

// Three pipelined requests on one connection must yield three bodies; the two-second window bounds
// the read.
TEST_F(Http, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::string one = "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string out = rawExchange(svc->port(), one + one + one, 2s);
    size_t count = 0;
    // Advancing p past each hit keeps the same match from being counted again.
    for (size_t p = 0; (p = out.find("{\"version\":\"1.0.0\"}", p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, 3u);
}

// Counts matches that do not overlap by jumping past each one, so countOf("aaaa", "aa") is 2.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
    return n;
}

TEST_F(Http, AnswerBytesAndConnectionHandlingFollowTheRequest) {
    const std::string cors =
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type, Authorization\r\n";
    // Content-Length 19 is the length of {"version":"1.0.0"}; the header order is fixed, with the
    // CORS headers first.
    EXPECT_EQ(rawExchange(svc->port(), "GET /api/v1/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\n" + cors +
                  "Content-Type: application/json; charset=utf-8\r\nContent-Length: 19\r\n"
                  "Connection: close\r\n\r\n{\"version\":\"1.0.0\"}");
    EXPECT_EQ(rawExchange(svc->port(), "OPTIONS /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\n" + cors + "Connection: close\r\n\r\n");

    // Two requests sent at once: the second is answered only when the connection stays open.
    struct Case {
        const char* request;
        size_t answers;
        const char* statusLine;
        const char* connection;  // the Connection header expected in each answer, "" for none
    } cases[] = {
        {"GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n", 2, "HTTP/1.1 200 OK", ""},
        {"GET /api/v1/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 1, "HTTP/1.1 200 OK",
         "Connection: close"},
        {"GET /api/v1/version HTTP/1.0\r\n\r\n", 1, "HTTP/1.0 200 OK", ""},
        {"GET /api/v1/version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 2, "HTTP/1.0 200 OK",
         "Connection: keep-alive"},
    };
    for (const auto& c : cases) {
        // Each request is sent twice in one write, so the count of status lines shows whether the
        // connection stayed open for the second.
        std::string out = rawExchange(svc->port(), std::string(c.request) + c.request, 2s);
        EXPECT_EQ(countOf(out, c.statusLine), c.answers) << c.request << out;
        // When a Connection header is expected it must appear once per answer, otherwise never.
        EXPECT_EQ(countOf(out, "Connection: "), *c.connection ? c.answers : 0) << out;
        if (*c.connection) {
            EXPECT_EQ(countOf(out, c.connection), c.answers) << out;
        }
    }
}

TEST_F(Http, MalformedAndOversizedRequestsGetClearAnswers) {
    std::string bad = rawExchange(svc->port(), "THIS IS NOT HTTP\r\n\r\n");
    // A request line that is not HTTP gets a 400 answer.
    EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;

    // 2 << 20 is 2 MiB, which is over the body limit and gets a 413 with a JSON reason.
    std::string big(2 << 20, 'x');
    auto r = svc->post("/api/v1/connect", big);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"request body too large"})");

    // Still serving.
    EXPECT_EQ(svc->get("/api/v1/version").status, 200);
}

TEST(HttpMode, DebugModeListsRoutesReleaseModeDoesNot) {
    ServiceProcess dbg({.env = {{"ZOLVEK_GIN_MODE", "debug"}}});
    EXPECT_TRUE(dbg.waitForStdout("/api/v1/version"));
    ServiceProcess rel({.env = {{"ZOLVEK_GIN_MODE", "release"}}});
    // The route list would be printed before the start line, so waiting for that line is enough to
    // show release mode lists none.
    ASSERT_TRUE(rel.waitForStdout("Starting Zolvek service"));
    EXPECT_EQ(rel.stdoutText().find("/api/v1/version"), std::string::npos);
}
