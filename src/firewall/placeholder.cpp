// Placeholder until the packet-filter controller lands.
#include "firewall/killswitch.h"

namespace zv {
// Ignores the environment and returns the built-in defaults.
PFPaths pfPathsFromEnvironment() { return {}; }
KillSwitchService::KillSwitchService(KillSwitchConfig c, PFPaths p) : cfg(std::move(c)), paths(std::move(p)) {}
// Nothing in these stubs sets active, so this reports false and rulesSnapshot returns empty
// parameters.
bool KillSwitchService::IsActive() { std::lock_guard l(mu); return active; }
// Always fails, so the kill switch can't be armed through these stubs; Disable and
// EnsureRulesActive succeed without doing anything.
Status KillSwitchService::Enable(const std::string&, int64_t, const std::string&, const std::string&) { return Error("not implemented"); }
Status KillSwitchService::Disable() { return std::nullopt; }
Status KillSwitchService::EnsureRulesActive() { return std::nullopt; }
std::string KillSwitchService::buildPFRules(const std::string&, int64_t, const std::string&, const std::string&) const { return {}; }
activeRuleSet KillSwitchService::rulesSnapshot() { std::lock_guard l(mu); return rules; }
std::string KillSwitchService::persistentRulesPath() const { return {}; }
std::unique_ptr<KillSwitchService> NewKillSwitchService(KillSwitchConfig cfg, PFPaths paths) {
    return std::make_unique<KillSwitchService>(std::move(cfg), std::move(paths));
}
// Always 1194, whatever the text.
int64_t parseVPNPort(std::string_view) { return 1194; }
// Both detections, and ParseVPNConfig below, fail with "not implemented".
Result<std::string> DetectPrimaryInterface() { return Error("not implemented"); }
Result<std::string> DetectVPNInterface() { return Error("not implemented"); }
namespace parser {
Result<VPNConfig> ParseVPNConfig(const std::string&) { return Error("not implemented"); }
}
}  // namespace zv
