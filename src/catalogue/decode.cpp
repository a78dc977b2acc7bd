// Decoding of catalogue answers and the encoding of the one query parameter.
#include <array>
#include <boost/json.hpp>
#include <limits>

#include "base/json.h"
#include "catalogue/config_service.h"

namespace zv {
namespace {

namespace json = boost::json;

// Builds the type-mismatch message. A number too large for int64 is quoted by value, e.g. "json:
// cannot unmarshal number 18446744073709551615 into field id of type int64"; anything else is
// named by its kind.
Error typeError(const json::value& v, const std::string& field, std::string_view type) {
    if (v.is_uint64())  // only numbers beyond the int64 range are kept as uint64
        return errorf("json: cannot unmarshal number {} into field {} of type {}", v.as_uint64(),
                      field, type);
    return errorf("json: cannot unmarshal {} into field {} of type {}", jsonKindName(v), field,
                  type);
}

Status decodeString(const json::value& v, const std::string& field, std::string& out) {
    // Only a JSON string is accepted; a number, even for a text field, is a type error.
    if (!v.is_string()) return typeError(v, field, "string");
    out = std::string(v.as_string());
    return std::nullopt;
}

Status decodeInt64(const json::value& v, const std::string& field, int64_t& out) {
    // A fraction or exponent form arrives as a double and is refused like a quoted number.
    if (!v.is_int64()) return typeError(v, field, "int64");
    out = v.as_int64();
    return std::nullopt;
}

// Dotted field path for messages: prefix "response" and name "id" give "response.id", and an empty
// prefix gives just the name.
std::string join(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "." + std::string(name);
}

// Fills out member by member in document order, so a repeated key overwrites an earlier one. A
// null value leaves out at its defaults.
Status decodeEntry(const json::value& v, const std::string& prefix, RemoteConfig& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_object())
        return errorf("json: cannot unmarshal {} into {} of type RemoteConfig", jsonKindName(v),
                      prefix.empty() ? std::string("value") : "field " + prefix);
    static constexpr std::array<std::string_view, 5> names{"id", "name", "ip", "windows",
                                                           "android"};
    for (const auto& [key, val] : v.as_object()) {
        // matchField gives an index into names, or a negative value for an unknown key, which is
        // then skipped.
        int idx = matchField(key, names);
        if (idx < 0 || val.is_null()) continue;
        std::string field = join(prefix, names[static_cast<size_t>(idx)]);
        Status err;
        // Each index selects the decoder for the matching field, and the first type error stops
        // decoding.
        switch (idx) {
            case 0:
                err = decodeInt64(val, field, out.ID);
                break;
            case 1:
                err = decodeString(val, field, out.Name);
                break;
            case 2:
                err = decodeString(val, field, out.IP);
                break;
            case 3:
                err = decodeString(val, field, out.Windows);
                break;
            case 4:
                err = decodeString(val, field, out.Android);
                break;
        }
        if (err) return err;
    }
    return std::nullopt;
}

}  // namespace

Result<RemoteConfig> decodeRemoteConfig(std::string_view body) {
    auto parsed = parseFirstValue(body);
    if (!parsed) return parsed.error();
    RemoteConfig out;
    // A top-level null yields a default RemoteConfig with ID 0.
    if (auto err = decodeEntry(parsed.value(), "", out)) return *err;
    return out;
}

Result<RemoteConfigResponse> decodeRemoteConfigResponse(std::string_view body) {
    auto parsed = parseFirstValue(body);
    if (!parsed) return parsed.error();
    const json::value& v = parsed.value();
    RemoteConfigResponse out;
    // A top-level null yields an empty Result and Response.
    if (v.is_null()) return out;
    if (!v.is_object())
        return errorf("json: cannot unmarshal {} into value of type RemoteConfigResponse",
                      jsonKindName(v));
    static constexpr std::array<std::string_view, 2> names{"result", "response"};
    for (const auto& [key, val] : v.as_object()) {
        int idx = matchField(key, names);
        if (idx < 0 || val.is_null()) continue;
        if (idx == 0) {
            // Result must be a string; any other type ends decoding with an error.
            if (auto err = decodeString(val, "result", out.Result)) return *err;
            continue;
        }
        // Any value other than null or an array is refused as a whole, e.g. an object gives a type
        // error naming field response.
        if (!val.is_array()) return typeError(val, "response", "[]RemoteConfig");
        // A repeated key replaces the list, as a later member wins.
        std::vector<RemoteConfig> list;
        list.reserve(val.as_array().size());
        for (const auto& item : val.as_array()) {
            RemoteConfig entry;
            // A null item still adds a default entry, so the list keeps the array's length.
            if (auto err = decodeEntry(item, "response", entry)) return *err;
            list.push_back(std::move(entry));
        }
        out.Response = std::move(list);
    }
    return out;
}

// Encodes both the name and the value, e.g. ("regionId", "a b/7") gives "regionId=a+b%2F7".
std::string formEncodeQuery(std::string_view name, std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view s) {
        for (unsigned char c : s) {
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                // The high and low nibbles index the upper-case hex digits. Reading through
                // unsigned char keeps bytes above 0x7F positive, e.g. 0xC3 becomes %C3.
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
    };
    std::string out;
    encode(out, name);
    out += '=';
    encode(out, value);
    return out;
}

}  // namespace zv
