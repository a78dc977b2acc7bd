// Catalogue client on libcurl: one easy handle per request, so concurrent calls share nothing.
#include "catalogue/config_service.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <mutex>

#include "base/log.h"

namespace zv {

namespace {

// Far above any real catalogue; keeps a runaway answer from exhausting memory.
constexpr size_t kMaxBodyBytes = 16u << 20;

// Unset variables read as empty. An empty URL is refused when a request is built, and an empty CA
// path means no extra bundle.
const char* envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A token with control characters could end the header line and add others of its own.
std::string acceptableToken(std::string token) {
    // Tab counts as a control character here, while bytes 0x80 and above pass.
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7F) {
            logf(
                "catalogue token refused: it contains control characters; requests are sent "
                "without a token");
            // With an empty token, get sends an empty X-Auth-Token header.
            return "";
        }
    }
    return token;
}

// The extra authorities can be added to curl's own store only when curl runs on the same
// OpenSSL as this program; otherwise the bundle replaces curl's default one.
bool curlSharesOurOpenSSL() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version) return false;
    // Only the major version is compared, e.g. the prefix "OpenSSL/3." when built against major 3;
    // the name of any other TLS backend fails the test.
    std::string expected = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    return std::string(info->ssl_version).rfind(expected, 0) == 0;
}

}  // namespace

void initCatalogueClient() {
    static std::once_flag once;
    // call_once makes later calls no-ops, even when several threads call at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the certificates parsed from the bundle and frees them on destruction. Copying is deleted
// because two copies would free the same certificates.
struct ConfigService::ExtraCAs {
    std::vector<X509*> certs;
    std::string loadError;  // set when the bundle cannot be used: every request then fails

    explicit ExtraCAs(const std::string& path) {
        BIO* bio = BIO_new_file(path.c_str(), "r");
        if (!bio) {
            loadError = fmt::format("cannot read CA file {}", quote(path));
            ERR_clear_error();
            return;
        }
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            certs.push_back(cert);
        BIO_free(bio);
        ERR_clear_error();  // the loop ends on a "no start line" error at the end of the file
        if (certs.empty())
            loadError = fmt::format("no certificate found in CA file {}", quote(path));
    }
    ~ExtraCAs() {
        for (X509* c : certs) X509_free(c);
    }
    ExtraCAs(const ExtraCAs&) = delete;
    ExtraCAs& operator=(const ExtraCAs&) = delete;

    // SSL context callback that curl calls while setting up a TLS connection. It adds every loaded
    // certificate to that context's store, alongside curl's default authorities.
    static CURLcode addToContext(CURL*, void* sslctx, void* self) {
        auto* cas = static_cast<const ExtraCAs*>(self);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
        for (X509* c : cas->certs) X509_STORE_add_cert(store, c);
        ERR_clear_error();  // a certificate already present is not a failure
        return CURLE_OK;
    }
};

struct ConfigService::Reply {
    long status = 0;      // 0: no answer (nothing or no status line received)
    std::string failure;  // why the transfer failed, empty when it completed
    std::string body;
    bool tooLarge = false;
};

namespace {

struct Transfer {
    CURL* handle = nullptr;
    long status = 0;
    std::string body;
    bool tooLarge = false;
};

// Write callback. The status code is fetched on the first chunk, and returning 0 instead of len
// makes curl abort with a write error, which get records as the failure.
size_t onBody(char* data, size_t size, size_t count, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t len = size * count;
    if (t->status == 0) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status != 200) return 0;  // other bodies are not read: stop the transfer
    // The cap is 16 MiB (16 << 20 = 16777216 bytes). A body that would pass it is cut off and
    // flagged rather than kept in part.
    if (t->body.size() + len > kMaxBodyBytes) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(data, len);
    return len;
}

}  // namespace

ConfigService::ConfigService(std::string b, std::string t, std::string c,
                             std::chrono::milliseconds limit)
    : baseURL(std::move(b)),
      authToken(acceptableToken(std::move(t))),
      caFile(std::move(c)),
      timeout(limit) {
    initCatalogueClient();
    if (!caFile.empty()) {
        // A bundle that fails to load is still kept, so that each request fails instead of going
        // out with only the default authorities.
        auto cas = std::make_unique<ExtraCAs>(caFile);
        if (!cas->loadError.empty())
            logf("catalogue CA file not usable, catalogue requests will fail: {}", cas->loadError);
        extraCAs = std::move(cas);
    }
}

ConfigService::~ConfigService() = default;

Result<std::string> ConfigService::requestURL(const std::string& path,
                                              const std::string& query) const {
    if (baseURL.empty()) return Error("catalogue URL is not set (ZOLVEK_CATALOGUE_URL)");
    const std::string text = baseURL + path;  // the parsed view points into it
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return errorf("parse {}: {}", quote(baseURL), parsed.error().message());
    // The token travels in a header: never over plain HTTP.
    if (parsed->scheme_id() != boost::urls::scheme::https)
        return errorf("catalogue URL {} does not use https", quote(baseURL));
    if (parsed->encoded_host().empty())
        return errorf("catalogue URL {} has no host", quote(baseURL));
    boost::urls::url u(*parsed);
    if (!query.empty()) u.set_encoded_query(query);
    return std::string(u.buffer());
}

// Runs one blocking GET on a fresh handle. Transport problems are reported in Reply.failure, with
// status 0 when no status line arrived.
ConfigService::Reply ConfigService::get(const std::string& url) const {
    Reply reply;
    if (extraCAs && !extraCAs->loadError.empty()) {
        reply.failure = extraCAs->loadError;
        return reply;
    }
    CURL* h = curl_easy_init();
    if (!h) {
        reply.failure = "cannot create an HTTP handle";
        return reply;
    }
    Transfer transfer;
    transfer.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    // An empty value is sent as an empty header ("Name;"), not dropped ("Name:").
    std::string tokenHeader = authToken.empty() ? "X-Auth-Token;" : "X-Auth-Token: " + authToken;
    curl_slist* headers = curl_slist_append(nullptr, tokenHeader.c_str());

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Keeps curl from using signals for its timeouts, which matters when several threads make
    // requests.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // A redirect would carry the token to wherever the Location points.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to match the host name.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (extraCAs) {
        // Stops at the first step that fails. The fallback then clears any callback already set
        // and points curl at the bundle file instead of its default store.
        bool added =
            curlSharesOurOpenSSL() &&
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ExtraCAs::addToContext) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, extraCAs.get()) == CURLE_OK;
        if (!added) {
            curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
            curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        }
    }
    // errbuf lives on this stack frame, and the handle is cleaned up before errbuf goes out of
    // scope.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    // The status is read again here because onBody sets it only when a body chunk arrives, e.g. a
    // 204 answer with no body.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle is cleaned up first because it still refers to the header list.
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);

    reply.status = status;
    reply.body = std::move(transfer.body);
    reply.tooLarge = transfer.tooLarge;
    // The error buffer's text is more specific than the generic message for rc.
    if (rc != CURLE_OK) reply.failure = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (status == 0 && reply.failure.empty()) reply.failure = "no answer";
    return reply;
}

// Turns a Reply into a result in this order: status 0 is a transport failure; any status other
// than 200 is reported by its code, even if the body read was aborted; and a 200 with a failure
// means the body was cut off.
Result<std::vector<RemoteConfig>> ConfigService::FetchAll() {
    auto url = requestURL("/country-configs", "");
    if (!url) return wrapf(url.error(), "failed to create request: {}", url.error().message());
    Reply r = get(*url);
    if (r.status == 0) {
        Error cause(r.failure);
        return wrapf(cause, "failed to fetch configs: {}", cause.message());
    }
    if (r.status != 200) return errorf("API returned status code: {}", r.status);
    auto decoded = [&]() -> Result<RemoteConfigResponse> {
        if (r.tooLarge) return errorf("response body exceeds {} bytes", kMaxBodyBytes);
        if (!r.failure.empty()) return Error(r.failure);  // cut off while reading the body
        return decodeRemoteConfigResponse(r.body);
    }();
    if (!decoded)
        return wrapf(decoded.error(), "failed to decode response: {}", decoded.error().message());
    return std::move(decoded->Response);
}

// Same flow as FetchAll, but against /users with a form-encoded regionId, e.g. id 7 gives
// ?regionId=7; a 404 is reported as not found.
Result<RemoteConfig> ConfigService::FetchConfigById(const std::string& id) {
    if (id.empty()) return Error("config id is required");
    auto url = requestURL("/users", formEncodeQuery("regionId", id));
    if (!url) return wrapf(url.error(), "failed to create request: {}", url.error().message());
    Reply r = get(*url);
    if (r.status == 0) {
        Error cause(r.failure);
        return wrapf(cause, "failed to fetch config by ID {}: {}", id, cause.message());
    }
    if (r.status == 404) return errorf("config with ID {} not found", id);
    if (r.status != 200) return errorf("API returned status code: {} for ID {}", r.status, id);
    auto decoded = [&]() -> Result<RemoteConfig> {
        if (r.tooLarge) return errorf("response body exceeds {} bytes", kMaxBodyBytes);
        if (!r.failure.empty()) return Error(r.failure);
        return decodeRemoteConfig(r.body);
    }();
    if (!decoded)
        return wrapf(decoded.error(), "failed to decode config response for ID {}: {}", id,
                     decoded.error().message());
    return std::move(decoded.value());
}

std::unique_ptr<ConfigService> NewConfigService() {
    // The default 30-second timeout applies.
    return std::make_unique<ConfigService>(envOr("ZOLVEK_CATALOGUE_URL"),
                                           envOr("ZOLVEK_CATALOGUE_TOKEN"),
                                           envOr("ZOLVEK_CATALOGUE_CA_FILE"));
}

}  // namespace zv
