/*
 * Builds the service and tears it down. The constructor sets up a kill-switch controller with a
 * fixed policy (LAN allowed, IPv6 blocked) on the given pf paths, fills the initial disconnected
 * state, loads persisted state, and then may start the logger and state-machine tasks. The
 * destructor stops those tasks before it stops the child under mu, and joins the per-start tasks
 * only after their contexts are cancelled.
 */
#include "core/service.h"



#include <filesystem>

#include "core/process.h"

namespace zv {

OpenVPNService::OpenVPNService(std::string stateFile_, std::string configsDir,
                               std::string openVPNPath, std::string logsFile_,
                               ServiceOptions options)
    : stateFile(std::move(stateFile_)), logsFile(std::move(logsFile_)) {
    killSwitchService = NewKillSwitchService(
        KillSwitchConfig{.AllowLAN = true, .BlockIPv6 = true, .AllowDNSServer = "", .ExtraAllowedIPs = {}},
        options.pfPaths);

    state.ConfigsDir = configsDir;
    state.OpenVPNPath = std::move(openVPNPath);
    state.CurrentState.Status = StatusDisconnected;

    std::error_code ec;
    std::filesystem::create_directories(configsDir, ec);  // a failure shows at the first write

    // Runs before any task starts, so loading needs no coordination with the state machine.
    loadState();

    if (options.startTasks) {
        loggerTask = std::jthread([this](std::stop_token st) { StartWebSocketLogger(st); });
        fsmTask = std::jthread([this](std::stop_token st) { fsmLoop(st); });
    }
}

OpenVPNService::~OpenVPNService() {
    done.request_stop();
    if (fsmTask.joinable()) {
        fsmTask.request_stop();
        // Joined first, so no state-machine step can start a new process after the stop below.
        fsmTask.join();
    }
    if (loggerTask.joinable()) {
        loggerTask.request_stop();
        loggerTask.join();
    }
    {
        std::unique_lock lock(mu);
        stopOpenVPNUnsafe();
    }
    // This comes after the stop so that every task has already been woken and each join can
    // finish.
    processTasks.clear();  // joins the tasks of every start
}

std::unique_ptr<OpenVPNService> NewOpenVPNService(std::string stateFile, std::string configsDir,
                                                  std::string openVPNPath, std::string logsFile,
                                                  ServiceOptions options) {
    return std::make_unique<OpenVPNService>(std::move(stateFile), std::move(configsDir),
                                            std::move(openVPNPath), std::move(logsFile),
                                            std::move(options));
}

}  // namespace zv
