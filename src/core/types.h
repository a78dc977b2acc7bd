/*
 * Declares the records the connection manager keeps and saves: stored configurations, the current
 * connection state with its log entries, the whole saved state, log-stream messages and
 * state-machine events, along with the writeJson functions that serialize them. Status values are
 * plain strings compared against the named constants.
 */
#pragma once
// Records of the connection manager: stored configurations, connection state, events.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace zv {

// "disconnected", "connecting", "connected", "disconnecting", "error".
using ConnectionStatus = std::string;
// Status is compared as a string, so any other text read from the state file is kept as it is.
inline const ConnectionStatus StatusDisconnected = "disconnected";
inline const ConnectionStatus StatusConnecting = "connecting";
inline const ConnectionStatus StatusConnected = "connected";
inline const ConnectionStatus StatusDisconnecting = "disconnecting";
inline const ConnectionStatus StatusError = "error";

struct VPNConfig {
    std::string ID;
    std::string Name;
    std::string Content;   // in memory only
    std::string FilePath;  // rebuilt at every load
    Timestamp Created;
    Timestamp Modified;
};
void writeJson(JsonWriter& w, const VPNConfig& c);

struct LogMessage {
    Timestamp Timestamp_;
    std::string Level;
    std::string Message;
};

struct ConnectionState {
    ConnectionStatus Status = StatusDisconnected;
    std::string ConfigID;
    std::string ConfigName;
    // Zero stands for no process and is left out of the JSON.
    int64_t ProcessID = 0;
    // When empty, connected_at is left out of the JSON.
    std::optional<Clock::time_point> ConnectedAt;
    std::string LastError;
    std::vector<LogMessage> LogMessages;
};
void writeJson(JsonWriter& w, const ConnectionState& s);

struct ServiceState {
    std::map<std::string, VPNConfig> Configs;  // ordered: the file lists keys in byte order
    ConnectionState CurrentState;
    std::string ConfigsDir;
    std::string OpenVPNPath;
    Timestamp LastUpdated;
    // Saved copy of the kill-switch flag, refreshed from the live flag at each save.
    bool KillSwitchState = false;
};
void writeJson(JsonWriter& w, const ServiceState& s);

// Log-stream record.
struct Message {
    std::string Level;
    std::string Message_;
    Timestamp Time;
};
void writeJson(JsonWriter& w, const Message& m);

enum class fsmEventType {
    ConnectRequest,
    SwitchRequest,
    UserDisconnect,
    CancelConnecting,
    Connected,
    Error,
    ProcessExited,
    Timeout,
};
const char* toString(fsmEventType t);
bool isProcessScopedEvent(fsmEventType t);

struct fsmEvent {
    fsmEventType Type = fsmEventType::ConnectRequest;
    std::optional<Error> Err;
    std::string Reason;
    std::string ConfigID;
    std::string ConfigName;
    std::string ConfigPath;
    int64_t ProcessID = 0;
};

}  // namespace zv
