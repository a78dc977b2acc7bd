/*
 * Serves the kill-switch endpoints: two status queries, enable and disable, firewall removal, and
 * the two hooks. Enable and disable always answer 200 and report the outcome in a result member of
 * "yes" or "no", adding an error member on failure, while firewall removal answers 500 on failure.
 * Both hooks share one path in hook: the caller's address must pass isLoopbackIP, then the service
 * must accept the X-KillSwitch-Token header, and only then does the action run. Those failures
 * answer 403, 403 and 500 respectively, and success answers {"result":"ok"}.
 */
#include <arpa/inet.h>

#include <cstring>

#include "app/application.h"
#include "base/log.h"

namespace zv {

bool isLoopbackIP(const std::string& text) {
    unsigned char buf[16];
    if (text.find('%') != std::string::npos) return false;  // zones are not accepted
    if (inet_pton(AF_INET, text.c_str(), buf) == 1) return buf[0] == 127;
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // A mapped address carries the IPv4 address in its last four bytes, so byte 12 is the
        // first octet.
        if (std::memcmp(buf, mapped, 12) == 0) return buf[12] == 127;
        static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(buf, one, 16) == 0;
    }
    return false;
}

void application::handleGetKillSwitchStatus(const http::Request&, http::Response& res) {
    bool on = OVPNService->GetKillSwitchState();
    res.json(200, JsonWriter().beginObject().key("status").boolean(on).endObject().take());
}

void application::handleGetKillSwitchFirewallStatus(const http::Request&, http::Response& res) {
    bool active = OVPNService->IsKillSwitchFirewallActive();
    res.json(200, JsonWriter().beginObject().key("firewall_active").boolean(active).endObject().take());
}

namespace {
void answerResult(http::Response& res, const Status& err) {
    JsonWriter w;
    w.beginObject();
    if (err) w.member("error", err->message());
    w.member("result", err ? "no" : "yes");
    res.json(200, w.endObject().take());
}

// Both hooks differ only in their name and action.
void hook(OpenVPNService& svc, const http::Request& req, http::Response& res, const char* flag,
          const char* action, Status (OpenVPNService::*run)()) {
    logf("KillSwitch: {} hook HTTP endpoint called from {}", flag, req.remoteIP);
    if (!isLoopbackIP(req.remoteIP)) {
        logf("KillSwitch: {} hook rejected - not from loopback", flag);
        return answerError(res, 403, "forbidden");
    }
    if (!svc.IsKillSwitchHookTokenValid(req.header("X-KillSwitch-Token"))) {
        logf("KillSwitch: {} hook rejected - invalid token", flag);
        return answerError(res, 403, "invalid token");
    }
    logf("KillSwitch: {} hook authenticated, executing {}()", flag, action);
    // Calls the chosen member function on the service.
    if (auto err = (svc.*run)()) return answerError(res, 500, err->message());
    logf("KillSwitch: {} hook completed successfully", flag);
    res.json(200, R"({"result":"ok"})");
}
}  // namespace

void application::handleEnableKillSwitch(const http::Request&, http::Response& res) {
    answerResult(res, OVPNService->EnableKillSwitch());
}

void application::handleDisableKillSwitch(const http::Request&, http::Response& res) {
    answerResult(res, OVPNService->DisableKillSwitch());
}

void application::handleDisableFirewall(const http::Request&, http::Response& res) {
    if (auto err = OVPNService->DisableFirewallRules()) return answerError(res, 500, err->message());
    answerMessage(res, 200, "Firewall rules disabled successfully");
}

void application::handleKillSwitchUp(const http::Request& req, http::Response& res) {
    hook(*OVPNService, req, res, "--up", "HandleKillSwitchUp", &OpenVPNService::HandleKillSwitchUp);
}

void application::handleKillSwitchDown(const http::Request& req, http::Response& res) {
    hook(*OVPNService, req, res, "--down", "HandleKillSwitchDown", &OpenVPNService::HandleKillSwitchDown);
}

}  // namespace zv
