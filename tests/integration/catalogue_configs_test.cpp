// The configuration endpoints and the on-demand fetch through the built binary, against a real
// TLS catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "testutil.h"
#include "tls_server.h"

using namespace zvtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Sent with each catalogue request; the tests check that it arrives and never shows up in the
// service's logs.
const std::string kToken = "Q29uZmlnc0VuZHBvaW50VG9rZW4wMDAy";
const std::string kJson = "application/json; charset=utf-8";

// The catalogue's certificates live in certs, which is declared first so its directory exists when
// the catalogue member is constructed.
class CatalogueConfigs : public ::testing::Test {
protected:
    TempDir certs;
    TlsServer catalogue{certs.path()};
    std::unique_ptr<ServiceProcess> svc;

    void SetUp() override {
        // The list is not served: the store starts empty.
        svc = std::make_unique<ServiceProcess>(
            ServiceProcess::Options{.env = {{"ZOLVEK_CATALOGUE_URL", catalogue.baseURL()},
                                            {"ZOLVEK_CATALOGUE_TOKEN", kToken},
                                            {"ZOLVEK_CATALOGUE_CA_FILE", catalogue.caFile()}}});
        // Waiting for the failed start-up import (404, since the list path is not answered) means
        // each test starts after the import and with an empty store.
        ASSERT_TRUE(svc->waitForStderr(
            "failed to fetch configs on startup: API returned status code: 404"));
    }

    // Counts only per-region lookups, whose query carries regionId; adding a bool counts each
    // match as 1.
    size_t regionRequests() const {
        size_t n = 0;
        for (const auto& r : catalogue.requests()) n += r.path == "/api/v2/users";
        return n;
    }

    // The status, the exact body and the JSON content type are all checked; the body is printed
    // when the status differs.
    void expectAnswer(const HttpResponse& r, int status, const std::string& body) {
        EXPECT_EQ(r.status, status) << r.body;
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.header("content-type"), kJson);
    }
};

TEST_F(CatalogueConfigs, AddRefusesBadRequestsWithoutAskingTheCatalogue) {
    // An empty body fails in the decoder (EOF) before any field is checked.
    expectAnswer(svc->post("/api/v1/configs", ""), 400, R"({"error":"EOF"})");
    expectAnswer(svc->post("/api/v1/configs", "{}"), 400, R"({"error":"id is required"})");
    expectAnswer(svc->post("/api/v1/configs", R"({"id":"12"})"), 400,
                 R"({"error":"name and content are required"})");
    // Upper-case ID passes the id check, so the error moves on to the name; a null name counts as
    // missing.
    expectAnswer(svc->post("/api/v1/configs", R"({"ID":"12","Name":null})"), 400,
                 R"({"error":"name and content are required"})");
    // A numeric id is refused as well.
    EXPECT_EQ(svc->post("/api/v1/configs", R"({"id":12,"name":"x"})").status, 400);
    // None of these requests may reach the catalogue.
    EXPECT_EQ(regionRequests(), 0u);
}

TEST_F(CatalogueConfigs, AddMapsCatalogueAnswers) {
    catalogue.answerRegion("12", {404, "{}"});
    catalogue.answerRegion("13", {200, R"({"id":13,"name":"N","windows":""})"});
    catalogue.answerRegion("14", {500, "{}"});
    // The body is not JSON, so only the message prefix is compared, since the decoder's own text
    // follows it.
    catalogue.answerRegion("15", {200, "script-security 2"});
    // A payload raising script-security is refused with the offending line number, and no file is
    // kept for it.
    catalogue.answerRegion("16", {200, R"({"id":16,"windows":"client\nscript-security 2\n"})"});
    expectAnswer(svc->post("/api/v1/configs", R"({"id":"12","name":"Home"})"), 400,
                 R"({"error":"config with ID 12 not found"})");
    expectAnswer(svc->post("/api/v1/configs", R"({"id":"13","name":"Home"})"), 500,
                 R"({"error":"remote config does not include windows payload"})");
    expectAnswer(svc->post("/api/v1/configs", R"({"id":"14","name":"Home"})"), 400,
                 R"({"error":"API returned status code: 500 for ID 14"})");
    auto undecodable = svc->post("/api/v1/configs", R"({"id":"15","name":"Home"})");
    EXPECT_EQ(undecodable.status, 400);
    EXPECT_THAT(undecodable.body,
                HasSubstr(R"({"error":"failed to decode config response for ID 15: )"));
    expectAnswer(svc->post("/api/v1/configs", R"({"id":"16","name":"Home"})"), 500,
                 R"({"error":"configuration refused: line 2 raises script-security to 2"})");
    expectAnswer(svc->get("/api/v1/configs"), 200, R"({"configs":[]})");
    EXPECT_FALSE(fileExists(svc->configsDir() + "/16.ovpn"));
}

TEST_F(CatalogueConfigs, AddGetListDelete) {
    // The catalogue's own id 99 and name "Remote" are ignored; the entry is stored under the
    // requested id with the given name.
    catalogue.answerRegion(
        "a b&c", {200, R"({"id":99,"name":"Remote","ip":"1.2.3.4","windows":"client\n"})"});
    expectAnswer(svc->post("/api/v1/configs", R"({"id":"a b&c","name":"Home <1>"})"), 200,
                 R"({"message":"Configuration added successfully"})");
    auto reqs = catalogue.requests();
    ASSERT_EQ(reqs.back().path, "/api/v2/users");
    // The id is form-encoded: the space becomes + and & becomes %26.
    EXPECT_EQ(reqs.back().query, "regionId=a+b%26c");
    EXPECT_EQ(reqs.back().token, kToken);
    EXPECT_EQ(readFile(svc->configsDir() + "/a b&c.ovpn"), "client\n");

    // Space must be percent-encoded in the path, while & may stay raw.
    auto one = svc->get("/api/v1/configs/a%20b&c");
    EXPECT_EQ(one.status, 200);
    EXPECT_THAT(
        one.body,
        HasSubstr(R"({"config":{"id":"a b\u0026c","name":"Home \u003c1\u003e","created":")"));
    auto list = svc->get("/api/v1/configs");
    EXPECT_EQ(list.status, 200);
    EXPECT_THAT(list.body,
                HasSubstr(R"({"configs":[{"id":"a b\u0026c","name":"Home \u003c1\u003e")"));

    // Stored already: answered locally, the name stays and the catalogue is not asked.
    size_t before = regionRequests();
    // Adding an id that already exists is answered from the store and leaves the first name in
    // place.
    expectAnswer(svc->post("/api/v1/configs", R"({"id":"a b&c","name":"Other"})"), 200,
                 R"({"message":"Configuration already exists"})");
    EXPECT_EQ(regionRequests(), before);
    EXPECT_THAT(svc->get("/api/v1/configs/a%20b&c").body,
                HasSubstr(R"("name":"Home \u003c1\u003e")"));

    auto del = httpRequest(svc->port(), "DELETE", "/api/v1/configs/a%20b&c");
    expectAnswer(del, 200, R"({"message":"Configuration deleted successfully"})");
    // A second delete answers 400, while a GET of an unknown id answers 404.
    expectAnswer(httpRequest(svc->port(), "DELETE", "/api/v1/configs/a%20b&c"), 400,
                 R"({"error":"configuration not found: a b\u0026c"})");
    expectAnswer(svc->get("/api/v1/configs/nope"), 404,
                 R"({"error":"configuration not found: nope"})");
    expectAnswer(svc->get("/api/v1/configs"), 200, R"({"configs":[]})");
}

TEST_F(CatalogueConfigs, StatusAnswersWhileAnAddWaitsForTheCatalogue) {
    // The catalogue holds this answer for 5 s, longer than the 3 s limit on the requests below.
    catalogue.answerRegion("slow", {200, R"({"id":1,"windows":"w"})", std::chrono::seconds(5)});
    HttpResponse added;
    std::thread adder(
        [&] { added = svc->post("/api/v1/configs", R"({"id":"slow","name":"Slow"})"); });
    // Waiting until the catalogue has the request makes sure the add is in flight before status
    // and the list are asked for.
    ASSERT_TRUE(waitFor([&] { return regionRequests() == 1; }));
    auto status =
        httpRequest(svc->port(), "GET", "/api/v1/status", "", {}, std::chrono::seconds(3));
    auto list = httpRequest(svc->port(), "GET", "/api/v1/configs", "", {}, std::chrono::seconds(3));
    adder.join();
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(list.status, 200);
    // The delayed add must still succeed once the catalogue answers.
    EXPECT_EQ(added.status, 200) << added.body;
}

TEST_F(CatalogueConfigs, ConnectFetchesAMissingConfigUnderTheRequestedId) {
    // The catalogue's id 7 is ignored: the config is stored under "007", leading zeros kept, with
    // the default name "Config 007".
    catalogue.answerRegion("007", {200, R"({"id":7,"windows":"client\nremote 127.0.0.1 1194\n"})"});
    svc->post("/api/v1/connect", R"({"config_id":"007"})");
    EXPECT_TRUE(
        svc->waitForStderr("Config 007 not found locally, attempting to fetch from remote\n"));
    EXPECT_TRUE(svc->waitForStderr("Successfully fetched and added config 007 (Config 007)\n"));
    auto one = svc->get("/api/v1/configs/007");
    EXPECT_EQ(one.status, 200);
    EXPECT_THAT(one.body, HasSubstr(R"({"config":{"id":"007","name":"Config 007",)"));
    EXPECT_FALSE(fileExists(svc->configsDir() + "/7.ovpn"));
    EXPECT_EQ(readFile(svc->configsDir() + "/007.ovpn"), "client\nremote 127.0.0.1 1194\n");

    // Now local: a second request does not ask the catalogue again.
    size_t before = regionRequests();
    // The second connect finds the stored config and asks the catalogue nothing.
    svc->post("/api/v1/connect", R"({"config_id":"007"})");
    EXPECT_EQ(regionRequests(), before);
}

// A catalogue error, an undecodable body and an unknown id all give the same 404; an empty payload
// gives its own 500, and a refused plugin line only a generic 500.
TEST_F(CatalogueConfigs, ConnectAnswersWhenTheConfigCannotBeHad) {
    catalogue.answerRegion("500", {500, R"({"error":"catalogue says no"})"});
    catalogue.answerRegion("bad", {200, "<html>"});
    catalogue.answerRegion("empty", {200, R"({"id":3,"name":"E"})"});
    catalogue.answerRegion("plug", {200, R"({"id":4,"windows":"plugin /x.so"})"});
    const std::string notFound = R"({"error":"configuration not found locally or remotely"})";
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"missing"})"), 404, notFound);
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"500"})"), 404, notFound);
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"bad"})"), 404, notFound);
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"empty"})"), 500,
                 R"({"error":"remote config does not include windows payload"})");
    expectAnswer(svc->post("/api/v1/connect", R"({"config_id":"plug"})"), 500,
                 R"({"error":"failed to add configuration"})");
    // The catalogue's error text and the token must stay out of the log.
    EXPECT_THAT(svc->stderrText(), Not(HasSubstr("catalogue says no")));
    EXPECT_THAT(svc->stderrText(), Not(HasSubstr(kToken)));
    expectAnswer(svc->get("/api/v1/configs"), 200, R"({"configs":[]})");
}

}  // namespace
