// The kill-switch policy: the user's preference, and when rules are loaded, kept and removed.
#include <openssl/crypto.h>

#include "base/log.h"
#include "core/service.h"

namespace zv {

// Reports only the saved preference; whether firewall rules are loaded right now is answered by
// IsKillSwitchFirewallActive.
bool OpenVPNService::GetKillSwitchState() {
    std::shared_lock lock(killSwitchStateMu);
    return killSwitchState;
}

namespace {
// Sets the preference, then saves it; the small lock is released before mu is taken.
template <typename Save>
void setPreference(std::shared_mutex& prefMu, bool& pref, bool on, std::shared_mutex& mu, Save save) {
    {
        std::unique_lock lock(prefMu);
        pref = on;
    }
    Status err;
    {
        // saveState needs mu held for writing, and taking mu only after prefMu is released keeps
        // the lock order of mu before killSwitchStateMu.
        std::unique_lock lock(mu);
        err = save();
    }
    // A failed save is only logged: the in-memory preference keeps the new value either way.
    if (err) logf("Failed to save killswitch state: {}", err->message());
}
}  // namespace

Status OpenVPNService::EnableKillSwitch() {
    setPreference(killSwitchStateMu, killSwitchState, true, mu, [this] { return saveState(); });
    logf("KillSwitch: enabled (state persisted, firewall rules NOT applied until connection)");
    // Always returns success, since save errors reach only the log.
    return std::nullopt;
}

Status OpenVPNService::DisableKillSwitch() {
    setPreference(killSwitchStateMu, killSwitchState, false, mu, [this] { return saveState(); });
    logf("KillSwitch: disabled (state persisted, firewall rules NOT removed)");
    return std::nullopt;
}

bool OpenVPNService::IsKillSwitchFirewallActive() { return killSwitchService->IsActive(); }

Status OpenVPNService::DisableFirewallRules() {
    // Already inactive counts as success, so repeating the request is harmless.
    if (!killSwitchService->IsActive()) {
        logf("KillSwitch: firewall rules already inactive");
        return std::nullopt;
    }
    logf("KillSwitch: user requested firewall disable, removing firewall rules");
    if (auto err = killSwitchService->Disable())
        return wrapf(*err, "failed to disable firewall rules: {}", err->message());
    logf("KillSwitch: firewall rules successfully removed");
    return std::nullopt;
}

bool OpenVPNService::IsKillSwitchHookTokenValid(const std::string& token) const {
    // An empty token is refused, and a length mismatch returns before any byte is compared, so
    // CRYPTO_memcmp only ever sees equal lengths.
    if (token.empty() || token.size() != killSwitchHookToken.size()) return false;
    // CRYPTO_memcmp takes the same time wherever the first differing byte lies, so the reply time
    // does not show how much of a token matched.
    return CRYPTO_memcmp(token.data(), killSwitchHookToken.data(), token.size()) == 0;
}

Status OpenVPNService::HandleKillSwitchUp() { return std::nullopt; }
Status OpenVPNService::HandleKillSwitchDown() { return std::nullopt; }

void OpenVPNService::enableMacOSKillSwitchUnsafe() {
    // Reads the current attempt's config from state, which is why mu must be held.
    auto it = state.Configs.find(state.CurrentState.ConfigID);
    if (it == state.Configs.end()) {
        // Deleted while connecting: nothing to read the server from, so load nothing.
        logf("KillSwitch: config {} no longer stored, not loading firewall rules",
             state.CurrentState.ConfigID);
        return;
    }
    // Each failure from here on logs and returns with no rules loaded; nothing is reported to the
    // caller.
    auto endpoint = parser::ParseVPNConfig(it->second.FilePath);
    if (!endpoint) {
        logf("KillSwitch: failed to parse config: {}", endpoint.error().message());
        return;
    }
    auto phy = DetectPrimaryInterface();
    if (!phy) {
        logf("KillSwitch: failed to detect physical IF: {}", phy.error().message());
        return;
    }
    std::string vpnIF;
    {
        // monitorOutput sets this from OpenVPN's own output. It is copied out so the small lock is
        // not held while detecting or enabling.
        std::shared_lock lock(vpnInterfaceMu);
        vpnIF = vpnInterfaceName;
    }
    if (vpnIF.empty()) {
        logf("KillSwitch: VPN interface not yet captured from OpenVPN, falling back to detection");
        auto detected = DetectVPNInterface();
        if (!detected) {
            logf("KillSwitch: failed to detect utun IF: {}", detected.error().message());
            return;
        }
        vpnIF = detected.value();
    }
    int64_t port = parseVPNPort(endpoint->Port);
    logf("KillSwitch: enabling PF (phy={} vpn={} server={}:{})", phy.value(), vpnIF, endpoint->Host, port);
    // An enable failure is only logged, and the method returns normally.
    if (auto err = killSwitchService->Enable(endpoint->Host, port, phy.value(), vpnIF))
        logf("KillSwitch enable failed: {}", err->message());
}

void OpenVPNService::disableKillSwitchOnUserDisconnectUnsafe(const std::string& reason) {
    // Returns quietly when no rules are loaded, so it can be called on every user disconnect.
    if (!killSwitchService->IsActive()) return;
    logf("KillSwitch: {}, removing firewall rules before marking disconnected", reason);
    if (auto err = killSwitchService->Disable())
        logf("KillSwitch: failed to disable on {}: {}", reason, err->message());
}

}  // namespace zv
