// Placeholder until the streams land.
#include "core/service.h"

namespace zv {
size_t OpenVPNService::addClient(std::shared_ptr<StreamClient>) { return 0; }
size_t OpenVPNService::removeClientCount(const std::shared_ptr<StreamClient>&) { return 0; }
void OpenVPNService::addLogClient(std::shared_ptr<StreamClient>) {}
void OpenVPNService::removeClient(const std::shared_ptr<StreamClient>&) {}
void OpenVPNService::removeLogClient(const std::shared_ptr<StreamClient>&) {}
void OpenVPNService::broadcastStateUnsafe() {}
void OpenVPNService::broadcastKillSwitchActivated() {}
void OpenVPNService::StartWebSocketLogger(std::stop_token st) { while (logChan.receive(st)) {} }
}  // namespace zv
