/*
 * Tests the HTTP router and nearby helpers: route matching with path parameters and trailing-slash
 * redirects, an InlineFirst handler rerun on a worker when it reports it would block, the run mode
 * taken from ZOLVEK_GIN_MODE, request-log duration text, the install directory derived from the
 * start path, and loopback checks for hook callers. Each test loops over a Case table and streams
 * the input into any failure message.
 */
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/install_dir.h"
#include "http/router.h"
#include "testutil.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::http {
// Declared here so the test can call it; the link needs a definition in zv::http with exactly this
// signature.
std::string formatDuration(std::chrono::nanoseconds d);
}

// A trailing slash on a path registered for that method redirects to the bare path, POST included;
// segments are case sensitive, an extra segment is NotFound, and a slash with an unregistered
// method is NotFound rather than Redirect.
TEST(Router, MatchesMethodPathParamsAndTrailingSlash) {
    zv::http::Router r;
    auto noop = [](const zv::http::Request&, zv::http::Response&) {};
    r.handle("GET", "/api/v1/configs", noop);
    r.handle("GET", "/api/v1/configs/:id", noop);
    r.handle("POST", "/api/v1/connect", noop);
    using M = zv::http::Router::Match;
    struct Case {
        const char* method;
        const char* path;
        M::Kind kind;
        std::string extra;  // id param or redirect target
    } cases[] = {
        {"GET", "/api/v1/configs", M::Route, ""},
        {"GET", "/api/v1/configs/abc", M::Route, "abc"},
        {"GET", "/api/v1/configs/", M::Redirect, "/api/v1/configs"},
        {"GET", "/api/v1/configs/abc/", M::Redirect, "/api/v1/configs/abc"},
        {"POST", "/api/v1/connect/", M::Redirect, "/api/v1/connect"},
        {"GET", "/api/v1/connect", M::NotFound, ""},
        {"GET", "/api/v1/Configs", M::NotFound, ""},
        {"GET", "/api/v1/configs/a/b", M::NotFound, ""},
        {"OPTIONS", "/api/v1/connect/", M::NotFound, ""},
    };
    for (const auto& c : cases) {
        auto m = r.match(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
        if (c.kind == M::Route && !c.extra.empty()) {
            EXPECT_EQ(m.params["id"], c.extra);
        }
        if (c.kind == M::Redirect) {
            EXPECT_EQ(m.redirectTo, c.extra);
        }
    }
}

using namespace zvtest;

// A handler run first on the I/O thread that finds it would have to wait is run again on a
// worker, and the client gets the worker's answer.
TEST(Server, InlineFirstHandlerMovesToAWorkerWhenItWouldWait) {
    // Static because the handler lambda captures nothing and the detached server thread keeps
    // using these after the test body returns.
    static zv::http::Router r;
    static std::atomic<bool> busy{false};
    static std::mutex m;
    static std::vector<bool> calls;  // canWait of each call
    r.handle("GET", "/s", [](const zv::http::Request& req, zv::http::Response& res) {
        {
            std::lock_guard l(m);
            calls.push_back(req.canWait);
        }
        // On the inline pass canWait is false; wouldBlock makes the server drop this response,
        // body included, and rerun the handler on a worker where canWait is true.
        if (busy && !req.canWait) {
            res.body = "must not be sent";
            res.wouldBlock = true;
            return;
        }
        res.json(200, req.canWait ? "{\"on\":\"worker\"}" : "{\"on\":\"io\"}");
    }, zv::http::Exec::InlineFirst);
    int port = freePort();
    std::thread([port] { r.Run("127.0.0.1:" + std::to_string(port)); }).detach();
    // Polls until the listener answers; busy is still false, so this warm-up call stays inline.
    ASSERT_TRUE(waitFor([&] { return httpRequest(port, "GET", "/s").status == 200; }));

    struct Case {
        bool busy;
        const char* body;
        std::vector<bool> calls;
    } cases[] = {{false, "{\"on\":\"io\"}", {false}}, {true, "{\"on\":\"worker\"}", {false, true}}};
    for (const auto& c : cases) {
        busy = c.busy;
        {
            std::lock_guard l(m);
            calls.clear();
        }
        auto res = httpRequest(port, "GET", "/s");
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, c.body);
        std::lock_guard l(m);
        EXPECT_EQ(calls, c.calls) << "busy=" << c.busy;
    }
}

// Only the exact lowercase debug selects Debug; DEBUG and an unset variable both fall back to
// Release.
TEST(Router, ModeFollowsOnlyTheServiceVariable) {
    struct Case {
        const char* value;
        zv::http::Mode mode;
    } cases[] = {{"debug", zv::http::Mode::Debug}, {"release", zv::http::Mode::Release},
                 {"DEBUG", zv::http::Mode::Release}, {nullptr, zv::http::Mode::Release}};
    for (auto c : cases) {
        if (c.value) setenv("ZOLVEK_GIN_MODE", c.value, 1); else unsetenv("ZOLVEK_GIN_MODE");
        EXPECT_EQ(zv::http::modeFromEnvironment(), c.mode) << (c.value ? c.value : "unset");
    }
    unsetenv("ZOLVEK_GIN_MODE");
}

// The unit steps from ns to µs, ms and s, keeping only the fraction digits needed: 12300ns is
// 12.3µs, 1500ms is 1.5s, and 2s has no fraction.
TEST(RequestLog, DurationsReadLikeGo) {
    using namespace std::chrono;
    EXPECT_EQ(zv::http::formatDuration(nanoseconds(850)), "850ns");
    EXPECT_EQ(zv::http::formatDuration(nanoseconds(12300)), "12.3µs");
    EXPECT_EQ(zv::http::formatDuration(nanoseconds(1234567)), "1.234567ms");
    EXPECT_EQ(zv::http::formatDuration(milliseconds(1500)), "1.5s");
    EXPECT_EQ(zv::http::formatDuration(seconds(2)), "2s");
}

// The parent of the start path, made absolute against cwd and normalized lexically without
// following links; a relative path with an empty cwd, or an empty path, falls back to
// /usr/local/bin/zolvek.
TEST(InstallDir, ComesFromTheStartPathWithoutResolvingLinks) {
    struct Case {
        std::string exe, cwd, dir;
    } cases[] = {
        {"./bin/svc", "/opt/app", "/opt/app/bin"},
        {"bin/svc", "/opt/app", "/opt/app/bin"},
        {"/usr/local/bin/zolvek/svc", "/", "/usr/local/bin/zolvek"},
        {"/a//b/../c/svc", "/", "/a/c"},
        {"./svc", "/opt", "/opt"},
        {"svc", "", "/usr/local/bin/zolvek"},
        {"", "/opt", "/usr/local/bin/zolvek"},
    };
    for (const auto& c : cases) EXPECT_EQ(zv::installDirFrom(c.exe, c.cwd), c.dir) << c.exe;
}

TEST(HookCallers, OnlyLoopbackAddressesCount) {
    struct Case {
        const char* ip;
        bool loopback;
    } cases[] = {{"127.0.0.1", true}, {"127.200.1.9", true}, {"::ffff:127.0.0.1", true}, {"::1", true},
                 {"::1%lo0", false}, {"localhost", false}, {"", false}, {"10.0.0.1", false},
                 {"::2", false}, {"128.0.0.1", false}};
    for (auto c : cases) EXPECT_EQ(zv::isLoopbackIP(c.ip), c.loopback) << c.ip;
}
