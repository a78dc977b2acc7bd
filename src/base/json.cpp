/*
 * Produces JSON text by hand and reads request bodies through Boost.JSON. appendJsonString escapes
 * strings, including <, > and &, so they never appear literally in the output. JsonWriter keeps
 * one member count per open container to place commas and indentation, and a key sets a flag so
 * the value after it is not taken as a new member. On the reading side, parseFirstValue takes the
 * first value of a body and bindStringFields copies string members into caller-owned fields,
 * matching keys exactly or ignoring ASCII case.
 */
#include "base/json.h"

#include <boost/json/stream_parser.hpp>

#include "base/utf8.h"

namespace zv {

void appendJsonString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes below 0x80 are handled one at a time; anything else is decoded as UTF-8 so
        // multi-byte characters are copied whole.
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<': out += "\\u003c"; break;
                case '>': out += "\\u003e"; break;
                case '&': out += "\\u0026"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A negative code point marks an invalid sequence; the loop relies on len being at least 1
        // to advance past it.
        auto [cp, len] = decodeUtf8(s, i);
        if (cp < 0) {
            out += "\\ufffd";
        } else if (cp == 0x2028) {
            out += "\\u2028";
        } else if (cp == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

void JsonWriter::newline(size_t depth) {
    out_ += '\n';
    out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// Runs before every key and value: a value right after a key only clears the flag; otherwise a
// comma precedes every member but the first, then, when indenting, a newline one level deeper than
// the open containers.
void JsonWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!counts_.empty()) {
        // Post-increment: the count before this member decides the comma, so 0 gives none and 1 or
        // more gives one.
        if (counts_.back()++ > 0) out_ += ',';
        if (indent_) newline(counts_.size());
    }
}

JsonWriter& JsonWriter::open(char c) {
    beforeValue();
    out_ += c;
    counts_.push_back(0);
    return *this;
}

JsonWriter& JsonWriter::close(char c) {
    int n = counts_.back();
    counts_.pop_back();
    // An empty container closes on its own line, giving {} or []; otherwise the closer goes on a
    // new line at the parent's depth.
    if (indent_ && n > 0) newline(counts_.size());
    out_ += c;
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    beforeValue();
    appendJsonString(out_, name);
    // With indenting a blank follows the colon, giving "name": value.
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
    beforeValue();
    appendJsonString(out_, s);
    return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
    beforeValue();
    out_ += std::to_string(v);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
    beforeValue();
    out_ += v ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    beforeValue();
    out_ += "null";
    return *this;
}

Result<boost::json::value> parseFirstValue(std::string_view text) {
    // Leading whitespace is skipped so an all-blank body fails as EOF rather than as a parse
    // error.
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return Error("EOF");
    boost::json::stream_parser p;
    boost::system::error_code ec;
    // write_some stops after the first complete value, so text after it is never parsed.
    p.write_some(text.data() + start, text.size() - start, ec);
    if (ec) return Error("invalid JSON: " + ec.message());
    if (!p.done()) {
        // A number at the very end is complete only once the input is known to end.
        p.finish(ec);
        if (ec || !p.done()) return Error("unexpected EOF");
    }
    return p.release();
}

// The exact pass runs first so an exact match wins over a case-only one; with fields "Name" and
// "name", key "name" gives index 1.
int matchField(std::string_view key, std::span<const std::string_view> fields) {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == key) return static_cast<int>(i);
    // Only A to Z are folded; other bytes must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].size() != key.size()) continue;
        bool same = true;
        for (size_t k = 0; k < key.size() && same; ++k) same = lower(key[k]) == lower(fields[i][k]);
        if (same) return static_cast<int>(i);
    }
    return -1;
}

std::string_view jsonKindName(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

Status bindStringFields(const boost::json::value& v,
                        std::span<const std::pair<std::string_view, std::string*>> fields) {
    // A null body binds nothing and succeeds.
    if (v.is_null()) return std::nullopt;
    if (!v.is_object())
        return errorf("json: cannot unmarshal {} into request object", jsonKindName(v));
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (auto& f : fields) names.push_back(f.first);
    for (auto& [k, val] : v.as_object()) {
        int idx = matchField(k, names);
        // Keys with no field, and null values, are skipped; two keys matching one field, such as
        // "name" and "NAME", both bind, so the later in the object wins.
        if (idx < 0 || val.is_null()) continue;
        // Any other kind, such as a number, fails and names the field; fields bound before it keep
        // their new values.
        if (!val.is_string())
            return errorf("json: cannot unmarshal {} into field {} of type string", jsonKindName(val),
                          names[static_cast<size_t>(idx)]);
        *fields[static_cast<size_t>(idx)].second = std::string(val.as_string());
    }
    return std::nullopt;
}

}  // namespace zv
