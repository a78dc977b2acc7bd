// The catalogue client against a real TLS server on loopback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "catalogue/config_service.h"
#include "testutil.h"
#include "tls_server.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zvtest::CannedAnswer;

// The fixed token is searched for in the server's recorded requests and, in TokenNeverInErrors, in
// every error chain.
const std::string kToken = "Tk9sQ2F0YWxvZ3VlVG9rZW4xMjM0NTY3";
const std::string kList = "/api/v2/country-configs";
const std::string kUsers = "/api/v2/users";

// Every message in an error's chain, so a check covers the causes too.
std::string chain(const zv::Error& e) {
    std::string all;
    for (const zv::Error* p = &e; p; p = p->cause()) all += p->message() + "\n";
    return all;
}

class CatalogueClient : public ::testing::Test {
protected:
    // dir is declared before server because the server is built from dir's path.
    zvtest::TempDir dir;
    zvtest::TlsServer server{dir.path()};

    // Each call builds a fresh ConfigService for the server's URL and CA file. The 30 s default is
    // replaced in tests that need a short time limit.
    zv::ConfigService client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return zv::ConfigService(server.baseURL(), kToken, server.caFile(), timeout);
    }
};

// Entries keep the server's order, and missing fields stay zero or empty. The single request must
// be a GET with no query string and must carry the exact token.
TEST_F(CatalogueClient, FetchAllSendsTokenAndKeepsOrder) {
    server.answerPath(kList, {200, R"({"result":"ok","response":[
        {"id":3,"name":"Three","ip":"10.0.0.3","windows":"w3","android":"a3"},
        {"id":1,"name":"","ip":"10.0.0.1","windows":"w1"},
        {"id":2,"windows":"w2"}]})"});
    auto got = client().FetchAll();
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].ID, 3);
    EXPECT_EQ((*got)[0].Name, "Three");
    EXPECT_EQ((*got)[0].IP, "10.0.0.3");
    EXPECT_EQ((*got)[0].Windows, "w3");
    EXPECT_EQ((*got)[0].Android, "a3");
    EXPECT_EQ((*got)[1].ID, 1);
    EXPECT_EQ((*got)[2].ID, 2);
    EXPECT_EQ((*got)[2].Name, "");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, kList);
    EXPECT_EQ(reqs[0].query, "");
    EXPECT_TRUE(reqs[0].hasToken);
    EXPECT_EQ(reqs[0].token, kToken);
}

struct AnswerCase {
    CannedAnswer answer;
    std::string error;  // "" for success
    // When set, the decoder's text after the prefix may vary, but a wrapped cause is still
    // required.
    bool prefixOnly = false;  // error is the message's beginning, and a cause is wrapped
};

template <class T>
void expectError(const zv::Result<T>& got, const AnswerCase& tc) {
    ASSERT_FALSE(got.ok());
    if (tc.prefixOnly) {
        EXPECT_THAT(got.error().message(), StartsWith(tc.error));
        EXPECT_NE(got.error().cause(), nullptr);
    } else {
        EXPECT_EQ(got.error().message(), tc.error);
    }
}

// A 200 without "response", with a null one, or with text after the first complete object all
// succeed with an empty list. Any non-200 status, 302 included, fails before the body is read. An
// empty body reports EOF, a truncated one "unexpected EOF", and a type mismatch names the field
// path and the expected type.
TEST_F(CatalogueClient, FetchAllAnswers) {
    const std::vector<AnswerCase> cases = {
        {{200, R"({"result":"ok"})"}, ""},
        {{200, R"({"response":null})"}, ""},
        {{200, R"({"response":[]} trailing garbage)"}, ""},
        {{500, R"({"response":[]})"}, "API returned status code: 500"},
        {{404, ""}, "API returned status code: 404"},
        {{302, ""}, "API returned status code: 302"},
        {{200, ""}, "failed to decode response: EOF"},
        {{200, R"({"response":[)"}, "failed to decode response: unexpected EOF"},
        {{200, "<html>oops</html>"}, "failed to decode response: ", true},
        {{200, R"({"response":{"id":1}})"},
         "failed to decode response: json: cannot unmarshal object into field response of type "
         "[]RemoteConfig"},
        {{200, R"({"response":[{"id":"1"}]})"},
         "failed to decode response: json: cannot unmarshal string into field response.id of type "
         "int64"},
        {{200, R"({"result":7})"},
         "failed to decode response: json: cannot unmarshal number into field result of type "
         "string"},
        {{200, R"([1,2])"},
         "failed to decode response: json: cannot unmarshal array into value of type "
         "RemoteConfigResponse"},
    };
    // One client serves every case; answerPath replaces the canned answer before each fetch.
    auto c = client();
    for (const auto& tc : cases) {
        server.answerPath(kList, tc.answer);
        auto got = c.FetchAll();
        SCOPED_TRACE(tc.answer.body);
        if (tc.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_TRUE(got->empty());
        } else {
            expectError(got, tc);
        }
    }
}

// A count of one request shows that nothing was ever asked for /elsewhere; the 301 itself is the
// error.
TEST_F(CatalogueClient, RedirectIsNotFollowed) {
    server.answerPath(kList, {301, ""});
    server.answerPath("/elsewhere", {200, R"({"response":[{"id":1,"windows":"w"}]})"});
    auto got = client().FetchAll();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "API returned status code: 301");
    EXPECT_EQ(server.requestCount(), 1u);
}

// A 404 gets its own "not found" message, while other non-200 statuses add "for ID 42". An
// envelope body decodes as an entry with ID 0 because its keys are not entry fields.
TEST_F(CatalogueClient, FetchConfigByIdAnswers) {
    const std::vector<AnswerCase> cases = {
        {{404, "whatever"}, "config with ID 42 not found"},
        {{500, "{}"}, "API returned status code: 500 for ID 42"},
        {{403, ""}, "API returned status code: 403 for ID 42"},
        {{200, "not json"}, "failed to decode config response for ID 42: ", true},
        {{200, ""}, "failed to decode config response for ID 42: EOF"},
        {{200, R"({"id":7.5})"},
         "failed to decode config response for ID 42: json: cannot unmarshal number into field id "
         "of type int64"},
        {{200, R"({"windows":["x"]})"},
         "failed to decode config response for ID 42: json: cannot unmarshal array into field "
         "windows of type string"},
        {{200, R"({"result":"ok","response":{"id":42}})"},
         ""},  // an envelope decodes to an empty entry
    };
    auto c = client();
    for (const auto& tc : cases) {
        server.answerRegion("42", tc.answer);
        SCOPED_TRACE(tc.answer.body);
        auto got = c.FetchConfigById("42");
        if (tc.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().message();
            EXPECT_EQ(got->ID, 0);
        } else {
            expectError(got, tc);
        }
    }
}

// Key case is ignored ("ID", "Name"), a null string reads as empty, and the unknown "extra" object
// is skipped. A body of "null" or "{}" yields an all-empty entry.
TEST_F(CatalogueClient, FetchConfigByIdDecodesEntry) {
    server.answerRegion(
        "7",
        {200,
         R"({"ID":7,"Name":"Seven","ip":null,"windows":"client\nremote a 1194\n","extra":{"x":1}})"});
    auto got = client().FetchConfigById("7");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ID, 7);
    EXPECT_EQ(got->Name, "Seven");
    EXPECT_EQ(got->IP, "");
    EXPECT_EQ(got->Windows, "client\nremote a 1194\n");

    for (std::string body : {"null", "{}"}) {
        server.answerRegion("8", {200, body});
        auto empty = client().FetchConfigById("8");
        ASSERT_TRUE(empty.ok()) << body;
        EXPECT_EQ(empty->ID, 0);
        EXPECT_EQ(empty->Name + empty->IP + empty->Windows + empty->Android, "");
    }
}

// The empty id is refused before any connection is made, so the server records no request.
TEST_F(CatalogueClient, EmptyIdSendsNothing) {
    auto got = client().FetchConfigById("");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "config id is required");
    EXPECT_EQ(server.requestCount(), 0u);
}

// Space becomes '+'. '&', '/', '+' and '%' and each UTF-8 byte become %XX, while '~', '-', '_' and
// '.' stay literal. The id is sent as the regionId parameter on the users path.
TEST_F(CatalogueClient, QueryIsFormEncoded) {
    const std::string id = "a b&c/\xC3\xA9~-_.+%";
    server.answerRegion(id, {200, R"({"id":1,"windows":"w"})"});
    auto got = client().FetchConfigById(id);
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, kUsers);
    EXPECT_EQ(reqs[0].query, "regionId=a+b%26c%2F%C3%A9~-_.%2B%25");
    EXPECT_EQ(reqs[0].token, kToken);
}

// The body is 17 MiB of 'x' plus the JSON wrapper, more than the 16777216-byte (16 MiB) limit, and
// the overrun is reported as a decode error.
TEST_F(CatalogueClient, OversizedBodyFailsDecoding) {
    std::string huge =
        R"({"response":[{"id":1,"windows":")" + std::string(17u << 20, 'x') + R"("}]})";
    server.answerPath(kList, {200, huge});
    auto got = client().FetchAll();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "failed to decode response: response body exceeds 16777216 bytes");
}

// With the answer cut off, both calls must fail with their decode prefixes rather than return the
// partial JSON.
TEST_F(CatalogueClient, CutOffBodyFailsDecoding) {
    server.answerPath(kList, {200, R"({"response":[{"id":1})", {}, true});
    auto got = client().FetchAll();
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), StartsWith("failed to decode response: "));
    server.answerRegion("5", {200, R"({"id":5,"windows":"w"})", {}, true});
    auto one = client().FetchConfigById("5");
    ASSERT_FALSE(one.ok());
    EXPECT_THAT(one.error().message(), StartsWith("failed to decode config response for ID 5: "));
}

// The server holds its answers for 20 s but the client allows only 300 ms. Both calls must fail
// with "timed out" under their own prefixes.
TEST_F(CatalogueClient, TimeLimitEndsAHangingRequest) {
    server.answerPath(kList, {200, "{}", std::chrono::seconds(20)});
    server.answerRegion("9", {200, "{}", std::chrono::seconds(20)});
    auto c = client(std::chrono::milliseconds(300));
    auto all = c.FetchAll();
    ASSERT_FALSE(all.ok());
    EXPECT_THAT(all.error().message(), StartsWith("failed to fetch configs: "));
    EXPECT_THAT(all.error().message(), HasSubstr("timed out"));
    ASSERT_NE(all.error().cause(), nullptr);
    auto one = c.FetchConfigById("9");
    ASSERT_FALSE(one.ok());
    EXPECT_THAT(one.error().message(), StartsWith("failed to fetch config by ID 9: "));
    EXPECT_THAT(one.error().message(), HasSubstr("timed out"));
}

// With an empty CA path the test's certificate is not accepted, and no request reaches the server.
TEST_F(CatalogueClient, UntrustedCertificateFails) {
    server.answerPath(kList, {200, "{}"});
    server.answerRegion("1", {200, "{}"});
    zv::ConfigService noCA(server.baseURL(), kToken, "");
    auto all = noCA.FetchAll();
    ASSERT_FALSE(all.ok());
    EXPECT_THAT(all.error().message(), StartsWith("failed to fetch configs: "));
    auto one = noCA.FetchConfigById("1");
    ASSERT_FALSE(one.ok());
    EXPECT_THAT(one.error().message(), StartsWith("failed to fetch config by ID 1: "));
    EXPECT_EQ(server.requestCount(), 0u);
}

// The CA is trusted, but the certificate names only another host, so the connection fails before
// any request is made.
TEST(CatalogueClientTls, CertificateForAnotherHostFails) {
    zvtest::TempDir dir;
    zvtest::TlsServer server(dir.path(), {"DNS:catalogue.example"});
    server.answerPath(kList, {200, "{}"});
    zv::ConfigService c(server.baseURL(), kToken, server.caFile());
    auto got = c.FetchAll();
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), StartsWith("failed to fetch configs: "));
    EXPECT_EQ(server.requestCount(), 0u);
}

// An empty or non-https URL fails when the request is built, with the same text for both calls. A
// missing CA file fails at fetch time under each call's own prefix. Port 1 is never contacted,
// because each case fails first.
TEST(CatalogueClientSettings, BadSettingsFailEveryFetch) {
    struct Case {
        std::string url, caFile, allError, oneError;
    };
    const std::vector<Case> cases = {
        {"", "", "failed to create request: catalogue URL is not set (ZOLVEK_CATALOGUE_URL)",
         "failed to create request: catalogue URL is not set (ZOLVEK_CATALOGUE_URL)"},
        {"http://127.0.0.1:1/api/v2", "",
         "failed to create request: catalogue URL \"http://127.0.0.1:1/api/v2\" does not use https",
         "failed to create request: catalogue URL \"http://127.0.0.1:1/api/v2\" does not use "
         "https"},
        {"https://127.0.0.1:1/api/v2", "/nonexistent/ca.pem",
         "failed to fetch configs: cannot read CA file \"/nonexistent/ca.pem\"",
         "failed to fetch config by ID 3: cannot read CA file \"/nonexistent/ca.pem\""},
    };
    for (const auto& tc : cases) {
        zv::ConfigService c(tc.url, kToken, tc.caFile);
        auto all = c.FetchAll();
        ASSERT_FALSE(all.ok());
        EXPECT_EQ(all.error().message(), tc.allError);
        ASSERT_NE(all.error().cause(), nullptr);
        auto one = c.FetchConfigById("3");
        ASSERT_FALSE(one.ok());
        EXPECT_EQ(one.error().message(), tc.oneError);
    }
}

// The token is placed in error bodies, in JSON that fails to decode, and in a slow answer that
// times out; an untrusted connection is added last. FetchAll fails for all five answers, and
// FetchConfigById is recorded only when it fails, which gives the ten-error floor.
TEST_F(CatalogueClient, TokenNeverInErrors) {
    auto c = client(std::chrono::milliseconds(300));
    std::vector<zv::Error> errors;
    for (CannedAnswer a :
         {CannedAnswer{500, kToken}, CannedAnswer{404, kToken}, CannedAnswer{200, kToken},
          CannedAnswer{200,
                       R"({"id":")" + kToken + R"(","response":[{"id":")" + kToken + R"("}]})"},
          CannedAnswer{200, "{}", std::chrono::seconds(10)}}) {
        server.answerPath(kList, a);
        server.answerRegion("1", a);
        auto all = c.FetchAll();
        ASSERT_FALSE(all.ok());
        errors.push_back(all.error());
        auto one = c.FetchConfigById("1");
        if (!one.ok()) errors.push_back(one.error());
    }
    zv::ConfigService untrusted(server.baseURL(), kToken, "");
    errors.push_back(untrusted.FetchAll().error());
    EXPECT_GE(errors.size(), 10u);
    for (const auto& e : errors) EXPECT_THAT(chain(e), ::testing::Not(HasSubstr(kToken)));
}

// CR and LF in the token must be refused at construction. The output is redirected only around the
// constructor, so the log holds the refusal without echoing any of the token.
TEST_F(CatalogueClient, TokenWithControlCharactersIsRefused) {
    const std::string bad = "abc\r\nX-Injected: 1";
    zvtest::TempDir logDir;
    int fd = ::open((logDir / "log").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    zv::redirectOutputForTest(-1, fd);
    zv::ConfigService c(server.baseURL(), bad, server.caFile());
    zv::redirectOutputForTest(-1, -1);
    ::close(fd);
    std::string log = zvtest::readFile(logDir / "log");
    EXPECT_THAT(log, HasSubstr("catalogue token refused: it contains control characters"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("abc")));

    // After the refusal, requests still go out with the token field present but empty.
    server.answerPath(kList, {200, "{}"});
    ASSERT_TRUE(c.FetchAll().ok());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].hasToken);
    EXPECT_EQ(reqs[0].token, "");
}

// Eight threads make three 50 ms-delayed calls each on one shared client. Each thread must see
// only its own region's answer, and exactly 24 requests must reach the server.
TEST_F(CatalogueClient, ConcurrentFetchesGetTheirOwnAnswers) {
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i)
        server.answerRegion(
            std::to_string(i),
            {200, "{\"id\":" + std::to_string(i) + ",\"windows\":\"w" + std::to_string(i) + "\"}",
             std::chrono::milliseconds(50)});
    auto c = client();
    std::vector<std::string> results(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                for (int round = 0; round < 3; ++round) {
                    auto got = c.FetchConfigById(std::to_string(i));
                    results[static_cast<size_t>(i)] +=
                        got.ok() ? got->Windows + ";" : got.error().message() + ";";
                }
            });
    }
    for (int i = 0; i < kThreads; ++i) {
        std::string w = "w" + std::to_string(i) + ";";
        EXPECT_EQ(results[static_cast<size_t>(i)], w + w + w);
    }
    EXPECT_EQ(server.requestCount(), 3u * kThreads);
}

}  // namespace
