/*
 * Registers HTTP and websocket routes by method and slash-separated path, and finds the handler
 * for a request. match tries routes in registration order and takes the first whose segments fit,
 * with ":name" segments captured into params; when none fits, it retries with the trailing slash
 * added or removed and reports a redirect. The handler pointers it returns point into routes_, so
 * they stay valid only while no route is added.
 */
#include "http/router.h"

#include <cstdlib>

#include "base/log.h"

namespace zv::http {
namespace {

// "/a/b" gives ["a","b"], "/" gives [""] and "/a/" gives ["a",""]; the first character is skipped
// unchecked, so callers pass paths beginning with "/".
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 1;  // paths start with "/"
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

Mode modeFromEnvironment() {
    const char* v = std::getenv("ZOLVEK_GIN_MODE");
    // Only the exact value "debug" selects Debug; any other value, or no variable, gives Release.
    return (v && std::string(v) == "debug") ? Mode::Debug : Mode::Release;
}

std::string Request::header(const std::string& name) const {
    // A missing request and a missing header both yield an empty string.
    if (!raw) return "";
    auto it = raw->find(name);
    return it == raw->end() ? "" : std::string(it->value());
}

void Response::setHeader(const std::string& name, const std::string& value) {
    // Replaces the value of the first header with exactly this name, keeping its position;
    // otherwise appends a new one.
    for (auto& h : headers)
        if (h.first == name) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

void Response::json(int s, std::string b) {
    status = s;
    setHeader("Content-Type", "application/json; charset=utf-8");
    body = std::move(b);
}

void Router::handle(const std::string& method, const std::string& path, Handler h, Exec exec) {
    if (mode_ == Mode::Debug) zv::printf("[ZOLVEK-debug] {:<7} {}\n", method, path);
    routes_.push_back(Route{method, splitPath(path), std::move(h), nullptr, exec});
}

void Router::websocket(const std::string& path, WebSocketHandler h) {
    if (mode_ == Mode::Debug) zv::printf("[ZOLVEK-debug] {:<7} {} (websocket)\n", "GET", path);
    routes_.push_back(Route{"GET", splitPath(path), nullptr, std::move(h), Exec::Inline});
}

bool Router::matchSegments(const Route& r, const std::vector<std::string>& segs,
                           std::map<std::string, std::string>* params) const {
    if (r.segments.size() != segs.size()) return false;
    for (size_t i = 0; i < segs.size(); ++i) {
        const std::string& pat = r.segments[i];
        if (!pat.empty() && pat[0] == ':') {
            // A parameter must not be empty, so "/users/" does not match "/users/:id". Null params
            // only tests the fit.
            if (segs[i].empty()) return false;
            if (params) (*params)[pat.substr(1)] = segs[i];
        } else if (pat != segs[i]) {
            return false;
        }
    }
    return true;
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
    Match m;
    if (path.empty() || path[0] != '/') return m;
    auto segs = splitPath(path);
    for (const auto& r : routes_) {
        if (r.method != method) continue;
        std::map<std::string, std::string> params;
        if (!matchSegments(r, segs, &params)) continue;
        m.params = std::move(params);
        if (r.wsHandler) {
            m.kind = Match::WebSocket;
            m.wsHandler = &r.wsHandler;
        } else {
            m.kind = Match::Route;
            m.handler = &r.handler;
            m.exec = r.exec;
        }
        return m;
    }
    // Same route with or without a trailing slash: redirect to the registered form.
    std::string alt;
    // "/users/" is retried as "/users" and "/users" as "/users/"; the redirect needs a route of
    // the same method.
    if (path.size() > 1 && path.back() == '/') {
        alt = path.substr(0, path.size() - 1);
    } else {
        alt = path + "/";
    }
    auto altSegs = splitPath(alt);
    for (const auto& r : routes_) {
        if (r.method == method && matchSegments(r, altSegs, nullptr)) {
            m.kind = Match::Redirect;
            m.redirectTo = alt;
            return m;
        }
    }
    return m;
}

}  // namespace zv::http
