/*
 * Prepares the service's on-disk store before launching it: start writes one .ovpn script per id
 * and a service_state.json that lists every id under one shared name and sets openvpn_path to
 * fakes/fake_openvpn in the build directory, then starts ServiceProcess on that root. Tests call
 * start first, and TearDown does nothing when svc was never made. The constants and helpers
 * describe the messages tests expect on the status and log streams.
 */
#pragma once
// A built service whose store already holds configurations for the stand-in OpenVPN (each
// configuration file is a script for the stand-in), and the stream messages tests expect.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "testutil.h"
#include "ws_client.h"

namespace zvtest {

inline const std::string kUp = "out Initialization Sequence Completed\nhang\n";
inline const std::string kFirstStatus =
    "{\"data\":{\"status\":\"disconnected\"},\"type\":\"status\"}\n";
inline const std::regex kGreeting(
    R"(\{"level":"info","message":"handshake happened successfully","timestamp":"[0-9T:.+Z-]+","data":null\}\n)");

// Throws when the message lacks state.status or it is not a string, so it suits state_update
// messages only, not kFirstStatus, whose object sits under data.
inline std::string statusOf(const std::string& msg) {
    auto v = boost::json::parse(msg);
    return std::string(v.at("state").at("status").as_string());
}
// A starts-with test on the exact text, so it depends on "type" being the first key.
inline bool isUpdate(const std::string& msg) {
    return msg.rfind("{\"type\":\"state_update\",", 0) == 0;
}

class StreamsService : public ::testing::Test {
  protected:
    // Ids and the name go into the JSON unescaped, so they must hold no quote or backslash; the
    // std::map yields ids in sorted order and a comma goes only between entries.
    void start(const std::map<std::string, std::string>& scripts, const std::string& name = "n") {
        std::string configs;
        for (const auto& [id, script] : scripts) {
            writeFile(root / ("configs/" + id + ".ovpn"), script);
            if (!configs.empty()) configs += ",";
            configs +=
                "\"" + id + "\":{\"id\":\"" + id + "\",\"name\":\"" + name +
                "\",\"created\":\"0001-01-01T00:00:00Z\",\"modified\":\"0001-01-01T00:00:00Z\"}";
        }
        writeFile(root / "configs/service_state.json",
                  "{\"configs\":{" + configs + "},\"configs_dir\":\"" + (root / "configs") +
                      "\",\"openvpn_path\":\"" + binaryDir() + "/fakes/fake_openvpn\"}");
        ServiceProcess::Options opts;
        opts.env = {{"ZOLVEK_CATALOGUE_URL", "https://127.0.0.1:1"}};  // nothing to import from
        opts.existingRoot = root.path();
        svc = std::make_unique<ServiceProcess>(opts);
    }
    void TearDown() override {
        if (!svc) return;
        // Asked again until it holds: a connect still queued lands after a first stop.
        EXPECT_TRUE(waitFor([&] {
            svc->post("/api/v1/stop");
            auto b = svc->get("/api/v1/status").body;
            // The surrounding quotes keep "disconnected" from matching the "connected" search.
            return b.find("\"connecting\"") == std::string::npos &&
                   b.find("\"connected\"") == std::string::npos;
        }));
    }
    std::string connectStream(WsClient& c, const std::string& route) {
        return c.connect(svc->port(), "/api/v1/" + route);
    }
    int countIn(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            ++n;
        return n;
    }

    // root is declared before svc, so svc is destroyed first and the process is killed before its
    // directory is removed.
    TempDir root;
    std::unique_ptr<ServiceProcess> svc;
};

}  // namespace zvtest
