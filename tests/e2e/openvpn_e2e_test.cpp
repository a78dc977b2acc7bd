// A real OpenVPN tunnel on loopback: an OpenVPN server started here and the built service,
// whose OpenVPN program is the build's zolvek-openvpn wrapper, as its client. Certificates are
// made at test time; the client configuration comes from a local TLS catalogue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include "../unit/firewall_fakes.h"
#include "firewall/killswitch.h"
#include "testutil.h"
#include "tls_server.h"

using namespace zvtest;

namespace {

// Path of the real OpenVPN that the loopback server runs and that the availability check looks
// for; the service under test reaches OpenVPN only through the wrapper set in serviceOptions.
const char* kOpenVPN = "/usr/sbin/openvpn";

// A process counts as gone only when signal 0 fails with ESRCH; EPERM still counts as alive, and a
// pid of 0 or below is never gone, so a pid that could not be parsed makes every wait on it time
// out.
bool gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Checks run in order (root, an openable /dev/net/tun, an executable OpenVPN), and the first
// reason found is returned; an empty string means the tunnel test can run, and the tun descriptor
// is opened only as a probe and closed at once.
std::string whyUnavailable() {
    if (::geteuid() != 0) return "needs root to create tun devices";
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "needs /dev/net/tun";
    ::close(fd);
    if (::access(kOpenVPN, X_OK) != 0) return std::string("needs OpenVPN at ") + kOpenVPN;
    return "";
}

// Output is discarded, and success means std::system returned 0, so a nonzero exit status or a
// shell that cannot start both count as failure.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Every test gets its own work directory, certificates, OpenVPN server on a free local UDP port,
// TLS catalogue and service process, so no state passes from one test to the next.
class OpenVPNTunnel : public ::testing::Test {
protected:
    TempDir work;
    std::unique_ptr<TlsServer> catalogue;
    std::unique_ptr<ServiceProcess> svc;
    // -1 means no server is running, which lets stopServer be called twice.
    pid_t server = -1;
    int port = 0;

    void SetUp() override {
        // A skip still runs TearDown, which then does nothing because svc is null and server is
        // -1.
        if (auto why = whyUnavailable(); !why.empty()) GTEST_SKIP() << "real OpenVPN tunnel test skipped: " << why;
        // Certificates come first because the server configuration and clientConfig both read
        // them, and the port is chosen before either configuration is written, since both name it.
        makeCertificates();
        port = freePort();
        startServer();
        std::filesystem::create_directories(work / "catalogue");
        catalogue = std::make_unique<TlsServer>(work / "catalogue");
        // The catalogue serves region "e2e" as JSON whose windows field holds the escaped client
        // configuration; the name "Loopback" is what the disconnect status later reports.
        catalogue->answerRegion("e2e", {200, R"({"id":1,"name":"Loopback","windows":")" + jsonEscape(clientConfig()) + R"("})"});
        svc = std::make_unique<ServiceProcess>(serviceOptions());
    }

    ServiceProcess::Options serviceOptions() {
        ServiceProcess::Options opts;
        opts.env = {{"ZOLVEK_CATALOGUE_URL", catalogue->baseURL()},
                    {"ZOLVEK_CATALOGUE_TOKEN", "RTJlVHVubmVsVG9rZW4wMDAwMDAx"},
                    {"ZOLVEK_CATALOGUE_CA_FILE", catalogue->caFile()}};
        // Unless ZOLVEK_OPENVPN_BINARY is set, the wrapper execs /usr/sbin/openvpn with the
        // service's arguments, so the client is real OpenVPN.
        opts.openvpnProgram = binaryDir() + "/zolvek-openvpn";
        return opts;
    }

    // Restarts the service with recording stand-ins for pfctl, route and ifconfig first on PATH;
    // the ifconfig stand-in lists one utun interface (this platform names its tunnels otherwise).
    void restartWithPfStandIns() {
        svc.reset();
        const std::string fake = work / "fake";
        for (const char* tool : {"pfctl", "route", "ifconfig"})
            writeFile(work / (std::string("stand-ins/") + tool), fwtest::kStandIn, 0755);
        std::filesystem::create_directories(fake + "/resp");
        // Canned default-route answer naming en0 as the physical interface, the value the expected
        // rules below are built with.
        writeFile(fake + "/resp/route_-n_get_default.out", "   route to: default\n  interface: en0\n");
        // The listing holds one utun interface, utun3, which the expected rules use as the tunnel
        // interface.
        writeFile(fake + "/resp/ifconfig.out", "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
                                               "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n");
        auto opts = serviceOptions();
        opts.env["FW_FAKE_DIR"] = fake;
        opts.pathPrefix = work / "stand-ins";
        svc = std::make_unique<ServiceProcess>(opts);
    }
    std::string firewall() { return svc->get("/api/v1/kill-switch/firewall-status").body; }

    // Waiting for the absence of "connect" with its leading quote matches both "connecting" and
    // "connected" but not "disconnected", whose quote comes before "dis"; each client pid seen in
    // the test must then have exited before the server is killed.
    void TearDown() override {
        if (svc) {
            svc->post("/api/v1/stop");
            EXPECT_TRUE(waitFor([&] { return status().find("\"connect") == std::string::npos; }));
            for (long pid : pids) EXPECT_TRUE(waitFor([&] { return gone(pid); })) << "OpenVPN client " << pid;
        }
        stopServer();
    }

    // Builds a self-signed CA and a server and a client certificate signed by it, all P-256 EC
    // keys stored without a passphrase (-nodes) so OpenVPN can read them unattended.
    void makeCertificates() {
        const std::string d = work.path();
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        ASSERT_TRUE(run("cd " + d + " && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=e2e-ca"
                        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"));
        // Each peer gets its own extension file; the server's serverAuth usage is what the
        // client's remote-cert-tls server checks.
        for (std::string who : {"server", "client"}) {
            writeFile(d + "/" + who + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyAgreement\n"
                                              "extendedKeyUsage=" + std::string(who == "server" ? "serverAuth" : "clientAuth") + "\n");
            ASSERT_TRUE(run("cd " + d + " && openssl req " + ec + " -keyout " + who + ".key -out " + who + ".csr -subj /CN=" + who +
                            " && openssl x509 -req -in " + who + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
                            who + ".pem -extfile " + who + ".ext"));
        }
    }

    void startServer() {
        const std::string d = work.path();
        writeFile(d + "/server.conf",
                  "server 10.231.77.0 255.255.255.0\ntopology subnet\ndev zvs77\ndev-type tun\nproto udp4\n"
                  "local 127.0.0.1\nport " + std::to_string(port) + "\nca " + d + "/ca.pem\ncert " + d +
                  "/server.pem\nkey " + d + "/server.key\ndh none\ndisable-dco\nkeepalive 1 3\nverb 3\n");
        const std::string log = d + "/server.log";
        // The child sends stdout and stderr to the log and execs OpenVPN; _exit on exec failure
        // skips the parent's copied atexit handlers and stdio buffers.
        server = ::fork();
        if (server == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl(kOpenVPN, kOpenVPN, "--config", (d + "/server.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The server is ready only once its log shows the initialization line; on timeout the log
        // is printed.
        ASSERT_TRUE(waitFor([&] { return readFile(log).find("Initialization Sequence Completed") != std::string::npos; }, 20s))
            << readFile(log);
    }

    // SIGKILL and then waitpid so no zombie is left; resetting to -1 makes the later TearDown call
    // a no-op after ServerGoingAwayIsSeenAsADrop has already stopped the server.
    void stopServer() {
        if (server <= 0) return;
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        server = -1;
    }

    // CA, certificate and key are inlined so the configuration does not depend on where the
    // service stores it; zvc77 differs from the server's zvs77 because both run on one host, and
    // ping 1 with ping-restart 3 lets a vanished server be noticed within seconds.
    std::string clientConfig() {
        const std::string d = work.path();
        return "client\ndev zvc77\ndev-type tun\nproto udp4\nremote 127.0.0.1 " + std::to_string(port) +
               "\nnobind\ndisable-dco\nremote-cert-tls server\nping 1\nping-restart 3\nverb 3\n"
               "<ca>\n" + readFile(d + "/ca.pem") + "</ca>\n<cert>\n" + readFile(d + "/client.pem") +
               "</cert>\n<key>\n" + readFile(d + "/client.key") + "</key>\n";
    }

    // Escapes only line feeds and double quotes: a line `a"b` followed by a line feed becomes a,
    // backslash-quote, b, backslash-n; the PEM text and directives here contain no backslashes or
    // other control characters.
    static std::string jsonEscape(const std::string& s) {
        std::string out;
        for (char c : s) out += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
        return out;
    }

    std::string status() { return svc->get("/api/v1/status").body; }
    bool waitStatus(const std::string& needle, std::chrono::milliseconds t = 30s) {
        return waitFor([&] { return status().find(needle) != std::string::npos; }, t);
    }
    // EXPECT rather than ASSERT lets the pid be parsed and recorded even after a failed wait;
    // callers then assert it is positive.
    long connectAndWait() {
        EXPECT_EQ(svc->post("/api/v1/connect", R"({"config_id":"e2e"})").body, R"({"message":"Connection started"})");
        EXPECT_TRUE(waitStatus(R"("status":"connected")")) << status() << "\n" << svc->stdoutText();
        std::smatch m;
        std::string st = status();
        // A status holding "process_id":4242 yields 4242; with no match the pid is 0.
        long pid = std::regex_search(st, m, std::regex(R"("process_id":(\d+))")) ? std::stol(m[1]) : 0;
        pids.push_back(pid);
        return pid;
    }
    std::vector<long> pids;
};

TEST_F(OpenVPNTunnel, ConnectsOnInitializationAndDisconnectKillsTheChild) {
    const long pid = connectAndWait();
    ASSERT_GT(pid, 0);
    // OpenVPN's readiness line must appear on the service's stdout, which ties the connected
    // status to real tunnel initialization.
    EXPECT_TRUE(svc->waitForStdout("Initialization Sequence Completed\n"));
    EXPECT_FALSE(gone(pid));
    EXPECT_EQ(svc->post("/api/v1/disconnect").body, R"({"message":"Disconnection started"})");
    // After disconnecting, the status still carries the config id and the catalogue's name.
    EXPECT_TRUE(waitStatus(R"({"status":{"status":"disconnected","config_id":"e2e","config_name":"Loopback"}})", 10s));
    EXPECT_TRUE(waitFor([&] { return gone(pid); }));
}

TEST_F(OpenVPNTunnel, ServerGoingAwayIsSeenAsADrop) {
    const long pid = connectAndWait();
    ASSERT_GT(pid, 0);
    // Killing the server leaves the client with no pings; ping-restart 3 triggers, and the service
    // must report the drop and end the child instead of leaving it to restart.
    stopServer();
    EXPECT_TRUE(waitStatus(R"("last_error":"tunnel dropped")", 30s)) << status();
    EXPECT_NE(status().find(R"("status":"disconnected")"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return gone(pid); }));
}

TEST_F(OpenVPNTunnel, KillSwitchLoadsRulesForTheRealServer) {
    restartWithPfStandIns();
    EXPECT_EQ(svc->post("/api/v1/kill-switch/enable").body, R"({"result":"yes"})");
    const long pid = connectAndWait();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return firewall() == R"({"firewall_active":true})"; })) << svc->stderrText();
    TempDir scratch;
    // Built in its own scratch directory with AllowLAN and BlockIPv6 on, this instance only
    // produces the expected rule text.
    zv::KillSwitchService ks({.AllowLAN = true, .BlockIPv6 = true}, {scratch / "a", scratch / "pf.conf", scratch.path()});
    EXPECT_EQ(readFile(work / "fake/loaded.1"), ks.buildPFRules("127.0.0.1", port, "en0", "utun3"));
    EXPECT_NE(status().find(R"("status":"connected")"), std::string::npos);

    EXPECT_EQ(svc->post("/api/v1/disconnect").body, R"({"message":"Disconnection started"})");
    EXPECT_TRUE(waitStatus(R"("status":"disconnected")", 10s));
    // Disconnecting must take the firewall down again.
    EXPECT_EQ(firewall(), R"({"firewall_active":false})");
    EXPECT_TRUE(waitFor([&] { return gone(pid); }));
}

TEST_F(OpenVPNTunnel, KillSwitchWithoutPfToolsLeavesTheTunnelUp) {
    EXPECT_EQ(svc->post("/api/v1/kill-switch/enable").body, R"({"result":"yes"})");
    const long pid = connectAndWait();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(svc->waitForStderr("KillSwitch: failed to detect physical IF: ", 30s));
    EXPECT_EQ(firewall(), R"({"firewall_active":false})");
    EXPECT_NE(status().find(R"("status":"connected")"), std::string::npos);
    EXPECT_FALSE(gone(pid));
}

}  // namespace
