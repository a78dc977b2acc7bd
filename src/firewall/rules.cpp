// The pf rule text of the kill switch. Every rule is "quick", so line order is precedence.
#include <fmt/format.h>

#include <iterator>

#include "firewall/killswitch.h"

namespace zv {
namespace {

// Formats one line into the buffer and ends it with a line feed; line(b, "") writes an empty line.
template <typename... Args>
void line(fmt::memory_buffer& b, fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(b), f, std::forward<Args>(args)...);
    b.push_back('\n');
}

}  // namespace

std::string KillSwitchService::buildPFRules(const std::string& serverIP, int64_t port,
                                            const std::string& phyIF, const std::string& vpnIF) const {
    fmt::memory_buffer b;
    line(b, "# Zolvek Kill Switch Rules");
    line(b, "# Generated dynamically - blocks outbound INTERNET traffic only");
    line(b, "# phyIF={} vpnIF={} server={}:{}", phyIF, vpnIF, serverIP, port);
    line(b, "");
    line(b, "# Allow all loopback traffic (localhost)");
    line(b, "pass quick on lo0 all");
    line(b, "");
    line(b, "# Allow all localhost addresses on any interface");
    line(b, "pass quick from 127.0.0.0/8 to any");
    line(b, "pass quick from any to 127.0.0.0/8");
    line(b, "pass quick from ::1 to any");
    line(b, "pass quick from any to ::1");
    line(b, "");
    line(b, "# Allow all traffic on VPN interface");
    line(b, "pass quick on {} all", vpnIF);
    line(b, "");
    line(b, "# Allow outbound traffic to VPN server");
    line(b, "pass out quick on {} proto udp to {} port {}", phyIF, serverIP, port);
    line(b, "pass out quick on {} proto tcp to {} port {}", phyIF, serverIP, port);
    line(b, "");
    line(b, "# Allow all inbound traffic (only blocking outbound internet)");
    // Inbound traffic on every interface passes here, so the block rules below only ever see
    // outbound packets.
    line(b, "pass in quick all");
    line(b, "");
    // Written whatever AllowLAN holds: local development needs the LAN.
    line(b, "# Allow local LAN traffic (always enabled for local development)");
    for (const char* net : {"192.168.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "169.254.0.0/16",
                            "224.0.0.0/4", "255.255.255.255"})
        line(b, "pass out quick on {} from any to {}", phyIF, net);
    line(b, "");
    line(b, "# Allow IPv6 link-local (local network)");
    line(b, "pass out quick on {} from any to fe80::/10", phyIF);
    line(b, "pass out quick on {} from any to ff00::/8", phyIF);
    line(b, "");
    if (!cfg.AllowDNSServer.empty()) {
        line(b, "# Allow DNS to specific server");
        // Only UDP to port 53 passes to this server; TCP DNS to it falls through to the final
        // block.
        line(b, "pass out quick on {} proto udp to {} port 53", phyIF, cfg.AllowDNSServer);
        line(b, "");
    }
    if (!cfg.ExtraAllowedIPs.empty()) {
        line(b, "# Extra allowed IPs");
        for (const auto& ip : cfg.ExtraAllowedIPs) line(b, "pass out quick on {} to {}", phyIF, ip);
        line(b, "");
    }
    // Placed after the LAN, link-local, DNS and extra-IP passes, so those IPv6 destinations still
    // pass while other outbound IPv6 on phyIF is dropped.
    if (cfg.BlockIPv6) {
        line(b, "# Block outbound IPv6 to internet (prevent leaks, local IPv6 allowed above)");
        line(b, "block drop out quick on {} inet6 all", phyIF);
        line(b, "");
    }
    line(b, "# Block all other outbound INTERNET traffic on physical interface (killswitch)");
    // Always written; EnsureRulesActive looks for its "block drop" text to tell whether the rules
    // are still loaded.
    line(b, "block drop out quick on {} all", phyIF);
    return fmt::to_string(b);
}

}  // namespace zv
