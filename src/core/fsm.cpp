// The connection state machine: public operations that check and queue, and the one task that
// takes events off the queue and runs each as one step under mu.
#include "base/log.h"
#include "core/service.h"

namespace zv {

namespace {

Error notFound(const std::string& configID) { return errorf("configuration not found: {}", configID); }

// Builds a queued event. Without a configuration, the ID, name and path stay empty; the handlers
// do not read them for those event types.
fsmEvent request(fsmEventType type, const VPNConfig* cfg = nullptr) {
    fsmEvent ev;
    ev.Type = type;
    if (cfg) {
        ev.ConfigID = cfg->ID;
        ev.ConfigName = cfg->Name;
        ev.ConfigPath = cfg->FilePath;
    }
    return ev;
}

}  // namespace

// ---- public operations: check under the read lock, queue without it -----------------------

ConnectionStatus OpenVPNService::currentStatus() {
    // The status may be outdated by the time the caller acts on it.
    std::shared_lock l(mu);
    return state.CurrentState.Status;
}

// Checks the status, then queues. The status can change before the event is handled, so the
// handlers check again, and a ConnectRequest that reaches Connecting or Connected is dropped.
Status OpenVPNService::Connect(const std::string& configID) {
    ConnectionStatus s = currentStatus();
    if (s == StatusConnected || s == StatusConnecting) return Error("already connected or connecting");
    auto cfg = GetConfig(configID);
    if (!cfg) return notFound(configID);
    sendEvent(request(fsmEventType::ConnectRequest, &*cfg));
    return std::nullopt;
}

Status OpenVPNService::Switch(const std::string& configID) {
    {
        std::shared_lock l(mu);
        if (state.CurrentState.Status != StatusConnected) return Error("not connected");
        if (configID.empty()) return Error("config_id is required");
        // Switching to the current configuration succeeds without queuing anything.
        if (configID == state.CurrentState.ConfigID) return std::nullopt;
    }
    auto cfg = GetConfig(configID);
    if (!cfg) return notFound(configID);
    sendEvent(request(fsmEventType::SwitchRequest, &*cfg));
    return std::nullopt;
}

Status OpenVPNService::Disconnect() {
    ConnectionStatus s = currentStatus();
    // Disconnect is accepted during an attempt as well, and the connecting handler treats it like
    // a cancel.
    if (s != StatusConnected && s != StatusConnecting) return Error("not connected");
    sendEvent(request(fsmEventType::UserDisconnect));
    return std::nullopt;
}

Status OpenVPNService::CancelConnection() {
    ConnectionStatus s = currentStatus();
    if (s != StatusConnecting)
        return errorf("no connection attempt in progress (current status: {})", s);
    sendEvent(request(fsmEventType::CancelConnecting));
    return std::nullopt;
}

// Routes by status. In error it queues UserDisconnect itself, because Disconnect refuses every
// status except connected and connecting.
Status OpenVPNService::Stop() {
    ConnectionStatus s = currentStatus();
    if (s == StatusConnecting) return CancelConnection();
    if (s == StatusConnected) return Disconnect();
    if (s == StatusDisconnected) return Error("already disconnected");
    if (s == StatusDisconnecting) return Error("already disconnecting");
    if (s == StatusError) {
        sendEvent(request(fsmEventType::UserDisconnect));
        return std::nullopt;
    }
    return errorf("unknown status: {}", s);
}

void OpenVPNService::sendEvent(fsmEvent ev) { events.send(std::move(ev)); }

// ---- the task -----------------------------------------------------------------------------

void OpenVPNService::fsmLoop(std::stop_token stop) {
    logf("FSM loop started");
    // Wake on either the task's own stop or done.
    std::stop_source either;
    std::stop_callback onStop(stop, [&] { either.request_stop(); });
    std::stop_callback onDone(done.get_token(), [&] { either.request_stop(); });
    while (auto ev = events.receive(either.get_token())) handleEvent(*ev);
    logf("FSM loop stopped");
}

void OpenVPNService::handleEvent(const fsmEvent& ev) {
    std::unique_lock l(mu);
    const ConnectionStatus prev = state.CurrentState.Status;
    const char* type = toString(ev.Type);

    // A process-scoped event carrying an old pid is dropped, e.g. an exit from pid 100 arriving
    // after a switch started pid 200 must not end the new connection. A pid of 0 or less is never
    // treated as stale.
    if (isProcessScopedEvent(ev.Type) && ev.ProcessID > 0 && ev.ProcessID != state.CurrentState.ProcessID) {
        logf("FSM handleEvent: ignoring stale process event={} for pid={} (current pid={} state={})", type,
             ev.ProcessID, state.CurrentState.ProcessID, prev);
        return;
    }

    zv::printf("FSM handleEvent: received event={} in state={}\n", type, prev);
    // The handler is chosen by the status before the event. A status outside these five handles
    // nothing, but it is still broadcast.
    if (prev == StatusDisconnected) handleEventInDisconnected(ev);
    else if (prev == StatusConnecting) handleEventInConnecting(ev);
    else if (prev == StatusConnected) handleEventInConnected(ev);
    else if (prev == StatusDisconnecting) handleEventInDisconnecting(ev);
    else if (prev == StatusError) handleEventInError(ev);
    zv::printf("FSM handleEvent: after handling, state changed from {} to {}, broadcasting...\n", prev,
               state.CurrentState.Status);
    // Broadcasts after every handled event, even when the status did not change.
    broadcastStateUnsafe();
    zv::printf("FSM handleEvent: broadcast complete\n");
}

// Callers here hold mu for writing. An empty lastErr keeps the previous LastError, so an old error
// message stays after a later successful transition.
void OpenVPNService::setStatusUnsafe(const ConnectionStatus& status, const std::string& lastErr) {
    state.CurrentState.Status = status;
    if (!lastErr.empty()) state.CurrentState.LastError = lastErr;
    state.LastUpdated = now();
}

// Sets only the status: LastUpdated is not touched and nothing is broadcast.
void OpenVPNService::setStatusForTest(const ConnectionStatus& status) {
    std::unique_lock l(mu);
    state.CurrentState.Status = status;
}

// ---- one handler per status; the letters name the action lists of the transition table --

void OpenVPNService::startAttemptUnsafe(const VPNConfig& cfg) {
    state.CurrentState.ConfigID = cfg.ID;
    state.CurrentState.ConfigName = cfg.Name;
    setStatusUnsafe(StatusConnecting, "");
    if (auto err = startOpenVPN(cfg)) {
        setStatusUnsafe(StatusError, err->message());
        stopOpenVPNUnsafe();
    }
}

void OpenVPNService::handleEventInDisconnected(const fsmEvent& ev) {
    if (ev.Type != fsmEventType::ConnectRequest) return;
    // A: start. The store is read directly: mu is already held for writing.
    auto it = state.Configs.find(ev.ConfigID);
    if (it == state.Configs.end()) {
        setStatusUnsafe(StatusError, "config not found");
        return;
    }
    startAttemptUnsafe(it->second);
}

void OpenVPNService::handleEventInConnecting(const fsmEvent& ev) {
    switch (ev.Type) {
        case fsmEventType::UserDisconnect:
        case fsmEventType::CancelConnecting:  // C: cancel
            stopOpenVPNUnsafe();
            // Cancelling also turns the kill switch off, unlike a failure or a time-out.
            disableKillSwitchOnUserDisconnectUnsafe("cancelled connection attempt");
            setStatusUnsafe(StatusDisconnected, "connection cancelled");
            return;
        // The state is broadcast before the kill switch is enabled, so clients see connected
        // first; handleEvent broadcasts again afterwards.
        case fsmEventType::Connected:  // U: up
            state.CurrentState.ConnectedAt = Clock::now();
            setStatusUnsafe(StatusConnected, "");
            broadcastStateUnsafe();
            if (GetKillSwitchState()) enableMacOSKillSwitchUnsafe();
            return;
        case fsmEventType::Error:
        case fsmEventType::ProcessExited:  // F: failure
            stopOpenVPNUnsafe();
            // Any failure before the tunnel is up stops the process and ends in error, not
            // disconnected.
            setStatusUnsafe(StatusError, "connection failed");
            return;
        case fsmEventType::Timeout:  // T: time-out
            stopOpenVPNUnsafe();
            setStatusUnsafe(StatusError, "connection timeout");
            return;
        case fsmEventType::ConnectRequest:
        case fsmEventType::SwitchRequest:
            return;
    }
}

void OpenVPNService::handleEventInConnected(const fsmEvent& ev) {
    switch (ev.Type) {
        case fsmEventType::SwitchRequest: {  // S: switch
            auto it = state.Configs.find(ev.ConfigID);
            if (it == state.Configs.end()) {
                // Like every other way into "error": no process is left running.
                stopOpenVPNUnsafe();
                setStatusUnsafe(StatusError, "switch target config not found");
                return;
            }
            const VPNConfig cfg = it->second;
            logf("handleEventInConnected: switching server to config={} ({})", cfg.ID, cfg.Name);
            // The old process is stopped and the new attempt starts in the same step, with no
            // disconnecting status and no change to the kill switch.
            stopOpenVPNUnsafe();
            startAttemptUnsafe(cfg);
            return;
        }
        case fsmEventType::UserDisconnect:  // D: user disconnect
            logf("handleEventInConnected: user disconnect requested");
            // Disconnecting is never seen from outside. Readers take the shared lock, which waits
            // while this step holds mu, and the broadcast comes only after disconnected is set.
            setStatusUnsafe(StatusDisconnecting, "");
            stopOpenVPNUnsafe();
            disableKillSwitchOnUserDisconnectUnsafe("user disconnect");
            setStatusUnsafe(StatusDisconnected, "");
            logf("handleEventInConnected: status set to disconnected after user disconnect");
            return;
        case fsmEventType::Error:
        case fsmEventType::ProcessExited: {  // X: unexpected drop
            zv::printf("handleEventInConnected: received {} event (unexpected disconnect)\n", toString(ev.Type));
            stopOpenVPNUnsafe();
            // With the kill switch on, its rules are kept active so that traffic stays blocked
            // after the drop; the status still becomes disconnected.
            const bool killSwitchOn = GetKillSwitchState();
            zv::printf("handleEventInConnected: killSwitchState={}\n", killSwitchOn);
            if (killSwitchOn) {
                zv::printf("handleEventInConnected: about to call broadcastKillSwitchActivated\n");
                broadcastKillSwitchActivated();
                zv::printf("handleEventInConnected: broadcastKillSwitchActivated returned\n");
                zv::printf("KillSwitch: tunnel dropped unexpectedly, ensuring firewall rules are active to prevent leaks\n");
                if (auto err = killSwitchService->EnsureRulesActive())
                    zv::printf("KillSwitch: failed to ensure rules active: {}\n", err->message());
                else
                    zv::printf("KillSwitch: rules verified active\n");
            }
            // An unexpected drop ends in disconnected, not error, with the reason kept in
            // LastError.
            setStatusUnsafe(StatusDisconnected, "tunnel dropped");
            zv::printf("handleEventInConnected: status set to disconnected (tunnel dropped)\n");
            return;
        }
        case fsmEventType::ConnectRequest:
        case fsmEventType::CancelConnecting:
        case fsmEventType::Connected:
        case fsmEventType::Timeout:
            logf("handleEventInConnected: ignoring event {}", toString(ev.Type));
            return;
    }
}

void OpenVPNService::handleEventInDisconnecting(const fsmEvent& ev) {
    // Only a process exit moves disconnecting on; other events are ignored.
    if (ev.Type != fsmEventType::ProcessExited) return;
    // Q: exit while disconnecting.
    stopOpenVPNUnsafe();
    setStatusUnsafe(StatusDisconnected, "");
}

void OpenVPNService::handleEventInError(const fsmEvent& ev) {
    switch (ev.Type) {
        // Same path as from disconnected, including the fresh lookup of the configuration.
        case fsmEventType::ConnectRequest:  // A: start
            handleEventInDisconnected(ev);
            return;
        case fsmEventType::UserDisconnect:
        case fsmEventType::CancelConnecting:  // E: disconnect from error
            stopOpenVPNUnsafe();
            disableKillSwitchOnUserDisconnectUnsafe("disconnect while in error state");
            setStatusUnsafe(StatusDisconnected, "");
            return;
        // Process events and switch requests change nothing in error.
        default:
            return;
    }
}

}  // namespace zv
