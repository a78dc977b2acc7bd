/*
 * Builds the HTTP router for the versioned API. Each route binds a method and path to a member
 * handler of application, wrapped as a plain callable, and may carry an Exec mode saying which
 * thread runs it. Routes given no mode use whatever the default of handle is. Two paths are
 * WebSocket endpoints, whose handlers take the TCP stream and request by move. The caller owns the
 * returned router.
 */
#include "app/application.h"

namespace zv {

std::unique_ptr<http::Router> application::setupRoutes() {
    using http::Exec;
    // The router's mode is read from the environment once, here, when routes are set up.
    auto r = std::make_unique<http::Router>(http::modeFromEnvironment());
    // Adapts a pointer to a member handler into a callable that captures this, so every route
    // calls back into this instance; the application must outlive the router.
    auto h = [this](void (application::*fn)(const http::Request&, http::Response&)) {
        return [this, fn](const http::Request& req, http::Response& res) { (this->*fn)(req, res); };
    };
    // Same adaptation for WebSocket handlers, which get the stream and request as rvalues and move
    // them on, taking over the connection.
    auto ws = [this](void (application::*fn)(boost::beast::tcp_stream&&, http::BeastRequest&&)) {
        return [this, fn](boost::beast::tcp_stream&& s, http::BeastRequest&& req) {
            (this->*fn)(std::move(s), std::move(req));
        };
    };
    const std::string api = "/api/v1";
    // The version reply is a constant with nothing to wait on, which fits Exec::Inline.
    r->handle("GET", api + "/version", h(&application::version), Exec::Inline);

    // Handlers that may wait on the catalogue or a full event queue get a thread of their own.
    r->handle("POST", api + "/configs", h(&application::handleAddConfig), Exec::Dedicated);
    r->handle("GET", api + "/configs", h(&application::handleListConfigs));
    // The :id segment is a path parameter, so one route serves every configuration id.
    r->handle("GET", api + "/configs/:id", h(&application::handleGetConfig));
    r->handle("DELETE", api + "/configs/:id", h(&application::handleDeleteConfig));

    r->handle("POST", api + "/connect", h(&application::handleConnect), Exec::Dedicated);
    r->handle("POST", api + "/switch", h(&application::handleSwitch), Exec::Dedicated);
    r->handle("POST", api + "/disconnect", h(&application::handleDisconnect), Exec::Dedicated);
    r->handle("POST", api + "/stop", h(&application::handleStop), Exec::Dedicated);
    // Polled by the client: answered on the I/O thread unless a state-machine step holds the lock.
    r->handle("GET", api + "/status", h(&application::handleGetStatus), Exec::InlineFirst);

    r->websocket(api + "/ws", ws(&application::handleWebSocket));
    r->websocket(api + "/logs", ws(&application::handleLogSocket));

    // The two kill-switch status reads take the default mode, unlike the enable and disable calls
    // below, which run Dedicated.
    r->handle("GET", api + "/kill-switch/status", h(&application::handleGetKillSwitchStatus));
    r->handle("GET", api + "/kill-switch/firewall-status", h(&application::handleGetKillSwitchFirewallStatus));
    r->handle("POST", api + "/kill-switch/enable", h(&application::handleEnableKillSwitch), Exec::Dedicated);
    r->handle("POST", api + "/kill-switch/disable", h(&application::handleDisableKillSwitch), Exec::Dedicated);
    r->handle("POST", api + "/kill-switch/disable-firewall", h(&application::handleDisableFirewall), Exec::Dedicated);
    r->handle("POST", api + "/kill-switch/hook/up", h(&application::handleKillSwitchUp));
    r->handle("POST", api + "/kill-switch/hook/down", h(&application::handleKillSwitchDown));
    return r;
}

// Answers status 200 with a fixed JSON body; the version string is a literal here, not read from
// anywhere.
void application::version(const http::Request&, http::Response& res) {
    res.json(200, R"({"version":"1.0.0"})");
}

}  // namespace zv
