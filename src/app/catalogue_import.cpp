// Brings catalogue entries into the local store: all of them at start, one on demand.
#include <string>

#include "app/application.h"
#include "base/log.h"

namespace zv {

namespace {

std::string displayName(const RemoteConfig& entry, const std::string& fallback) {
    if (!entry.Name.empty()) return entry.Name;
    if (!entry.IP.empty()) return entry.IP;
    return fallback;
}

}  // namespace

// Failures never stop start-up: a failed fetch is logged and the import ends, and each entry that
// lacks a Windows payload or that AddConfig refuses is logged and skipped while the rest are still
// imported.
void runStartupImport(application& app) {
    auto entries = app.RemoteConfigService->FetchAll();
    if (!entries) {
        logf("failed to fetch configs on startup: {}", entries.error().message());
        return;
    }
    for (const RemoteConfig& entry : entries.value()) {
        if (entry.Windows.empty()) {
            logf("skipping config {}: empty windows config payload", entry.ID);
            continue;
        }
        // For entry ID 7 the fallback reads "Config 7".
        std::string name = displayName(entry, fmt::format("Config {}", entry.ID));
        if (auto err = app.OVPNService->AddConfig(std::to_string(entry.ID), name, entry.Windows))
            logf("failed to add config {}: {}", entry.ID, err->message());
    }
}

// Returns {0, no error} when the configuration was already stored or is imported now; otherwise an
// HTTP status and its error: 400 for an empty ID, 404 when the catalogue yields nothing, 500 for a
// missing payload or a refused add.
std::pair<int, Status> application::ensureConfigAvailable(const std::string& configID) {
    if (configID.empty()) return {400, Error("config_id is required")};
    if (OVPNService->GetConfig(configID)) return {0, std::nullopt};

    logf("Config {} not found locally, attempting to fetch from remote", configID);
    auto entry = RemoteConfigService->FetchConfigById(configID);
    // The catalogue's own reason stays out of the answer.
    if (!entry) return {404, Error("configuration not found locally or remotely")};
    if (entry->Windows.empty())
        return {500, Error("remote config does not include windows payload")};

    std::string name = displayName(entry.value(), "Config " + configID);
    // AddConfig's own message is dropped; only the generic text reaches the caller.
    if (OVPNService->AddConfig(configID, name, entry->Windows))
        return {500, Error("failed to add configuration")};
    logf("Successfully fetched and added config {} ({})", configID, name);
    return {0, std::nullopt};
}

}  // namespace zv
