/*
 * Serializes the connection manager's records to JSON through JsonWriter and names the
 * state-machine event types. The ServiceState writer nests the VPNConfig and ConnectionState
 * writers and produces the layout the state-file decoder reads back; the Message writer produces
 * the log-stream record, with data written as null.
 */
#include "core/types.h"

namespace zv {

void writeJson(JsonWriter& w, const VPNConfig& c) {
    // Content and FilePath are not written, so the file never holds configuration text and a
    // reload has neither.
    w.beginObject();
    w.member("id", c.ID).member("name", c.Name);
    w.key("created").time(c.Created).key("modified").time(c.Modified);
    w.endObject();
}

void writeJson(JsonWriter& w, const ConnectionState& s) {
    w.beginObject();
    // Status is always written; every other member is omitted when empty or zero, and the decoder
    // leaves a field at its default when its key is absent.
    w.member("status", s.Status);
    if (!s.ConfigID.empty()) w.member("config_id", s.ConfigID);
    if (!s.ConfigName.empty()) w.member("config_name", s.ConfigName);
    if (s.ProcessID != 0) w.key("process_id").integer(s.ProcessID);
    if (s.ConnectedAt) w.key("connected_at").time(s.ConnectedAt);
    if (!s.LastError.empty()) w.member("last_error", s.LastError);
    if (!s.LogMessages.empty()) {
        w.key("log_messages").beginArray();
        for (const auto& m : s.LogMessages) {
            w.beginObject();
            w.key("timestamp").time(m.Timestamp_).member("level", m.Level).member("message", m.Message);
            w.endObject();
        }
        w.endArray();
    }
    w.endObject();
}

void writeJson(JsonWriter& w, const ServiceState& s) {
    w.beginObject();
    w.key("configs").beginObject();
    // Keys come out in the map's byte order, so the same records are always written in the same
    // order.
    for (const auto& [id, cfg] : s.Configs) {
        w.key(id);
        writeJson(w, cfg);
    }
    w.endObject();
    w.key("current_state");
    writeJson(w, s.CurrentState);
    w.member("configs_dir", s.ConfigsDir).member("openvpn_path", s.OpenVPNPath);
    w.key("last_updated").time(s.LastUpdated);
    w.key("kill_switch_state").boolean(s.KillSwitchState);
    w.endObject();
}

void writeJson(JsonWriter& w, const Message& m) {
    w.beginObject();
    w.member("level", m.Level).member("message", m.Message_);
    w.key("timestamp").time(m.Time).key("data").null();
    w.endObject();
}

const char* toString(fsmEventType t) {
    switch (t) {
        case fsmEventType::ConnectRequest: return "connect_request";
        case fsmEventType::SwitchRequest: return "switch_request";
        case fsmEventType::UserDisconnect: return "user_disconnect";
        case fsmEventType::CancelConnecting: return "cancel_connecting";
        case fsmEventType::Connected: return "connected";
        case fsmEventType::Error: return "error";
        case fsmEventType::ProcessExited: return "process_exited";
        case fsmEventType::Timeout: return "timeout";
    }
    // Reached only for a value outside the listed enumerators, such as one produced by a cast.
    return "unknown";
}

bool isProcessScopedEvent(fsmEventType t) {
    // True for the four events Error, Timeout, Connected and ProcessExited; false for
    // ConnectRequest, SwitchRequest, UserDisconnect and CancelConnecting.
    return t == fsmEventType::Error || t == fsmEventType::Timeout || t == fsmEventType::Connected ||
           t == fsmEventType::ProcessExited;
}

}  // namespace zv
