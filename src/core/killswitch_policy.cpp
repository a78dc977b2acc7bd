// Placeholder until the kill-switch policy lands.
#include "core/service.h"

namespace zv {
bool OpenVPNService::GetKillSwitchState() { std::shared_lock l(killSwitchStateMu); return killSwitchState; }
Status OpenVPNService::EnableKillSwitch() { return std::nullopt; }
Status OpenVPNService::DisableKillSwitch() { return std::nullopt; }
bool OpenVPNService::IsKillSwitchFirewallActive() { return killSwitchService->IsActive(); }
Status OpenVPNService::DisableFirewallRules() { return std::nullopt; }
bool OpenVPNService::IsKillSwitchHookTokenValid(const std::string&) const { return false; }
Status OpenVPNService::HandleKillSwitchUp() { return std::nullopt; }
Status OpenVPNService::HandleKillSwitchDown() { return std::nullopt; }
void OpenVPNService::enableMacOSKillSwitchUnsafe() {}
void OpenVPNService::disableKillSwitchOnUserDisconnectUnsafe(const std::string&) {}
}  // namespace zv
