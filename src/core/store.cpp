// The configuration store and the state file.
#include <sys/stat.h>

#include <boost/json/stream_parser.hpp>

#include <cerrno>
#include <ctime>

#include "base/fileio.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "catalogue/content_check.h"
#include "core/service.h"

namespace zv {
namespace {

namespace json = boost::json;

// A whole file must be exactly one JSON value (blanks around it allowed).
Result<json::value> parseWholeValue(std::string_view text) {
    // Text with nothing but blanks, an empty file included, gets the same error as input cut off
    // mid-value, so the caller treats both as unreadable.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return Error("unexpected end of JSON input");
    json::stream_parser p;
    boost::system::error_code ec;
    // write_some stops once one complete top-level value has been parsed and returns how many
    // bytes it consumed; that count locates both a syntax error and any trailing text.
    size_t used = p.write_some(text.data(), text.size(), ec);
    if (ec) return errorf("invalid JSON at offset {}: {}", used, ec.message());
    // A value can still be open here, for example a bare top-level number such as 42, since the
    // parser cannot know it has ended until told no more input follows; finish settles it, and
    // anything still incomplete, like {"a": with no value, is reported as truncated.
    if (!p.done()) {
        p.finish(ec);
        if (ec || !p.done()) return Error("unexpected end of JSON input");
    }
    std::string_view rest = text.substr(used);
    size_t extra = rest.find_first_not_of(" \t\r\n");
    // For "{} x" the object is parsed, the rest begins after it, and the first non-blank character
    // x is quoted in the error, so a second value or stray text rejects the whole file.
    if (extra != std::string_view::npos)
        return errorf("invalid character {} after top-level value", quote(rest.substr(extra, 1)));
    return p.release();
}

Error typeError(const json::value& v, std::string_view field, std::string_view type) {
    // The message gives the kind that jsonKindName reports for the value found, the dotted field
    // path and the expected type, so a failure deep in the file still names the exact member.
    return errorf("json: cannot unmarshal {} into field {} of type {}", jsonKindName(v), field, type);
}

// Each decoder leaves its target alone for null, as the reading rules say.
Status decodeString(const json::value& v, std::string_view field, std::string& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return typeError(v, field, "string");
    out = std::string(v.as_string());
    return std::nullopt;
}

Status decodeBool(const json::value& v, std::string_view field, bool& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_bool()) return typeError(v, field, "bool");
    out = v.as_bool();
    return std::nullopt;
}

Status decodeInt(const json::value& v, std::string_view field, int64_t& out) {
    if (v.is_null()) return std::nullopt;
    // Only values stored as signed 64-bit integers pass: 3.0, or a number above the int64 range,
    // is a type error and is not converted.
    if (!v.is_int64()) return typeError(v, field, "integer");
    out = v.as_int64();
    return std::nullopt;
}

Status decodeTime(const json::value& v, std::string_view field, Timestamp& out) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return typeError(v, field, "time");
    // A string that parseRFC3339 rejects yields an error naming the text and the field, which
    // differs from the non-string type error above.
    auto t = parseRFC3339(v.as_string());
    if (!t) return errorf("parsing time {} in field {}: not an RFC 3339 time", quote(v.as_string()), field);
    out = *t;
    return std::nullopt;
}

// Calls onMember(index, value) for each member whose key matches one of names.
template <typename F>
Status decodeObject(const json::value& v, std::string_view field, std::string_view type,
                    std::span<const std::string_view> names, F onMember) {
    // Unlike the scalar decoders, this reports a type error for null, so callers that allow null
    // check it first; keys not in names are skipped, and the first member error ends the walk with
    // the members before it already written to the target.
    if (!v.is_object()) return typeError(v, field, type);
    for (const auto& [k, val] : v.as_object()) {
        // matchField yields a position in names or a negative value, so each callback's switch
        // cases follow the order of its names array.
        int idx = matchField(k, names);
        if (idx < 0) continue;
        if (auto err = onMember(idx, val)) return err;
    }
    return std::nullopt;
}

Status decodeVPNConfig(const json::value& v, VPNConfig& c) {
    static constexpr std::string_view names[] = {"id", "name", "created", "modified"};
    // Index 3, "modified", falls to default; Content and FilePath are never read from the file, so
    // they stay empty after decoding.
    return decodeObject(v, "configs", "object", names, [&](int idx, const json::value& m) -> Status {
        switch (idx) {
            case 0: return decodeString(m, "configs.id", c.ID);
            case 1: return decodeString(m, "configs.name", c.Name);
            case 2: return decodeTime(m, "configs.created", c.Created);
            default: return decodeTime(m, "configs.modified", c.Modified);
        }
    });
}

Status decodeLogMessage(const json::value& v, LogMessage& l) {
    // For a null list element this returns at once and leaves l at its defaults, and the caller
    // still appends it, so the list keeps one entry per array element.
    if (v.is_null()) return std::nullopt;
    static constexpr std::string_view names[] = {"timestamp", "level", "message"};
    return decodeObject(v, "current_state.log_messages", "object", names,
                        [&](int idx, const json::value& m) -> Status {
                            switch (idx) {
                                case 0: return decodeTime(m, "current_state.log_messages.timestamp", l.Timestamp_);
                                case 1: return decodeString(m, "current_state.log_messages.level", l.Level);
                                default: return decodeString(m, "current_state.log_messages.message", l.Message);
                            }
                        });
}

Status decodeConnectionState(const json::value& v, ConnectionState& s) {
    if (v.is_null()) return std::nullopt;
    static constexpr std::string_view names[] = {"status",       "config_id",  "config_name",
                                                 "process_id",   "connected_at", "last_error",
                                                 "log_messages"};
    return decodeObject(v, "current_state", "object", names,
                        [&](int idx, const json::value& m) -> Status {
                            switch (idx) {
                                case 0: return decodeString(m, "current_state.status", s.Status);
                                case 1: return decodeString(m, "current_state.config_id", s.ConfigID);
                                case 2: return decodeString(m, "current_state.config_name", s.ConfigName);
                                case 3: return decodeInt(m, "current_state.process_id", s.ProcessID);
                                case 4: return decodeTime(m, "current_state.connected_at", s.ConnectedAt);
                                case 5: return decodeString(m, "current_state.last_error", s.LastError);
                                // A null or an array replaces any earlier list outright rather
                                // than appending to it; one element that fails to decode fails the
                                // whole state.
                                default: {
                                    if (m.is_null()) {
                                        s.LogMessages.clear();
                                        return std::nullopt;
                                    }
                                    if (!m.is_array())
                                        return typeError(m, "current_state.log_messages", "list");
                                    s.LogMessages.clear();
                                    for (const auto& e : m.as_array()) {
                                        LogMessage l;
                                        if (auto err = decodeLogMessage(e, l)) return err;
                                        s.LogMessages.push_back(std::move(l));
                                    }
                                    return std::nullopt;
                                }
                            }
                        });
}

// Decodes the state file into a fresh record; any type mismatch fails the whole decode.
Result<ServiceState> decodeServiceState(std::string_view text) {
    auto parsed = parseWholeValue(text);
    if (!parsed) return parsed.error();
    const json::value& v = *parsed;
    ServiceState st;
    // ServiceState's defaults set Status to disconnected; clearing it means a file without
    // current_state.status loads with an empty status.
    st.CurrentState.Status.clear();  // a fresh record: every field empty
    // A file holding just null decodes to this empty record, not an error.
    if (v.is_null()) return st;
    static constexpr std::string_view names[] = {"configs",      "current_state", "configs_dir",
                                                 "openvpn_path", "last_updated",  "kill_switch_state"};
    if (!v.is_object())
        return errorf("json: cannot unmarshal {} into state of type object", jsonKindName(v));
    auto err = decodeObject(v, "state", "object", names, [&](int idx, const json::value& m) -> Status {
        switch (idx) {
            case 0: {
                if (m.is_null()) return std::nullopt;
                if (!m.is_object()) return typeError(m, "configs", "object");
                // The object key becomes the map key, and later the file name, while the record's
                // own id member is decoded separately into c.ID, so the two can differ.
                for (const auto& [key, rec] : m.as_object()) {
                    std::string id(key);
                    if (rec.is_null()) {  // a null record is dropped
                        st.Configs.erase(id);
                        continue;
                    }
                    VPNConfig c;
                    if (auto e = decodeVPNConfig(rec, c)) return e;
                    // A repeated key overwrites the record decoded earlier under it.
                    st.Configs[id] = std::move(c);
                }
                return std::nullopt;
            }
            case 1: return decodeConnectionState(m, st.CurrentState);
            case 2: return decodeString(m, "configs_dir", st.ConfigsDir);
            case 3: return decodeString(m, "openvpn_path", st.OpenVPNPath);
            case 4: return decodeTime(m, "last_updated", st.LastUpdated);
            default: return decodeBool(m, "kill_switch_state", st.KillSwitchState);
        }
    });
    // The first error from any member aborts the decode and no partial record is returned, which
    // lets loadState keep its current state and set the file aside.
    if (err) return *err;
    return st;
}

// An identifier names a file in the configurations directory, so it must stay one plain name.
bool usableAsFileName(std::string_view id) {
    // The set is built with an explicit length of 3 so that the NUL byte belongs to it; a plain
    // literal would end before it. An empty id passes this check.
    return id != "." && id != ".." && id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

Status OpenVPNService::AddConfig(std::string id, const std::string& name, const std::string& content) {
    std::unique_lock lock(mu);
    // An empty id becomes config_ followed by the current Unix time in seconds, e.g. config_1234
    // at second 1234; two such calls within one second produce the same id, and the second
    // replaces the first one's file and record.
    if (id.empty()) id = fmt::format("config_{}", static_cast<int64_t>(std::time(nullptr)));
    if (!usableAsFileName(id))
        return errorf("invalid configuration id {}: it cannot be used as a file name", quote(id));
    // Validation runs before anything touches disk, so a rejected id or content leaves both the
    // directory and the store unchanged.
    if (auto err = checkConfigContentSafe(content)) return err;

    std::string path = joinPath({state.ConfigsDir, id + ".ovpn"});
    // Configurations often carry private keys inline: readable by root (OpenVPN) only.
    if (auto err = writeFileAtomic(path, content, 0600))
        return wrapf(*err, "failed to write config file: {}", err->message());

    // The record is built only after the file is written, so a failed write changes nothing in
    // memory; if saveState fails afterwards, the record and file stay in place while the error is
    // returned.
    VPNConfig cfg;
    cfg.ID = id;
    cfg.Name = name;
    cfg.Content = content;
    cfg.FilePath = path;
    cfg.Created = now();
    cfg.Modified = now();
    // An existing record under the same id is replaced, its Created time included.
    state.Configs[id] = std::move(cfg);

    if (auto err = saveState()) return wrapf(*err, "failed to save state: {}", err->message());
    zv::logf("Added configuration: {} ({})", name, id);
    return std::nullopt;
}

// Each record is copied under the shared lock, so callers get values that later changes do not
// touch; the order is the byte order of the ids.
std::vector<VPNConfig> OpenVPNService::ListConfigs() {
    std::shared_lock lock(mu);
    std::vector<VPNConfig> out;
    out.reserve(state.Configs.size());
    for (const auto& [id, cfg] : state.Configs) out.push_back(cfg);
    return out;
}

Result<VPNConfig> OpenVPNService::GetConfig(const std::string& id) {
    std::shared_lock lock(mu);
    auto it = state.Configs.find(id);
    if (it == state.Configs.end()) return errorf("configuration not found: {}", id);
    return it->second;
}

Status OpenVPNService::DeleteConfig(const std::string& id) {
    std::unique_lock lock(mu);
    auto it = state.Configs.find(id);
    if (it == state.Configs.end()) return errorf("configuration not found: {}", id);
    // Only a connected status with a matching id blocks deletion; any other status, connecting
    // included, does not.
    if (state.CurrentState.Status == StatusConnected && state.CurrentState.ConfigID == id)
        return Error("cannot delete active configuration");

    // A failure to remove the file is only logged: the record is still erased and the state saved,
    // so the result reflects the store, not the directory.
    if (::unlink(it->second.FilePath.c_str()) != 0)
        zv::logf("Failed to remove config file: {}", pathError("remove", it->second.FilePath, errno).message());
    state.Configs.erase(it);

    if (auto err = saveState()) return wrapf(*err, "failed to save state: {}", err->message());
    zv::logf("Deleted configuration: {}", id);
    return std::nullopt;
}

ConnectionState OpenVPNService::GetStatus() {
    std::shared_lock lock(mu);
    return state.CurrentState;
}

std::optional<ConnectionState> OpenVPNService::TryGetStatus() {
    // Returns nullopt at once when the shared lock cannot be taken, instead of waiting behind a
    // writer such as AddConfig or loadState.
    std::shared_lock lock(mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return state.CurrentState;
}

Status OpenVPNService::saveState() {
    // Writes into state without taking mu itself; the shown callers, AddConfig and DeleteConfig,
    // hold mu exclusively, which fixes the lock order as mu first, then killSwitchStateMu.
    state.LastUpdated = now();
    {
        std::shared_lock ks(killSwitchStateMu);
        // The live kill-switch flag is copied under its own mutex, so the file records its value
        // at the moment of the save.
        state.KillSwitchState = killSwitchState;
    }
    JsonWriter w(2);
    writeJson(w, state);
    // Replaced atomically: a torn state file would empty the store at the next start.
    return writeFileAtomic(stateFile, w.str(), 0644);
}

void OpenVPNService::loadState() {
    std::unique_lock lock(mu);
    zv::printf("state file path {}\n", stateFile);

    struct stat sb {};
    // Only a missing file means a fresh start with the default state; any other stat failure falls
    // through to the read below, whose failure then sets the file aside.
    if (::stat(stateFile.c_str(), &sb) != 0 && errno == ENOENT) {
        zv::logf("No existing state file found, starting with default configuration (killswitch disabled)");
        return;
    }

    // An unusable file is kept aside before any save can replace it, so it can be recovered.
    auto keepAside = [&] {
        struct stat cur {};
        // lstat does not follow links, so only a regular file is renamed; a symlink, a directory
        // or a path that has vanished is left alone. The rename replaces an existing .bad file.
        if (::lstat(stateFile.c_str(), &cur) != 0 || !S_ISREG(cur.st_mode)) return;
        std::string bad = stateFile + ".bad";
        if (::rename(stateFile.c_str(), bad.c_str()) == 0)
            zv::logf("Kept unreadable state file as {}", bad);
        else
            zv::logf("Failed to keep unreadable state file aside: {}", pathError("rename", stateFile, errno).message());
    };

    auto data = readWholeFile(stateFile);
    if (!data) {
        zv::logf("Failed to read state file: {}", data.error().message());
        keepAside();
        return;
    }
    auto loaded = decodeServiceState(*data);
    if (!loaded) {
        zv::logf("Failed to unmarshal state: {}", loaded.error().message());
        keepAside();
        return;
    }

    // Only these fields are taken from the file; its current_state and last_updated are not used.
    state.Configs = std::move(loaded->Configs);
    state.ConfigsDir = std::move(loaded->ConfigsDir);
    state.OpenVPNPath = std::move(loaded->OpenVPNPath);
    state.KillSwitchState = loaded->KillSwitchState;

    // Erasing through the returned iterator keeps the walk valid while unusable ids are dropped.
    for (auto it = state.Configs.begin(); it != state.Configs.end();) {
        const std::string& id = it->first;
        if (!usableAsFileName(id)) {
            // Its file path would point outside the configurations directory.
            zv::logf("Ignoring stored configuration with unusable id {}", quote(id));
            it = state.Configs.erase(it);
            continue;
        }
        VPNConfig& cfg = it->second;
        // The decoder never reads FilePath, so this branch runs for every kept record and the path
        // always comes from the loaded configs_dir joined with the id plus .ovpn, e.g. id work
        // gives work.ovpn in that directory.
        if (cfg.FilePath.empty()) {
            cfg.FilePath = joinPath({state.ConfigsDir, id + ".ovpn"});
            zv::logf("Reconstructed config path for {}: {}", id, cfg.FilePath);
        }
        ++it;
    }

    // The in-memory connection state becomes disconnected with no process id or connect time,
    // whatever it held before the load.
    state.CurrentState.Status = StatusDisconnected;
    state.CurrentState.ProcessID = 0;
    state.CurrentState.ConnectedAt.reset();
    bool ks;
    {
        std::unique_lock ksl(killSwitchStateMu);
        killSwitchState = false;
        ks = killSwitchState;
    }
    zv::logf("Loaded state with {} configurations, killswitch={}", state.Configs.size(), ks);
}

}  // namespace zv
