// Placeholder until the store lands.
#include "core/service.h"

namespace zv {
Status OpenVPNService::AddConfig(std::string, const std::string&, const std::string&) { return Error("not implemented"); }
std::vector<VPNConfig> OpenVPNService::ListConfigs() { return {}; }
Result<VPNConfig> OpenVPNService::GetConfig(const std::string& id) { return errorf("configuration not found: {}", id); }
Status OpenVPNService::DeleteConfig(const std::string& id) { return errorf("configuration not found: {}", id); }
ConnectionState OpenVPNService::GetStatus() { std::shared_lock l(mu); return state.CurrentState; }
Status OpenVPNService::saveState() { return std::nullopt; }
void OpenVPNService::loadState() {}
}  // namespace zv
