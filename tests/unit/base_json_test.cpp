// JSON writing conventions and the reading rules for request bodies.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/json.h"

namespace {

// Returns the quoted, escaped form that appendJsonString appends.
std::string lit(std::string_view s) {
    std::string out;
    zv::appendJsonString(out, s);
    return out;
}

TEST(JsonString, Escaping) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
        // Invalid UTF-8: every byte that does not start a valid sequence becomes U+FFFD.
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},              // overlong
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // surrogate
        {"\xe2\x82" "A", R"("\ufffd\ufffdA")"},         // cut short
        {"\xe2\x82", R"("\ufffd\ufffd")"},              // cut by the end
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        // The trace shows which input failed, since the loop runs over all cases.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(lit(c.in), c.want);
    }
}

TEST(JsonWriter, CompactKeepsMemberOrder) {
    zv::JsonWriter w;
    // Members come out in the order written, not sorted, and member() writes its value as a
    // string.
    w.beginObject().member("z", "1").key("a").integer(-7).key("m").boolean(true).key("n").null();
    w.key("list").beginArray().integer(1).string("<").beginObject().endObject().endArray();
    w.key("k&").beginObject().endObject().endObject();
    EXPECT_EQ(w.str(), R"({"z":"1","a":-7,"m":true,"n":null,"list":[1,"\u003c",{}],"k\u0026":{}})");
}

// With indent 2, empty containers stay as {} and [], a colon is followed by one space, and there
// is no trailing newline.
TEST(JsonWriter, IndentedLikeMarshalIndent) {
    zv::JsonWriter w(2);
    w.beginObject();
    w.key("empty").beginObject().endObject();
    w.key("emptyList").beginArray().endArray();
    w.key("obj").beginObject().member("a", "x").key("b").beginArray().integer(1).integer(2).endArray().endObject();
    w.key("last").boolean(false);
    w.endObject();
    EXPECT_EQ(w.str(),
              "{\n"
              "  \"empty\": {},\n"
              "  \"emptyList\": [],\n"
              "  \"obj\": {\n"
              "    \"a\": \"x\",\n"
              "    \"b\": [\n"
              "      1,\n"
              "      2\n"
              "    ]\n"
              "  },\n"
              "  \"last\": false\n"
              "}");
    EXPECT_EQ(zv::JsonWriter(2).beginObject().endObject().str(), "{}");
}

TEST(JsonWriter, UnsetTime) {
    zv::JsonWriter w;
    w.beginObject().key("t").time(zv::Timestamp{}).endObject();
    // A default Timestamp is written as year 1, midnight UTC.
    EXPECT_EQ(w.str(), R"({"t":"0001-01-01T00:00:00Z"})");
}

// Only the first value is parsed and anything after it is ignored. Empty or blank input gives
// "EOF", and input that stops partway through a value gives "unexpected EOF".
TEST(JsonRead, FirstValueOnly) {
    struct Case {
        std::string in;
        std::string want;  // serialized value, or "error: <message>"
    };
    const Case cases[] = {
        {"", "error: EOF"},
        {" \n\t ", "error: EOF"},
        {R"({"a":)", "error: unexpected EOF"},
        {R"({"a":"b)", "error: unexpected EOF"},
        {R"({"a":1} trailing garbage)", R"({"a":1})"},
        {R"({"a":1}{"b":2})", R"({"a":1})"},
        {"  [1,2]", "[1,2]"},
        {"42", "42"},
        {"null", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = zv::parseFirstValue(c.in);
        // Expected errors are marked by the "error: " prefix; its 7 characters are cut off before
        // comparing.
        if (c.want.rfind("error: ", 0) == 0) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.want.substr(7));
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(boost::json::serialize(*r), c.want);
        }
    }
    auto bad = zv::parseFirstValue("{,}");
    ASSERT_FALSE(bad.ok());
    // Only the prefix is fixed; the detail after it comes from the parser.
    EXPECT_EQ(bad.error().message().rfind("invalid JSON: ", 0), 0u) << bad.error().message();
}

TEST(JsonRead, MatchFieldPrefersExact) {
    const std::string_view fields[] = {"Name", "name", "config_id"};
    // An exact match wins even over an earlier field, so "name" gives 1, not 0. Otherwise the
    // first case-insensitive match wins, so "NAME" gives 0.
    EXPECT_EQ(zv::matchField("name", fields), 1);
    EXPECT_EQ(zv::matchField("Name", fields), 0);
    EXPECT_EQ(zv::matchField("NAME", fields), 0);
    EXPECT_EQ(zv::matchField("Config_ID", fields), 2);
    // Underscores count, so "configid" matches nothing.
    EXPECT_EQ(zv::matchField("configid", fields), -1);
    EXPECT_EQ(zv::matchField("", fields), -1);
}

// The "keep" defaults show which fields a bind left untouched.
struct Req {
    std::string name = "keep";
    std::string configID = "keep";
};

zv::Status bindReq(std::string_view body, Req& r) {
    auto v = zv::parseFirstValue(body);
    // A parse error is returned as it is, before any field is touched.
    if (!v) return v.error();
    const std::pair<std::string_view, std::string*> fields[] = {{"name", &r.name}, {"config_id", &r.configID}};
    return zv::bindStringFields(*v, fields);
}

TEST(JsonRead, BindStringFields) {
    struct Case {
        std::string body;
        std::string err;  // empty: success
        std::string name, configID;
    };
    // A repeated key ends with the last value, a value after the first is ignored, null and
    // unknown or nested keys leave fields alone, a wrong type names the JSON kind and field and
    // assigns nothing, and a top-level null binds nothing without error.
    const Case cases[] = {
        {"", "EOF", "keep", "keep"},
        {R"({"name":"a","config_id":"b"})", "", "a", "b"},
        {R"({"NAME":"a","Config_Id":"b"})", "", "a", "b"},
        {R"({"name":"first","name":"second"})", "", "second", "keep"},
        {R"({"name":"a"} {"name":5})", "", "a", "keep"},
        {R"({"name":null,"config_id":"b"})", "", "keep", "b"},
        {R"({"other":5,"nested":{"name":1},"name":"a"})", "", "a", "keep"},
        {R"({"name":5})", "json: cannot unmarshal number into field name of type string", "keep", "keep"},
        {R"({"config_id":true})", "json: cannot unmarshal bool into field config_id of type string", "keep", "keep"},
        {R"({"name":["a"]})", "json: cannot unmarshal array into field name of type string", "keep", "keep"},
        {R"(["a"])", "json: cannot unmarshal array into request object", "keep", "keep"},
        {"null", "", "keep", "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Req r;
        auto err = bindReq(c.body, r);
        if (c.err.empty()) {
            EXPECT_EQ(err, std::nullopt) << err->message();
        } else {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->message(), c.err);
        }
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.configID, c.configID);
    }
}

}  // namespace
