// The configuration endpoints: add from the catalogue, list, read and delete.
#include "app/application.h"
#include "base/json.h"

namespace zv {

namespace {

// Returns the router's "id" path parameter, or an empty string when there is none, which is passed
// on to the service unchanged.
std::string pathID(const http::Request& req) {
    auto it = req.params.find("id");
    return it == req.params.end() ? "" : it->second;
}

}  // namespace

// Only id and name come from the body; the configuration content is always fetched from the
// catalogue by id.
void application::handleAddConfig(const http::Request& req, http::Response& res) {
    std::string id, name;
    if (!bindBody(req, res, {{"id", &id}, {"name", &name}})) return;
    if (id.empty()) return answerError(res, 400, "id is required");
    // Checks stop at the first empty field, so a missing name is reported only once id is present.
    if (name.empty()) return answerError(res, 400, "name and content are required");

    // An id that is already stored answers 200 without contacting the catalogue, and the supplied
    // name is not applied.
    if (OVPNService->GetConfig(id)) return answerMessage(res, 200, "Configuration already exists");

    auto entry = RemoteConfigService->FetchConfigById(id);
    // A catalogue failure answers 400 with its own message, while ensureConfigAvailable answers
    // 404 with a fixed text.
    if (!entry) return answerError(res, 400, entry.error().message());
    if (entry->Windows.empty())
        return answerError(res, 500, "remote config does not include windows payload");

    if (auto err = OVPNService->AddConfig(id, name, entry->Windows))
        return answerError(res, 500, err->message());
    answerMessage(res, 200, "Configuration added successfully");
}

void application::handleListConfigs(const http::Request&, http::Response& res) {
    JsonWriter w;
    w.beginObject().key("configs").beginArray();
    for (const VPNConfig& c : OVPNService->ListConfigs()) writeJson(w, c);
    w.endArray().endObject();
    res.json(200, w.take());
}

void application::handleGetConfig(const http::Request& req, http::Response& res) {
    auto cfg = OVPNService->GetConfig(pathID(req));
    if (!cfg) return answerError(res, 404, cfg.error().message());
    JsonWriter w;
    w.beginObject().key("config");
    writeJson(w, cfg.value());
    w.endObject();
    res.json(200, w.take());
}

// Every error from DeleteConfig answers 400, whereas a failed read in handleGetConfig answers 404.
void application::handleDeleteConfig(const http::Request& req, http::Response& res) {
    if (auto err = OVPNService->DeleteConfig(pathID(req)))
        return answerError(res, 400, err->message());
    answerMessage(res, 200, "Configuration deleted successfully");
}

}  // namespace zv
