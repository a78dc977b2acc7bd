#pragma once
// The one application object: configuration record, router, connection manager and catalogue
// client; every HTTP handler is one of its operations.
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "catalogue/config_service.h"
#include "core/service.h"
#include "http/router.h"

namespace zv {

struct HTTPServer {
    std::string Address;
};

struct Config {
    std::string Env;
    HTTPServer HTTPServer_;
};

std::unique_ptr<Config> LoadConfig();

class application {
public:
    explicit application(std::unique_ptr<Config> cfg) : config(std::move(cfg)) {}

    std::unique_ptr<Config> config;
    std::unique_ptr<http::Router> Server;
    std::unique_ptr<OpenVPNService> OVPNService;
    std::unique_ptr<ConfigService> RemoteConfigService;

    // Steps 5 to 7 of the start: manager, catalogue client, router.
    void setupOpenVPNService(const std::string& stateFile, const std::string& configsDir,
                             const std::string& openVPNPath, const std::string& logsFile,
                             ServiceOptions options = {});
    std::unique_ptr<http::Router> setupRoutes();

    // Catalogue import (app/catalogue_import.cpp).
    std::pair<int, Status> ensureConfigAvailable(const std::string& configID);

    // Handlers. Version (app/handlers_version.cpp).
    void version(const http::Request& req, http::Response& res);
    // Configuration endpoints (app/handlers_configs.cpp).
    void handleAddConfig(const http::Request& req, http::Response& res);
    void handleListConfigs(const http::Request& req, http::Response& res);
    void handleGetConfig(const http::Request& req, http::Response& res);
    void handleDeleteConfig(const http::Request& req, http::Response& res);
    // Connection endpoints (app/handlers_connection.cpp).
    void handleConnect(const http::Request& req, http::Response& res);
    void handleSwitch(const http::Request& req, http::Response& res);
    void handleDisconnect(const http::Request& req, http::Response& res);
    void handleStop(const http::Request& req, http::Response& res);
    void handleGetStatus(const http::Request& req, http::Response& res);
    // Streams (app/handlers_streams.cpp).
    void handleWebSocket(boost::beast::tcp_stream&& stream, http::BeastRequest&& req);
    void handleLogSocket(boost::beast::tcp_stream&& stream, http::BeastRequest&& req);
    // Kill switch (app/handlers_killswitch.cpp).
    void handleGetKillSwitchStatus(const http::Request& req, http::Response& res);
    void handleGetKillSwitchFirewallStatus(const http::Request& req, http::Response& res);
    void handleEnableKillSwitch(const http::Request& req, http::Response& res);
    void handleDisableKillSwitch(const http::Request& req, http::Response& res);
    void handleDisableFirewall(const http::Request& req, http::Response& res);
    void handleKillSwitchUp(const http::Request& req, http::Response& res);
    void handleKillSwitchDown(const http::Request& req, http::Response& res);
};

// Start-up import task body (app/catalogue_import.cpp).
void runStartupImport(application& app);

bool isLoopbackIP(const std::string& text);

// JSON answer helpers shared by the handlers (app/answers.cpp).
void answerError(http::Response& res, int status, const std::string& message);
void answerMessage(http::Response& res, int status, const std::string& message);
// Reads a request body into string fields; on failure answers 400 and returns false.
bool bindBody(const http::Request& req, http::Response& res,
              std::initializer_list<std::pair<std::string_view, std::string*>> fields);

}  // namespace zv
