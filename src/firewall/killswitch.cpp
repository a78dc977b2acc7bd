// pf control: arming, checking and disarming the kill switch, and restoring it after a restart.
#include "firewall/killswitch.h"

#include <charconv>

#include "base/log.h"
#include "base/path.h"
#include "firewall/support.h"

namespace zv {
namespace {

using firewall::run;

constexpr const char* kPfctl = "pfctl";
constexpr const char* kAlreadyEnabled = "pf already enabled";

// An error whose combined output contains "pf already enabled" is not a failure, so enabling a pf
// that is already running passes.
bool enableFailed(const firewall::CommandOutput& r) {
    return r.error && r.output.find(kAlreadyEnabled) == std::string::npos;
}

// Why loading through a hand-over file failed: the file could not be written, or pfctl failed.
struct LoadOutcome {
    // Kept apart from runError so callers can word a write failure differently from a pfctl
    // failure; at most one is set, since a failed write returns before pfctl runs.
    std::optional<Error> writeError;
    std::optional<Error> runError;
    bool ok() const { return !writeError && !runError; }
};

// Hands text to pfctl through a private temporary file, removed as soon as pfctl has run.
LoadOutcome loadThroughFile(const PFPaths& paths, const std::string& text, std::vector<std::string> args) {
    LoadOutcome out;
    auto file = firewall::writeHandOverFile(joinPath({paths.tmpDir, "zolvek_killswitch.rules"}), text);
    if (!file) {
        out.writeError = file.error();
        return out;
    }
    args.push_back("-f");
    args.push_back(*file);
    out.runError = run(kPfctl, args).error;
    firewall::removeIfExists(*file);
    return out;
}

}  // namespace

KillSwitchService::KillSwitchService(KillSwitchConfig c, PFPaths p) : cfg(std::move(c)), paths(std::move(p)) {
    // A missing anchor directory is only warned about; the persistent rules file lives there, so
    // later writes of it then fail with their own warnings.
    if (Status st = firewall::makeDirs(paths.anchorsDir, 0755))
        zv::printf("KillSwitch: warning - failed to create anchor directory: {}\n", st->message());
    // Not yet shared, so no lock is needed.
    if (detectExistingRules()) {
        active = true;
        zv::printf("KillSwitch: detected existing PF rules, killswitch is active\n");
    }
}

std::unique_ptr<KillSwitchService> NewKillSwitchService(KillSwitchConfig cfg, PFPaths paths) {
    return std::make_unique<KillSwitchService>(std::move(cfg), std::move(paths));
}

std::string KillSwitchService::persistentRulesPath() const {
    return joinPath({paths.anchorsDir, "zolvek_killswitch_active.rules"});
}

bool KillSwitchService::IsActive() {
    std::lock_guard l(mu);
    return active;
}

activeRuleSet KillSwitchService::rulesSnapshot() {
    std::lock_guard l(mu);
    return rules;
}

// Returns true when the anchor already holds rules, or when rules saved by an earlier session
// could be loaded into it; a failed listing returns false without looking at the saved file.
bool KillSwitchService::detectExistingRules() {
    auto listing = firewall::runStdout(kPfctl, {"-a", anchor, "-sr"});
    if (listing.error) return false;
    if (firewall::pfOutputIndicatesRules(listing.output)) return true;

    auto saved = firewall::readWholeFile(persistentRulesPath());
    if (!saved || saved->empty()) return false;
    zv::printf("KillSwitch: found persistent rules from previous session, reloading...\n");
    // Kept even if the steps below fail, so reloadRulesLocked can later use this text without
    // reading the file.
    persistentRules = *saved;

    auto en = run(kPfctl, {"-E"});
    if (enableFailed(en)) {
        zv::printf("KillSwitch: failed to enable PF during recovery: {}\n", en.error->message());
        return false;
    }
    // The saved text goes into the anchor here, not into the main ruleset as Enable does.
    LoadOutcome load = loadThroughFile(paths, persistentRules, {"-a", anchor});
    if (load.writeError) {
        zv::printf("KillSwitch: failed to write temp rules during recovery: {}\n", load.writeError->message());
        return false;
    }
    if (load.runError) {
        zv::printf("KillSwitch: failed to reload rules during recovery: {}\n", load.runError->message());
        return false;
    }
    zv::printf("KillSwitch: successfully recovered rules from previous session\n");
    return true;
}

// Removes every rule of the anchor; both callers ignore the result.
Status KillSwitchService::flushAnchor() { return run(kPfctl, {"-a", anchor, "-F", "all"}).error; }

Status KillSwitchService::enablePF() {
    auto r = run(kPfctl, {"-E"});
    if (enableFailed(r)) return errorf("pfctl enable failed: {}", r.output);
    return std::nullopt;
}

// Only checks and advises: pf.conf is never edited and a missing anchor line is not an error; only
// an unreadable file is.
Status KillSwitchService::ensureAnchorInPFConf() {
    std::string anchorLine = fmt::format("anchor \"{}\"", anchor);
    auto conf = firewall::readWholeFile(paths.pfConf);
    if (!conf) return wrapf(conf.error(), "cannot read {}: {}", paths.pfConf, conf.error().message());
    if (conf->find(anchorLine) == std::string::npos) {
        zv::printf("KillSwitch: anchor not found in pf.conf - manual setup required\n");
        zv::printf("KillSwitch: Please add the following line to {}:\n", paths.pfConf);
        zv::printf("    {}\n", anchorLine);
    }
    return std::nullopt;
}

Status KillSwitchService::generateAndLoadRules(const std::string& serverIP, int64_t port,
                                               const std::string& phyIF, const std::string& vpnIF) {
    // The rules are saved before they are loaded, so a restart can restore them through
    // detectExistingRules; a failed save only warns.
    persistentRules = buildPFRules(serverIP, port, phyIF, vpnIF);
    if (Status st = firewall::writeWholeFile(persistentRulesPath(), persistentRules, 0644))
        zv::printf("KillSwitch: warning - failed to write persistent rules file: {}\n", st->message());

    // No -a argument, so the text replaces pf's main ruleset rather than the anchor.
    LoadOutcome load = loadThroughFile(paths, persistentRules, {});
    if (load.writeError) return wrapf(*load.writeError, "failed to write rules file: {}", load.writeError->message());
    if (load.runError) return wrapf(*load.runError, "failed to load PF rules: {}", load.runError->message());
    zv::printf("KillSwitch: loaded {} bytes of PF rules into MAIN ruleset\n", persistentRules.size());
    return std::nullopt;
}

// Runs entirely under mu, so Enable, Disable and reloads never interleave pf commands. Empty IP or
// interface names are rejected before pf is touched; the port is not checked. active and rules
// change only after every step has succeeded, so a failure leaves their previous values.
Status KillSwitchService::Enable(const std::string& serverIP, int64_t port, const std::string& phyIF,
                                 const std::string& vpnIF) {
    std::lock_guard l(mu);
    zv::printf("KillSwitch: Enable - IP {}, Port {}, phyIF {}, vpnIF {}\n", serverIP, port, phyIF, vpnIF);
    if (serverIP.empty() || phyIF.empty() || vpnIF.empty())
        return errorf("killswitch: invalid parameters (serverIP={}, phyIF={}, vpnIF={})", serverIP, phyIF, vpnIF);

    flushAnchor();  // a stale anchor must not outlive the new main ruleset; failure is harmless
    if (Status st = enablePF()) return wrapf(*st, "killswitch: failed to enable PF: {}", st->message());
    if (Status st = ensureAnchorInPFConf())
        zv::printf("KillSwitch: warning - failed to setup anchor in pf.conf: {}\n", st->message());
    if (Status st = generateAndLoadRules(serverIP, port, phyIF, vpnIF)) {
        flushAnchor();
        return wrapf(*st, "killswitch: failed to load rules: {}", st->message());
    }
    active = true;
    rules = activeRuleSet{serverIP, port, phyIF, vpnIF};
    zv::printf("KillSwitch: successfully enabled\n");
    return std::nullopt;
}

// Returns success on every path: reloading pf.conf and removing the saved file only warn on
// failure, and the state is cleared regardless.
Status KillSwitchService::Disable() {
    std::lock_guard l(mu);
    if (!active) {
        zv::printf("KillSwitch: already disabled\n");
        return std::nullopt;
    }
    zv::printf("KillSwitch: disabling...\n");
    // pf stays enabled and the anchor is left alone: the system configuration takes over.
    if (Status st = run(kPfctl, {"-f", paths.pfConf}).error)
        zv::printf("KillSwitch: warning - failed to restore pf.conf: {}\n", st->message());
    if (Status st = firewall::removeIfExists(persistentRulesPath()))
        zv::printf("KillSwitch: warning - failed to remove persistent rules file: {}\n", st->message());
    active = false;
    rules = activeRuleSet{};
    // With the in-memory text cleared and the file removed, reloadRulesLocked has nothing to load
    // until the next Enable.
    persistentRules.clear();
    zv::printf("KillSwitch: successfully disabled\n");
    return std::nullopt;
}

// Does nothing while inactive. A rule listing that can't be read, or that has no "block drop" text
// anywhere in the main ruleset, triggers a full reload; the final rule buildPFRules always writes
// contains that text.
Status KillSwitchService::EnsureRulesActive() {
    std::lock_guard l(mu);
    if (!active) return std::nullopt;
    auto listing = run(kPfctl, {"-sr"});
    if (listing.error) {
        zv::printf("KillSwitch: failed to check rules, reloading...\n");
        return reloadRulesLocked();
    }
    if (listing.output.find("block drop") == std::string::npos) {
        zv::printf("KillSwitch: block rules missing from main ruleset, reloading...\n");
        return reloadRulesLocked();
    }
    zv::printf("KillSwitch: verified block rules are active in main ruleset\n");
    return std::nullopt;
}

// Caller must hold mu. Prefers the in-memory text and reads the saved file only when that is
// empty, e.g. when the constructor found rules already in the anchor and never read the file.
Status KillSwitchService::reloadRulesLocked() {
    std::string text = persistentRules;
    if (text.empty()) {
        auto saved = firewall::readWholeFile(persistentRulesPath());
        if (!saved) return wrapf(saved.error(), "no rules available to reload: {}", saved.error().message());
        text = std::move(*saved);
    }
    auto en = run(kPfctl, {"-E"});
    if (enableFailed(en)) return errorf("failed to enable PF: {}", en.output);

    // Loads into the main ruleset, as Enable does, not into the anchor that recovery used.
    LoadOutcome load = loadThroughFile(paths, text, {});
    if (load.writeError) return wrapf(*load.writeError, "failed to write rules file: {}", load.writeError->message());
    if (load.runError) return wrapf(*load.runError, "failed to reload PF rules: {}", load.runError->message());
    zv::printf("KillSwitch: successfully reloaded {} bytes of rules into main ruleset\n", text.size());
    return std::nullopt;
}

// Accepts one leading '+', which std::from_chars does not: "+443" gives 443. Everything else that
// isn't a plain positive number falls back to 1194: "", "++443", "443x", "0", "-5" and values too
// large for int64_t.
int64_t parseVPNPort(std::string_view port) {
    std::string_view digits = port;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return 1194;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || end != digits.data() + digits.size() || n <= 0) return 1194;
    return n;
}

}  // namespace zv
