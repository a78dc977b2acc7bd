// Reading catalogue bodies and encoding the query, without a network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue/config_service.h"

namespace {

// The full int64 range is accepted. Keys match case-insensitively, and a later duplicate wins
// ("first" then "NAME":"second" gives "second"). Unknown keys are skipped and only the first JSON
// value is read. 1.5, 1e2 and 1.0 are all refused as int64.
TEST(CatalogueDecode, EntryCases) {
    struct Case {
        std::string body;
        std::string error;  // "" when decoding succeeds
        int64_t id = 0;
        std::string name = "";
    };
    const std::vector<Case> cases = {
        {R"({"id":-3})", "", -3},
        {R"({"id":9223372036854775807})", "", INT64_MAX},
        {R"({"id":-9223372036854775808})", "", INT64_MIN},
        {R"({"id":0,"name":null})", "", 0, ""},
        {R"({"NAME":"upper"})", "", 0, "upper"},
        {R"({"name":"first","NAME":"second"})", "", 0, "second"},
        {R"({"unknown":[1,{"a":2}],"name":"n"})", "", 0, "n"},
        {R"({"id":5} {"id":6})", "", 5},
        {R"({"id":"5"})", "json: cannot unmarshal string into field id of type int64"},
        {R"({"id":1.5})", "json: cannot unmarshal number into field id of type int64"},
        {R"({"id":1e2})", "json: cannot unmarshal number into field id of type int64"},
        {R"({"id":1.0})", "json: cannot unmarshal number into field id of type int64"},
        {R"({"id":true})", "json: cannot unmarshal bool into field id of type int64"},
        {R"({"id":18446744073709551615})",
         "json: cannot unmarshal number 18446744073709551615 into field id of type int64"},
        {R"({"id":9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into field id of type int64"},
        {R"({"id":-9223372036854775809})",
         "json: cannot unmarshal number into field id of type int64"},
        {R"({"ip":5})", "json: cannot unmarshal number into field ip of type string"},
        {R"({"android":{}})", "json: cannot unmarshal object into field android of type string"},
        {R"("text")", "json: cannot unmarshal string into value of type RemoteConfig"},
        {"", "EOF"},
        {"   \n", "EOF"},
        {R"({"id":1)", "unexpected EOF"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        auto got = zv::decodeRemoteConfig(tc.body);
        if (tc.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->ID, tc.id);
            EXPECT_EQ(got->Name, tc.name);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message(), tc.error);
        }
    }
}

// Envelope keys ignore case too. A null element becomes an empty entry in its own position, so the
// three entries keep their indexes.
TEST(CatalogueDecode, ListKeepsOrderAndNullEntries) {
    auto got = zv::decodeRemoteConfigResponse(
        R"({"Result":"ok","RESPONSE":[{"id":2,"windows":"b"},null,{"id":1,"windows":"a"}]})");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Result, "ok");
    ASSERT_EQ(got->Response.size(), 3u);
    EXPECT_EQ(got->Response[0].ID, 2);
    EXPECT_EQ(got->Response[1].ID, 0);
    EXPECT_EQ(got->Response[1].Windows, "");
    EXPECT_EQ(got->Response[2].Windows, "a");

    // Errors inside list elements name the path as "response.id", and a non-object element names
    // the element type.
    auto bad = zv::decodeRemoteConfigResponse(R"({"response":[{"id":1},{"id":2.5}]})");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              "json: cannot unmarshal number into field response.id of type int64");
    auto notObject = zv::decodeRemoteConfigResponse(R"({"response":[7]})");
    ASSERT_FALSE(notObject.ok());
    EXPECT_EQ(notObject.error().message(),
              "json: cannot unmarshal number into field response of type RemoteConfig");
}

// Letters, digits and "-_.~" stay as they are, space becomes '+', and every other byte, NUL and
// 0xff included, becomes uppercase %XX.
TEST(CatalogueQuery, FormEncoding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"42", "regionId=42"},
        {"a b", "regionId=a+b"},
        {"a&b=c", "regionId=a%26b%3Dc"},
        {"AZaz09-_.~", "regionId=AZaz09-_.~"},
        {"+%/?#", "regionId=%2B%25%2F%3F%23"},
        {std::string("\x00\xff\n", 3), "regionId=%00%FF%0A"},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(zv::formEncodeQuery("regionId", id), want) << id;
}

}  // namespace
