// Placeholder until process supervision lands.
#include "core/process.h"

#include "core/service.h"

namespace zv {
Status OpenVPNService::startOpenVPN(const VPNConfig&) { return Error("not implemented"); }
void OpenVPNService::stopOpenVPNUnsafe() {}
void OpenVPNService::monitorOutput(std::stop_token, int, std::string, int64_t) {}
void OpenVPNService::monitorProcess(std::stop_token, std::shared_ptr<ChildProcess>, int64_t) {}
void OpenVPNService::timeoutTask(std::stop_token, int64_t) {}
}  // namespace zv
