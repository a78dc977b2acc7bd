/*
 * Builds the JSON answers the handlers send: an object with an error member, one with a message
 * member, and bindBody, which parses the request body and copies the named string fields. If
 * parsing or binding fails, bindBody answers 400 with that step's message and returns false, so
 * the handler simply returns.
 */
#include "app/application.h"
#include "base/json.h"

namespace zv {

void answerError(http::Response& res, int status, const std::string& message) {
    res.json(status, JsonWriter().beginObject().member("error", message).endObject().take());
}

void answerMessage(http::Response& res, int status, const std::string& message) {
    res.json(status, JsonWriter().beginObject().member("message", message).endObject().take());
}

bool bindBody(const http::Request& req, http::Response& res,
              std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
    auto parsed = parseFirstValue(req.body());
    if (!parsed) {
        answerError(res, 400, parsed.error().message());
        return false;
    }
    std::vector<std::pair<std::string_view, std::string*>> list(fields);
    if (auto err = bindStringFields(parsed.value(), list)) {
        answerError(res, 400, err->message());
        return false;
    }
    return true;
}

}  // namespace zv
