#pragma once
// The packet-filter controller: rule text, pfctl control, persistent copy and restore.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zv {

struct KillSwitchConfig {
    bool AllowLAN = false;
    bool BlockIPv6 = false;
    std::string AllowDNSServer;
    std::vector<std::string> ExtraAllowedIPs;
};

// Parameters of the rules a successful Enable loaded; all empty while none are loaded.
struct activeRuleSet {
    std::string ServerIP;
    int64_t ServerPort = 0;
    std::string PhyIF;
    std::string VpnIF;
};

// Fixed system locations; tests point them into their own temporary directory.
struct PFPaths {
    std::string anchorsDir = "/etc/pf.anchors";
    std::string pfConf = "/etc/pf.conf";
    std::string tmpDir = "/tmp";
};

// Production defaults, overridden by ZOLVEK_PF_ANCHORS_DIR, ZOLVEK_PF_CONF and TMPDIR.
PFPaths pfPathsFromEnvironment();

class KillSwitchService {
public:
    KillSwitchService(KillSwitchConfig cfg, PFPaths paths);
    KillSwitchService(const KillSwitchService&) = delete;
    KillSwitchService& operator=(const KillSwitchService&) = delete;

    bool IsActive();
    Status Enable(const std::string& serverIP, int64_t port, const std::string& phyIF,
                  const std::string& vpnIF);
    Status Disable();  // always succeeds
    Status EnsureRulesActive();

    std::string buildPFRules(const std::string& serverIP, int64_t port, const std::string& phyIF,
                             const std::string& vpnIF) const;

    // For tests and diagnostics.
    activeRuleSet rulesSnapshot();
    std::string persistentRulesPath() const;

private:
    bool detectExistingRules();
    Status enablePF();
    Status flushAnchor();
    Status ensureAnchorInPFConf();
    Status generateAndLoadRules(const std::string& serverIP, int64_t port,
                                const std::string& phyIF, const std::string& vpnIF);
    Status reloadRulesLocked();  // requires mu

    std::mutex mu;  // serialises every pf operation; guards all fields below
    const KillSwitchConfig cfg;
    const PFPaths paths;
    bool active = false;
    activeRuleSet rules;
    const std::string anchor = "zolvek_killswitch";
    std::string persistentRules;
};

std::unique_ptr<KillSwitchService> NewKillSwitchService(KillSwitchConfig cfg, PFPaths paths);

// Port text to number: 1194 when empty, not a number or not positive.
int64_t parseVPNPort(std::string_view port);

// Interface detection through route(8) and ifconfig(8).
Result<std::string> DetectPrimaryInterface();
Result<std::string> DetectVPNInterface();

namespace parser {
// Server endpoint of an OpenVPN configuration file (not the stored configuration record).
struct VPNConfig {
    std::string Host;
    std::string Port;
};
Result<VPNConfig> ParseVPNConfig(const std::string& configPath);
}  // namespace parser

}  // namespace zv
