/*
 * Static helpers read or set OpenVPNService's state and kill-switch flag, or call its saveState,
 * each under the lock guarding that member: shared locks for reads, unique locks for writes, and
 * mu held exclusively around saveState. state returns a copy taken under the lock.
 */
#pragma once
// Reaches the private state of OpenVPNService from unit tests (the class befriends this struct).
#include <mutex>
#include <shared_mutex>

#include "core/service.h"

namespace zv {

struct OpenVPNServiceTestPeer {
    static ServiceState state(OpenVPNService& s) {
        std::shared_lock lock(s.mu);
        return s.state;
    }
    static void setCurrentState(OpenVPNService& s, ConnectionState cs) {
        std::unique_lock lock(s.mu);
        s.state.CurrentState = std::move(cs);
    }
    static bool killSwitchState(OpenVPNService& s) {
        std::shared_lock lock(s.killSwitchStateMu);
        return s.killSwitchState;
    }
    static void setKillSwitchState(OpenVPNService& s, bool on) {
        std::unique_lock lock(s.killSwitchStateMu);
        s.killSwitchState = on;
    }
    static Status saveState(OpenVPNService& s) {
        std::unique_lock lock(s.mu);
        return s.saveState();
    }
};

}  // namespace zv
