#pragma once
// JSON writing with exact member order and the escaping every answer, stream message and the
// state file share; and the reading rules for request and catalogue bodies.
#include <boost/json/value.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zv {

// Appends s as a JSON string literal: <, >, & and U+2028/U+2029 as \u escapes, invalid UTF-8
// as \ufffd.
void appendJsonString(std::string& out, std::string_view s);

class JsonWriter {
public:
    // indent 0 writes compact JSON; otherwise one member per line with that many blanks per level.
    explicit JsonWriter(int indent = 0) : indent_(indent) {}

    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    JsonWriter& key(std::string_view name);
    JsonWriter& string(std::string_view s);
    JsonWriter& integer(int64_t v);
    JsonWriter& boolean(bool v);
    JsonWriter& null();
    JsonWriter& time(const Timestamp& t) { return string(formatRFC3339(t)); }
    // Convenience for "key": "string" pairs.
    JsonWriter& member(std::string_view name, std::string_view s) { return key(name).string(s); }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    JsonWriter& open(char c);
    JsonWriter& close(char c);
    void beforeValue();
    void newline(size_t depth);

    int indent_;
    std::string out_;
    std::vector<int> counts_;  // members written so far, per open container
    bool afterKey_ = false;
};

// Reads only the first JSON value of text (what follows it is ignored). An empty or blank
// text fails with "EOF", a cut-off one with "unexpected EOF".
Result<boost::json::value> parseFirstValue(std::string_view text);

// Index of the field a JSON key binds to: an exact match first, else one that differs only in
// ASCII letter case; -1 when none.
int matchField(std::string_view key, std::span<const std::string_view> fields);

// Binds an object's string members into targets (request records of string fields): unknown
// keys ignored, null leaves a field as it is, any other non-string fails.
Status bindStringFields(const boost::json::value& v,
                        std::span<const std::pair<std::string_view, std::string*>> fields);

// Name of a JSON value's kind as decoding errors state it ("number", "array", ...).
std::string_view jsonKindName(const boost::json::value& v);

}  // namespace zv
