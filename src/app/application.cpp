/*
 * Builds the fixed default configuration record and wires the application's services and router
 * together.
 */
#include "app/application.h"

namespace zv {

// Fixed defaults only; nothing is read from the environment or a file here.
std::unique_ptr<Config> LoadConfig() {
    auto cfg = std::make_unique<Config>();
    cfg->Env = "dev";
    cfg->HTTPServer_.Address = ":8090";
    return cfg;
}

void application::setupOpenVPNService(const std::string& stateFile, const std::string& configsDir,
                                      const std::string& openVPNPath, const std::string& logsFile,
                                      ServiceOptions options) {
    auto manager = NewOpenVPNService(stateFile, configsDir, openVPNPath, logsFile, std::move(options));
    auto catalogue = NewConfigService();
    // The router is built last, once both service members are set.
    RemoteConfigService = std::move(catalogue);
    OVPNService = std::move(manager);
    Server = setupRoutes();
}

}  // namespace zv
