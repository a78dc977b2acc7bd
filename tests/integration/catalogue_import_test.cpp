// The start-up import through the built binary, against a real TLS catalogue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "testutil.h"
#include "tls_server.h"

using namespace zvtest;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kToken = "c2VjcmV0Q2F0YWxvZ3VlVG9rZW4wMDAx";

class CatalogueImport : public ::testing::Test {
protected:
    TempDir certs;
    TlsServer catalogue{certs.path()};

    // Each call starts a new service; extra entries replace the defaults, so an empty value sets a
    // variable to empty rather than removing it.
    std::unique_ptr<ServiceProcess> start(std::map<std::string, std::string> extra = {}) {
        std::map<std::string, std::string> env = {{"ZOLVEK_CATALOGUE_URL", catalogue.baseURL()},
                                                  {"ZOLVEK_CATALOGUE_TOKEN", kToken},
                                                  {"ZOLVEK_CATALOGUE_CA_FILE", catalogue.caFile()}};
        for (auto& [k, v] : extra) env[k] = v;
        return std::make_unique<ServiceProcess>(ServiceProcess::Options{.env = env});
    }
};

// Covers the fallbacks: 7 has an empty name and takes its ip, 8 has neither and becomes "Config
// 8", 9 has an empty payload and is skipped, -3 keeps its sign in the file name, 10 loads a plugin
// and is refused, and the second 12 replaces the first in both content and name.
TEST_F(CatalogueImport, StoresEntriesWithNamesAndFallbacks) {
    catalogue.answerPath("/api/v2/country-configs", {200, R"({"result":"ok","response":[
        {"id":7,"name":"","ip":"10.0.0.1","windows":"client\nremote 10.0.0.1 1194\n"},
        {"id":8,"windows":"w8"},
        {"id":9,"name":"Nine","ip":"10.0.0.9","windows":""},
        {"id":-3,"name":"Minus","windows":"w-3"},
        {"id":10,"name":"Plug","windows":"client\nplugin /tmp/x.so\n"},
        {"id":11,"name":"Eleven","ip":"10.0.0.11","windows":"w11"},
        {"id":12,"name":"Older","windows":"first"},
        {"id":12,"name":"Newer","windows":"second"}]})"});
    auto svc = start();
    // The last entry's message is awaited; the checks after it expect the earlier entries' lines
    // to be in stderr already.
    ASSERT_TRUE(svc->waitForStderr("Added configuration: Newer (12)"));
    std::string err = svc->stderrText();
    EXPECT_THAT(err, HasSubstr("skipping config 9: empty windows config payload\n"));
    EXPECT_THAT(
        err, HasSubstr("failed to add config 10: configuration refused: line 2 loads a plugin\n"));
    EXPECT_THAT(err, Not(HasSubstr(kToken)));
    EXPECT_THAT(svc->stdoutText(), Not(HasSubstr(kToken)));

    EXPECT_EQ(readFile(svc->configsDir() + "/7.ovpn"), "client\nremote 10.0.0.1 1194\n");
    EXPECT_EQ(readFile(svc->configsDir() + "/-3.ovpn"), "w-3");
    EXPECT_EQ(readFile(svc->configsDir() + "/12.ovpn"), "second");
    EXPECT_FALSE(fileExists(svc->configsDir() + "/9.ovpn"));
    EXPECT_FALSE(fileExists(svc->configsDir() + "/10.ovpn"));

    struct Want {
        std::string id, name;
    };
    for (const Want& w : {Want{"7", "10.0.0.1"}, Want{"8", "Config 8"}, Want{"-3", "Minus"},
                          Want{"11", "Eleven"}, Want{"12", "Newer"}}) {
        auto r = svc->get("/api/v1/configs/" + w.id);
        EXPECT_EQ(r.status, 200) << w.id;
        EXPECT_THAT(r.body, HasSubstr(R"({"config":{"id":")" + w.id + R"(","name":")" + w.name +
                                      R"(","created":")"));
    }
    EXPECT_EQ(svc->get("/api/v1/configs/9").status, 404);
    EXPECT_EQ(svc->get("/api/v1/configs/10").status, 404);

    auto reqs = catalogue.requests();
    // Exactly one request: the import fetches the list only and makes no per-region lookups.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/v2/country-configs");
    EXPECT_EQ(reqs[0].token, kToken);
}

TEST_F(CatalogueImport, FailuresAreLoggedAndTheServiceRunsOn) {
    struct Case {
        std::map<std::string, std::string> env;
        CannedAnswer answer;
        std::string line;
    };
    // Each case changes one thing and expects a log line, compared as a prefix where a lower-level
    // error text follows, and the service must still answer with an empty list; an empty URL fails
    // before any request, and an empty CA file makes the fetch itself fail.
    const std::vector<Case> cases = {
        {{}, {500, "{}"}, "failed to fetch configs on startup: API returned status code: 500\n"},
        {{}, {200, "not json"}, "failed to fetch configs on startup: failed to decode response: "},
        {{{"ZOLVEK_CATALOGUE_URL", ""}},
         {200, "{}"},
         "failed to fetch configs on startup: failed to create request: catalogue URL is not set "
         "(ZOLVEK_CATALOGUE_URL)\n"},
        {{{"ZOLVEK_CATALOGUE_CA_FILE", ""}},
         {200, "{}"},
         "failed to fetch configs on startup: failed to fetch configs: "},
    };
    for (const auto& tc : cases) {
        // The answer is set again for each case, and the service started in the loop body ends
        // with each iteration.
        catalogue.answerPath("/api/v2/country-configs", tc.answer);
        auto svc = start(tc.env);
        EXPECT_TRUE(svc->waitForStderr(tc.line)) << tc.line << "\n" << svc->stderrText();
        auto r = svc->get("/api/v1/configs");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"configs":[]})");
        EXPECT_THAT(svc->stderrText(), Not(HasSubstr(kToken)));
    }
}

TEST_F(CatalogueImport, TokenWithControlCharactersIsRefusedAtStart) {
    catalogue.answerPath("/api/v2/country-configs", {200, R"({"response":[]})"});
    auto svc = start({{"ZOLVEK_CATALOGUE_TOKEN", "abc\tdef"}});
    // A token with a tab is refused at start, yet the import still runs.
    EXPECT_TRUE(svc->waitForStderr("catalogue token refused: it contains control characters"));
    ASSERT_TRUE(waitFor([&] { return catalogue.requestCount() == 1; }));
    // The one request arrives with no token, and no part of the refused token is logged.
    EXPECT_EQ(catalogue.requests()[0].token, "");
    EXPECT_THAT(svc->stderrText(), Not(HasSubstr("abc")));
}

TEST_F(CatalogueImport, StatusAnswersWhileTheImportHangs) {
    // The list is held back for 5 s, so the import is still waiting when status is asked with a 3
    // s limit.
    catalogue.answerPath(
        "/api/v2/country-configs",
        {200, R"({"response":[{"id":1,"windows":"w"}]})", std::chrono::seconds(5)});
    auto svc = start();
    ASSERT_TRUE(waitFor([&] { return catalogue.requestCount() == 1; }));
    // The import is still waiting for its answer; the API must not be.
    auto r = httpRequest(svc->port(), "GET", "/api/v1/status", "", {}, std::chrono::seconds(3));
    EXPECT_EQ(r.status, 200);
    // Once the delayed answer arrives, the entry is stored with the default name.
    EXPECT_TRUE(svc->waitForStderr("Added configuration: Config 1 (1)"));
}

}  // namespace
