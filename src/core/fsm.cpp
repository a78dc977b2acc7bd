// Placeholder until the state machine lands.
#include "core/service.h"

namespace zv {
Status OpenVPNService::Connect(const std::string&) { return Error("not implemented"); }
Status OpenVPNService::Switch(const std::string&) { return Error("not implemented"); }
Status OpenVPNService::Disconnect() { return Error("not connected"); }
Status OpenVPNService::CancelConnection() { return Error("not implemented"); }
Status OpenVPNService::Stop() { return Error("already disconnected"); }
void OpenVPNService::fsmLoop(std::stop_token st) { while (events.receive(st)) {} }
void OpenVPNService::handleEvent(const fsmEvent&) {}
void OpenVPNService::sendEvent(fsmEvent ev) { events.send(std::move(ev)); }
void OpenVPNService::setStatusUnsafe(const ConnectionStatus&, const std::string&) {}
void OpenVPNService::handleEventInDisconnected(const fsmEvent&) {}
void OpenVPNService::handleEventInConnecting(const fsmEvent&) {}
void OpenVPNService::handleEventInConnected(const fsmEvent&) {}
void OpenVPNService::handleEventInDisconnecting(const fsmEvent&) {}
void OpenVPNService::handleEventInError(const fsmEvent&) {}
void OpenVPNService::startAttemptUnsafe(const VPNConfig&) {}
}  // namespace zv
