// The kill switch through the built binary, with the stand-in OpenVPN and stand-in pf programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "../unit/firewall_fakes.h"
#include "firewall/killswitch.h"
#include "testutil.h"
#include "ws_client.h"

using namespace zvtest;

namespace {

// Serves both as the stored k1 configuration and as the script fake_openvpn runs: the remote line
// gives the server, port and protocol, and the printed utun7 device is the VPN interface that
// expectedRules passes to buildPFRules.
const std::string kConfig =
    "client\n"
    "remote 203.0.113.10 1194 udp\n"
    "out Opened utun device utun7\n"
    "out Initialization Sequence Completed\n"
    "hang\n";

// Install root with a stored configuration "k1", stand-ins for pfctl/route/ifconfig and answers.
class KillSwitchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"pfctl", "route", "ifconfig"})
            writeFile(dir / (std::string("stand-ins/") + tool), fwtest::kStandIn, 0755);
        std::filesystem::create_directories(dir / "fake/resp");
        respond("route -n get default", "   route to: default\n  interface: en0\n");
        writeFile(dir / "pf.conf", "anchor \"zolvek_killswitch\"\n");
        writeFile(dir / "configs/k1.ovpn", kConfig);
        writeFile(dir / "configs/service_state.json",
                  R"({"configs":{"k1":{"id":"k1","name":"Kill","created":"0001-01-01T00:00:00Z","modified":"0001-01-01T00:00:00Z"}},)"
                  R"("configs_dir":")" + dir.path() + R"(/configs","openvpn_path":")" + dir.path() + R"(/bin/zolvek-openvpn"})");
    }

    std::unique_ptr<ServiceProcess> start() {
        return std::make_unique<ServiceProcess>(ServiceProcess::Options{
            .env = {{"FW_FAKE_DIR", dir / "fake"}},
            .openvpnProgram = binaryDir() + "/fakes/fake_openvpn",
            .pathPrefix = dir / "stand-ins",
            .existingRoot = dir.path(),
        });
    }

    // The command becomes a file name with spaces and slashes turned into underscores, so "route
    // -n get default" is answered from route_-n_get_default.out, with the exit code in the
    // matching .rc file (0 by default).
    void respond(const std::string& key, const std::string& out, int rc = 0) {
        std::string f = key;
        for (char& c : f)
            if (c == ' ' || c == '/') c = '_';
        writeFile(dir / ("fake/resp/" + f + ".out"), out);
        writeFile(dir / ("fake/resp/" + f + ".rc"), std::to_string(rc));
    }

    // The temporary rules path is replaced before the root, because it contains the root and would
    // no longer match once ROOT stood in its place. The random suffix needs at least six letters
    // or digits.
    std::vector<std::string> calls() const {
        std::string log = readFile(dir / "fake/calls.log");
        log = std::regex_replace(log, std::regex(dir.path() + R"(/tmp/zolvek_killswitch\.rules\.[A-Za-z0-9]{6,})"), "RULES");
        log = std::regex_replace(log, std::regex(dir.path()), "ROOT");
        std::vector<std::string> out;
        std::istringstream in(log);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Later calls() then return only the commands run after this point.
    void clearCalls() { std::filesystem::remove(dir / "fake/calls.log"); }

    std::string status(ServiceProcess& svc) { return svc.get("/api/v1/status").body; }
    bool waitStatus(ServiceProcess& svc, const std::string& needle) {
        // Waits 15s, longer than waitFor's default.
        return waitFor([&] { return status(svc).find(needle) != std::string::npos; }, 15s);
    }
    // Kills the running OpenVPN child, as a crash or a dropped tunnel would end it.
    bool killOpenVPN(ServiceProcess& svc) {
        // Returns false when the status shows no process_id, that is when no child is running;
        // SIGKILL leaves the child no chance to exit on its own.
        std::smatch m;
        std::string st = status(svc);
        if (!std::regex_search(st, m, std::regex(R"("process_id":(\d+))"))) return false;
        return ::kill(std::stoi(m[1]), SIGKILL) == 0;
    }
    // Reports whether rules are loaded, which is separate from the kill-switch preference.
    std::string firewall(ServiceProcess& svc) { return svc.get("/api/v1/kill-switch/firewall-status").body; }

    // Builds the rules a KillSwitchService in a scratch directory makes with AllowLAN and
    // BlockIPv6, the server and port from kConfig, en0 from the route answer and utun7; the tests
    // compare the loaded rules byte for byte with this text.
    std::string expectedRules() {
        TempDir scratch;
        zv::KillSwitchService ks({.AllowLAN = true, .BlockIPv6 = true},
                                 {scratch / "a", scratch / "pf.conf", scratch.path()});
        return ks.buildPFRules("203.0.113.10", 1194, "en0", "utun7");
    }

    TempDir dir;
};

}  // namespace

TEST_F(KillSwitchFixture, ArmsOnConnectedAndRemovesOnUserDisconnect) {
    auto svc = start();
    EXPECT_EQ(svc->get("/api/v1/kill-switch/status").body, R"({"status":false})");
    EXPECT_EQ(svc->post("/api/v1/kill-switch/enable").body, R"({"result":"yes"})");
    EXPECT_EQ(svc->get("/api/v1/kill-switch/status").body, R"({"status":true})");
    EXPECT_EQ(firewall(*svc), R"({"firewall_active":false})");  // the preference alone loads nothing
    // Enabling writes the preference to the state file as kill_switch_state true.
    EXPECT_NE(readFile(svc->stateFile()).find("\"kill_switch_state\": true"), std::string::npos);
    clearCalls();

    ASSERT_EQ(svc->post("/api/v1/connect", R"({"config_id":"k1"})").status, 200);
    ASSERT_TRUE(waitStatus(*svc, R"("status":"connected")"));
    ASSERT_TRUE(waitFor([&] { return firewall(*svc) == R"({"firewall_active":true})"; }));
    // Arming finds the physical interface, flushes the anchor, enables pf, then loads the
    // temporary rules file, in this order.
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "route -n get default",
                           "pfctl -a zolvek_killswitch -F all",
                           "pfctl -E",
                           "pfctl -f RULES",
                       }));
    // loaded.1 holds the first rules file loaded; the drop test later checks loaded.2.
    EXPECT_EQ(readFile(dir / "fake/loaded.1"), expectedRules());
    // The persistent copy under pf.anchors is what a restarted service recovers from, as the
    // restart test shows.
    EXPECT_EQ(readFile(dir / "pf.anchors/zolvek_killswitch_active.rules"), expectedRules());
    EXPECT_TRUE(svc->waitForStderr("KillSwitch: enabling PF (phy=en0 vpn=utun7 server=203.0.113.10:1194)"));

    clearCalls();
    ASSERT_EQ(svc->post("/api/v1/disconnect").status, 200);
    ASSERT_TRUE(waitStatus(*svc, R"("status":"disconnected")"));
    EXPECT_EQ(firewall(*svc), R"({"firewall_active":false})");
    // A user disconnect only reloads the main pf.conf and deletes the persistent copy.
    EXPECT_EQ(calls(), (std::vector<std::string>{"pfctl -f ROOT/pf.conf"}));
    EXPECT_FALSE(fileExists(dir / "pf.anchors/zolvek_killswitch_active.rules"));
    EXPECT_TRUE(svc->waitForStderr("KillSwitch: user disconnect, removing firewall rules before marking disconnected"));
}

TEST_F(KillSwitchFixture, DropKeepsAndReloadsRulesUntilTheUserLiftsThem) {
    auto svc = start();
    svc->post("/api/v1/kill-switch/enable");
    ASSERT_EQ(svc->post("/api/v1/connect", R"({"config_id":"k1"})").status, 200);
    ASSERT_TRUE(waitFor([&] { return firewall(*svc) == R"({"firewall_active":true})"; }, 15s));

    WsClient client;
    ASSERT_EQ(client.connect(svc->port(), "/api/v1/ws"), "");
    // Consumes the initial status message so that later reads see only what follows the kill.
    ASSERT_TRUE(client.nextMatching([](const std::string& m) { return m.find(R"("type":"status")") != std::string::npos; }));

    // The listing lacks "block drop", so the rules are loaded again after the drop.
    clearCalls();
    // The default listing answer is empty, so after the kill the check finds no "block drop" and
    // loads the rules again.
    ASSERT_TRUE(killOpenVPN(*svc));
    ASSERT_TRUE(waitStatus(*svc, R"("last_error":"tunnel dropped")"));
    // The client hears of the block before it hears of the drop. (An update of the arming step
    // may still be on its way when the client joins; it says "connected".)
    auto notConnected = [](const std::string& m) { return m.find(R"("status":"connected")") == std::string::npos; };
    // Connected updates still on their way are skipped; the first other message must be the
    // activation notice.
    EXPECT_EQ(client.nextMatching(notConnected), "{\"type\":\"killswitch_activated\"}\n");
    auto update = client.next();
    ASSERT_TRUE(update);
    EXPECT_NE(update->find(R"("type":"state_update","state":{"status":"disconnected")"), std::string::npos) << *update;
    EXPECT_NE(update->find(R"("last_error":"tunnel dropped")"), std::string::npos) << *update;
    EXPECT_NE(status(*svc).find(R"("status":"disconnected")"), std::string::npos);
    EXPECT_EQ(firewall(*svc), R"({"firewall_active":true})");
    // A drop lists the loaded rules, then enables pf and loads the rules again; loaded.2 must hold
    // the same text as the first load.
    EXPECT_EQ(calls(), (std::vector<std::string>{"pfctl -sr", "pfctl -E", "pfctl -f RULES"}));
    EXPECT_EQ(readFile(dir / "fake/loaded.2"), expectedRules());
    EXPECT_TRUE(svc->waitForStdout("KillSwitch: rules verified active\n"));

    // Disabling the preference keeps the rules; the firewall endpoint lifts them.
    EXPECT_EQ(svc->post("/api/v1/kill-switch/disable").body, R"({"result":"yes"})");
    // Turning off the preference leaves the loaded rules in place.
    EXPECT_EQ(firewall(*svc), R"({"firewall_active":true})");
    auto lift = svc->post("/api/v1/kill-switch/disable-firewall");
    EXPECT_EQ(lift.status, 200);
    EXPECT_EQ(lift.body, R"({"message":"Firewall rules disabled successfully"})");
    EXPECT_EQ(firewall(*svc), R"({"firewall_active":false})");
    // Nothing loaded any more: still a success.
    EXPECT_EQ(svc->post("/api/v1/kill-switch/disable-firewall").status, 200);
    // The second lift finds nothing loaded and logs so instead of failing.
    EXPECT_TRUE(svc->waitForStderr("KillSwitch: firewall rules already inactive"));
}

TEST_F(KillSwitchFixture, DropWithRulesStillListedOnlyVerifies) {
    // With "block drop" in the listing, a drop only verifies and loads nothing.
    respond("pfctl -sr", "block drop out quick on en0 all\n");
    auto svc = start();
    svc->post("/api/v1/kill-switch/enable");
    svc->post("/api/v1/connect", R"({"config_id":"k1"})");
    ASSERT_TRUE(waitFor([&] { return firewall(*svc) == R"({"firewall_active":true})"; }, 15s));
    clearCalls();
    ASSERT_TRUE(killOpenVPN(*svc));
    ASSERT_TRUE(waitStatus(*svc, R"("last_error":"tunnel dropped")"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"pfctl -sr"}));
}

TEST_F(KillSwitchFixture, RestartRestoresRulesFromThePersistentFile) {
    {
        auto svc = start();
        svc->post("/api/v1/kill-switch/enable");
        svc->post("/api/v1/connect", R"({"config_id":"k1"})");
        ASSERT_TRUE(waitFor([&] { return firewall(*svc) == R"({"firewall_active":true})"; }, 15s));
        // SIGKILL gives the service no chance to remove its rules or persistent copy.
        svc->signalAndWait(SIGKILL);
    }
    ::system(("pkill -KILL -f '" + dir.path() + "/configs/k1.ovpn'").c_str());
    // The fake OpenVPN outlives the killed service and is ended by matching its config path,
    // before the log is cleared so only the new service's calls count.
    clearCalls();
    auto svc = start();
    // Without any connect, the new service has reloaded the rules from the persistent file at
    // start, while the preference reads false.
    EXPECT_EQ(firewall(*svc), R"({"firewall_active":true})");
    EXPECT_EQ(svc->get("/api/v1/kill-switch/status").body, R"({"status":false})");
    // Recovery lists the anchor, enables pf and loads the rules into the anchor.
    EXPECT_EQ(calls(), (std::vector<std::string>{"pfctl -a zolvek_killswitch -sr", "pfctl -E",
                                                 "pfctl -a zolvek_killswitch -f RULES"}));
    EXPECT_TRUE(svc->waitForStdout("KillSwitch: successfully recovered rules from previous session\n"));
}

TEST_F(KillSwitchFixture, ArmingFailsCleanlyWithoutPfTools) {
    auto svc = std::make_unique<ServiceProcess>(ServiceProcess::Options{
        .openvpnProgram = binaryDir() + "/fakes/fake_openvpn", .existingRoot = dir.path()});
    svc->post("/api/v1/kill-switch/enable");
    svc->post("/api/v1/connect", R"({"config_id":"k1"})");
    ASSERT_TRUE(waitStatus(*svc, R"("status":"connected")"));
    ASSERT_TRUE(svc->waitForStderr("KillSwitch: failed to detect physical IF: "));
    // A failed arming loads nothing and leaves the connection up.
    EXPECT_EQ(firewall(*svc), R"({"firewall_active":false})");
    EXPECT_NE(status(*svc).find(R"("status":"connected")"), std::string::npos);
    svc->post("/api/v1/disconnect");
    EXPECT_TRUE(waitStatus(*svc, R"("status":"disconnected")"));
}

// Both hooks refuse a request without a token and one with a wrong token, with 403, even from
// loopback; each refusal is logged with the caller's address.
TEST_F(KillSwitchFixture, HookCallsFromLoopbackNeedTheToken) {
    auto svc = start();
    for (std::string hook : {"up", "down"}) {
        for (auto headers : {std::map<std::string, std::string>{},
                             std::map<std::string, std::string>{{"X-KillSwitch-Token", "anything"}}}) {
            auto r = httpRequest(svc->port(), "POST", "/api/v1/kill-switch/hook/" + hook, "", headers);
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, R"({"error":"invalid token"})");
        }
        EXPECT_TRUE(svc->waitForStderr("KillSwitch: --" + hook + " hook rejected - invalid token"));
        EXPECT_TRUE(svc->waitForStderr("KillSwitch: --" + hook + " hook HTTP endpoint called from 127.0.0.1"));
    }
}
