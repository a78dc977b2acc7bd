// Connection endpoints: thin handlers that make sure a configuration is stored, hand the
// request to the state machine and answer at once; the outcome shows on the status stream.
#include "app/application.h"

namespace zv {

namespace {

// Shared body of connect and switch: bind, make the configuration available, then queue.
template <typename Queue>
void startRequest(application& app, const http::Request& req, http::Response& res, Queue queue,
                  const char* success) {
    std::string configID;
    if (!bindBody(req, res, {{"config_id", &configID}})) return;
    // Runs before the connection state is looked at: it may store the configuration even
    // when the request is then refused.
    auto [code, err] = app.ensureConfigAvailable(configID);
    if (err) return answerError(res, code, err->message());
    if (auto refused = queue(configID)) return answerError(res, 400, refused->message());
    answerMessage(res, 200, success);
}

void answerStatus(http::Response& res, Status refused, const char* success) {
    if (refused) return answerError(res, 400, refused->message());
    answerMessage(res, 200, success);
}

}  // namespace

void application::handleConnect(const http::Request& req, http::Response& res) {
    startRequest(*this, req, res, [&](const std::string& id) { return OVPNService->Connect(id); },
                 "Connection started");
}

void application::handleSwitch(const http::Request& req, http::Response& res) {
    startRequest(*this, req, res, [&](const std::string& id) { return OVPNService->Switch(id); },
                 "Server switch started");
}

void application::handleDisconnect(const http::Request&, http::Response& res) {
    answerStatus(res, OVPNService->Disconnect(), "Disconnection started");
}

void application::handleStop(const http::Request&, http::Response& res) {
    answerStatus(res, OVPNService->Stop(), "Stopping service started");
}

void application::handleGetStatus(const http::Request& req, http::Response& res) {
    std::optional<ConnectionState> s =
        req.canWait ? OVPNService->GetStatus() : OVPNService->TryGetStatus();
    if (!s) {
        res.wouldBlock = true;
        return;
    }
    JsonWriter w;
    w.beginObject().key("status");
    writeJson(w, *s);
    res.json(200, w.endObject().take());
}

}  // namespace zv
