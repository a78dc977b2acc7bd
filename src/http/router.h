#pragma once
// Method-and-path routing with ":param" segments, trailing-slash redirects, and the middleware
// chain (request log, failure recovery, cross-origin headers) in front of every route.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/types.h"

namespace zv::http {

enum class Mode { Release, Debug };
// "debug" when ZOLVEK_GIN_MODE is exactly "debug", release otherwise.
Mode modeFromEnvironment();

// Where a handler runs: Inline on the I/O thread (never blocks), Pool on a worker (may wait on
// the manager's lock), Dedicated on a thread of its own (may wait up to a catalogue time-out),
// InlineFirst on the I/O thread unless the handler finds it would have to wait, then on a worker.
enum class Exec { Inline, Pool, Dedicated, InlineFirst };

class Router {
public:
    explicit Router(Mode mode = Mode::Release) : mode_(mode) {}

    void handle(const std::string& method, const std::string& path, Handler h, Exec exec = Exec::Pool);
    void websocket(const std::string& path, WebSocketHandler h);

    struct Match {
        enum Kind { NotFound, Route, WebSocket, Redirect } kind = NotFound;
        const Handler* handler = nullptr;
        const WebSocketHandler* wsHandler = nullptr;
        Exec exec = Exec::Pool;
        std::map<std::string, std::string> params;
        std::string redirectTo;  // for Redirect
    };
    Match match(const std::string& method, const std::string& path) const;

    Mode mode() const { return mode_; }

    // Serves until listening fails; returns that error's message. (http/server.cpp)
    std::string Run(const std::string& address);

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
        WebSocketHandler wsHandler;
        Exec exec;
    };
    bool matchSegments(const Route& r, const std::vector<std::string>& segs,
                       std::map<std::string, std::string>* params) const;

    Mode mode_;
    std::vector<Route> routes_;
};

}  // namespace zv::http
