#pragma once
// Client of the remote configuration catalogue (HTTPS JSON API).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zv {

struct RemoteConfig {
    int64_t ID = 0;
    std::string Name;
    std::string IP;
    std::string Windows;
    std::string Android;
};

struct RemoteConfigResponse {
    std::string Result;
    std::vector<RemoteConfig> Response;
};

// Process-wide HTTP client set-up (curl_global_init); call once at start, before any thread
// uses the catalogue. Safe to call again.
void initCatalogueClient();

class ConfigService {
public:
    // caFile: optional PEM bundle of certificate authorities trusted in addition to the
    // system's. timeout bounds each request from connecting to the end of the body.
    ConfigService(std::string baseURL, std::string authToken, std::string caFile,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~ConfigService();
    ConfigService(const ConfigService&) = delete;
    ConfigService& operator=(const ConfigService&) = delete;

    Result<std::vector<RemoteConfig>> FetchAll();
    Result<RemoteConfig> FetchConfigById(const std::string& id);

private:
    struct Reply;
    struct ExtraCAs;
    Result<std::string> requestURL(const std::string& path, const std::string& query) const;
    Reply get(const std::string& url) const;

    const std::string baseURL;
    const std::string authToken;  // secret: never logged or put into a message
    const std::string caFile;
    const std::chrono::milliseconds timeout;
    std::unique_ptr<const ExtraCAs> extraCAs;  // loaded once from caFile; read-only afterwards
};

// Reads ZOLVEK_CATALOGUE_URL, ZOLVEK_CATALOGUE_TOKEN and ZOLVEK_CATALOGUE_CA_FILE.
std::unique_ptr<ConfigService> NewConfigService();

// Decoding of catalogue bodies: only the first JSON value counts; keys match exactly or
// regardless of letter case; null and missing members leave fields empty; "id" must be an
// integral number.
Result<RemoteConfig> decodeRemoteConfig(std::string_view body);
Result<RemoteConfigResponse> decodeRemoteConfigResponse(std::string_view body);

// "regionId=<id>" form-encoded: space as "+", bytes other than letters, digits and -_.~ as %XX.
std::string formEncodeQuery(std::string_view name, std::string_view value);

}  // namespace zv
