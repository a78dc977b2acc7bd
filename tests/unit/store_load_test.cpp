// Loading the state file at start.
#include <gtest/gtest.h>

#include <optional>

#include "base/path.h"
#include "base/time.h"
#include "store_test_env.h"

namespace {

using storetest::StoreEnv;
using zv::OpenVPNServiceTestPeer;

// Replaces every $SF with the state file path and every $CFG with the configs directory, searching
// again from the start after each replacement.
std::string substitute(std::string s, const StoreEnv& env) {
    for (auto [from, to] : {std::pair<std::string, std::string>{"$SF", env.stateFile}, {"$CFG", env.configsDir}}) {
        for (size_t pos; (pos = s.find(from)) != std::string::npos;) s.replace(pos, from.size(), to);
    }
    return s;
}

// A full config record; Modified carries half a second to check fractional RFC 3339 times.
const std::string kConfigA =
    R"({"id":"a","name":"A","created":"2024-03-01T10:00:00Z","modified":"2024-03-01T10:00:00.5Z"})";

struct LoadCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no state file
    std::vector<std::string> logs;    // exact log messages in order ($SF, $CFG substituted)
    std::vector<std::string> ids;
    // The defaults are the constructor's values, which stay when the file is missing or fails to
    // decode.
    std::string configsDir = "$CFG";
    std::string openvpnPath = "/usr/sbin/openvpn";
    bool keptAside = false;
};

// The only log when no state file exists.
const std::string kMissing = "No existing state file found, starting with default configuration (killswitch disabled)";
// Follows each decode failure, once the file has been renamed with .bad added.
const std::string kAside = "Kept unreadable state file as $SF.bad";

// A decode failure logs the parser's message naming the dotted field path and expected type, then
// the kept-aside line, and leaves the constructor defaults; empty or blank files fail as
// unexpected end of input, and current_state and last_updated must still decode even though they
// are not applied.
std::vector<LoadCase> loadCases() {
    // A file that decodes replaces ConfigsDir and OpenVPNPath with its own values, empty if
    // absent. Keys match regardless of letter case and unknown keys are skipped; null entries are
    // dropped silently, ids that are .. or contain a slash are dropped with a log, and the rest
    // are reported in sorted order. A stored true kill switch still loads as false, and a stored
    // configs_dir is kept as written while file paths use its normalized form.
    return {
        {"missing", std::nullopt, {kMissing}, {}},
        {"empty", "", {"Failed to unmarshal state: unexpected end of JSON input", kAside}, {}, "$CFG",
         "/usr/sbin/openvpn", true},
        {"blank", " \n", {"Failed to unmarshal state: unexpected end of JSON input", kAside}, {}, "$CFG",
         "/usr/sbin/openvpn", true},
        {"truncated", R"({"configs": {"a": {"id": "a", "na)",
         {"Failed to unmarshal state: unexpected end of JSON input", kAside}, {}, "$CFG", "/usr/sbin/openvpn", true},
        {"trailing garbage", R"({"configs": {}} x)",
         {R"(Failed to unmarshal state: invalid character "x" after top-level value)", kAside}, {}, "$CFG",
         "/usr/sbin/openvpn", true},
        {"two values", R"({} {})",
         {R"(Failed to unmarshal state: invalid character "{" after top-level value)", kAside}, {}, "$CFG",
         "/usr/sbin/openvpn", true},
        {"top-level array", "[]",
         {"Failed to unmarshal state: json: cannot unmarshal array into state of type object", kAside}, {},
         "$CFG", "/usr/sbin/openvpn", true},
        {"configs_dir number", R"({"configs": {"a": )" + kConfigA + R"(}, "configs_dir": 5})",
         {"Failed to unmarshal state: json: cannot unmarshal number into field configs_dir of type string", kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        {"configs list", R"({"configs": []})",
         {"Failed to unmarshal state: json: cannot unmarshal array into field configs of type object", kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        {"config record number", R"({"configs": {"a": 1}})",
         {"Failed to unmarshal state: json: cannot unmarshal number into field configs of type object", kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        {"config name bool", R"({"configs": {"a": {"name": true}}})",
         {"Failed to unmarshal state: json: cannot unmarshal bool into field configs.name of type string", kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        {"created not a time", R"({"configs": {"a": {"created": "yesterday"}}})",
         {R"(Failed to unmarshal state: parsing time "yesterday" in field configs.created: not an RFC 3339 time)",
          kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        // current_state is never applied, yet it must decode.
        {"process_id text", R"({"configs": {"a": )" + kConfigA + R"(}, "current_state": {"process_id": "12"}})",
         {"Failed to unmarshal state: json: cannot unmarshal string into field current_state.process_id of type "
          "integer",
          kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        {"process_id fraction", R"({"current_state": {"process_id": 1.5}})",
         {"Failed to unmarshal state: json: cannot unmarshal number into field current_state.process_id of type "
          "integer",
          kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        {"last_updated number", R"({"last_updated": 0})",
         {"Failed to unmarshal state: json: cannot unmarshal number into field last_updated of type time", kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        {"kill_switch_state text", R"({"kill_switch_state": "yes"})",
         {"Failed to unmarshal state: json: cannot unmarshal string into field kill_switch_state of type bool",
          kAside},
         {}, "$CFG", "/usr/sbin/openvpn", true},
        {"null configs", R"({"configs": null, "configs_dir": "/srv/cfg", "openvpn_path": "/opt/ovpn"})",
         {"Loaded state with 0 configurations, killswitch=false"}, {}, "/srv/cfg", "/opt/ovpn"},
        {"null entry dropped", R"({"configs": {"a": )" + kConfigA + R"(, "b": null}, "configs_dir": "$CFG"})",
         {"Reconstructed config path for a: $CFG/a.ovpn", "Loaded state with 1 configurations, killswitch=false"},
         {"a"}, "$CFG", ""},
        // Members the file leaves out are empty, and empty values win over the constructor's.
        {"empty object", "{}", {"Loaded state with 0 configurations, killswitch=false"}, {}, "", ""},
        {"unknown keys and letter case",
         R"({"CONFIGS": {"a": {"ID": "a", "Name": "A", "extra": [1, {"x": null}]}}, "Configs_Dir": "$CFG",
             "OpenVPN_Path": "/opt/ovpn", "future": {"nested": true}})",
         {"Reconstructed config path for a: $CFG/a.ovpn", "Loaded state with 1 configurations, killswitch=false"},
         {"a"}, "$CFG", "/opt/ovpn"},
        {"kill switch on in file", R"({"configs_dir": "$CFG", "openvpn_path": "/x", "kill_switch_state": true})",
         {"Loaded state with 0 configurations, killswitch=false"}, {}, "$CFG", "/x"},
        {"configs_dir differs",
         R"({"configs": {"b": {"id": "b"}, "a": {"id": "a"}}, "configs_dir": "/srv//other/./cfg/"})",
         {"Reconstructed config path for a: /srv/other/cfg/a.ovpn",
          "Reconstructed config path for b: /srv/other/cfg/b.ovpn",
          "Loaded state with 2 configurations, killswitch=false"},
         {"a", "b"}, "/srv//other/./cfg/", ""},
        {"unusable identifiers dropped",
         R"({"configs": {"../../etc/x": {"id": "x"}, "a/b": {}, "..": {}, "ok": {"id": "ok"}}, "configs_dir": "$CFG"})",
         {R"(Ignoring stored configuration with unusable id "..")",
          R"(Ignoring stored configuration with unusable id "../../etc/x")",
          R"(Ignoring stored configuration with unusable id "a/b")", "Reconstructed config path for ok: $CFG/ok.ovpn",
          "Loaded state with 1 configurations, killswitch=false"},
         {"ok"}, "$CFG", ""},
    };
}

// Each row gets a fresh StoreEnv and, if it has one, a state file written after substitution; the
// service is then built and checked for one printed line, the exact logs, the ids, the decoded
// state, an off kill switch and disconnected status.
TEST(StoreLoad, StateFileCases) {
    for (const auto& tc : loadCases()) {
        SCOPED_TRACE(tc.name);
        StoreEnv env;
        std::string original;
        if (tc.file) {
            // Kept so the .bad copy can be compared with the exact bytes written.
            original = substitute(*tc.file, env);
            zvtest::writeFile(env.stateFile, original);
        }
        auto svc = env.make();

        EXPECT_EQ(env.printed(), "state file path " + env.stateFile + "\n");
        std::vector<std::string> want;
        for (const auto& l : tc.logs) want.push_back(substitute(l, env));
        EXPECT_EQ(env.logs(), want);
        EXPECT_EQ(storetest::ids(*svc), tc.ids);

        auto st = OpenVPNServiceTestPeer::state(*svc);
        EXPECT_EQ(st.ConfigsDir, substitute(tc.configsDir, env));
        EXPECT_EQ(st.OpenVPNPath, tc.openvpnPath);
        EXPECT_FALSE(OpenVPNServiceTestPeer::killSwitchState(*svc));
        EXPECT_EQ(st.CurrentState.Status, "disconnected");
        // Each loaded config's FilePath is rebuilt with joinPath as ConfigsDir/id.ovpn, and no
        // content is read at load.
        for (const auto& [id, cfg] : st.Configs) {
            EXPECT_EQ(cfg.FilePath, zv::joinPath({st.ConfigsDir, id + ".ovpn"}));
            EXPECT_EQ(cfg.Content, "");
        }

        // Nothing is written at start; an unusable file is kept aside, byte for byte.
        EXPECT_EQ(zvtest::fileExists(env.stateFile), tc.file.has_value() && !tc.keptAside);
        EXPECT_EQ(zvtest::fileExists(env.stateFile + ".bad"), tc.keptAside);
        if (tc.keptAside) {
            EXPECT_EQ(zvtest::readFile(env.stateFile + ".bad"), original);
        }
    }
}

// Times parse as RFC 3339 with fractional seconds, and FilePath comes from the configs directory
// although the record stores none.
TEST(StoreLoad, RecordFieldsAndTimesAreRead) {
    StoreEnv env;
    zvtest::writeFile(env.stateFile, R"({"configs": {"a": )" + kConfigA + R"(}, "configs_dir": ")" +
                                         env.configsDir + R"("})");
    auto svc = env.make();
    auto cfg = svc->GetConfig("a");
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->ID, "a");
    EXPECT_EQ(cfg->Name, "A");
    EXPECT_EQ(cfg->Created, zv::parseRFC3339("2024-03-01T10:00:00Z").value());
    EXPECT_EQ(cfg->Modified, zv::parseRFC3339("2024-03-01T10:00:00.5Z").value());
    EXPECT_EQ(cfg->FilePath, env.configsDir + "/a.ovpn");
}

// The stored connection is decoded but not applied: the status starts disconnected with every
// field empty, and LastUpdated stays unset.
TEST(StoreLoad, ConnectedStateInFileStartsDisconnected) {
    StoreEnv env;
    zvtest::writeFile(env.stateFile, R"({"current_state": {"status": "connected", "config_id": "a",
        "config_name": "A", "process_id": 4242, "connected_at": "2024-03-01T10:00:00Z",
        "last_error": "boom", "log_messages": [{"timestamp": "2024-03-01T10:00:00Z", "level": "info",
        "message": "m"}]}, "last_updated": "2024-03-01T10:00:00+02:00"})");
    auto svc = env.make();
    auto s = svc->GetStatus();
    EXPECT_EQ(s.Status, "disconnected");
    EXPECT_EQ(s.ProcessID, 0);
    EXPECT_EQ(s.ConfigID, "");
    EXPECT_EQ(s.ConfigName, "");
    EXPECT_FALSE(s.ConnectedAt.has_value());
    EXPECT_EQ(s.LastError, "");
    EXPECT_TRUE(s.LogMessages.empty());
    EXPECT_FALSE(OpenVPNServiceTestPeer::state(*svc).LastUpdated.has_value());
}

// A stored true kill switch is not restored; the first save, made here by AddConfig, writes false,
// and the match with the closing brace shows it is the last member written.
TEST(StoreLoad, KillSwitchInFileIsSavedOffAtNextSave) {
    StoreEnv env;
    zvtest::writeFile(env.stateFile, R"({"configs_dir": ")" + env.configsDir + R"(", "kill_switch_state": true})");
    auto svc = env.make();
    // nullopt means the add succeeded, which includes saving the state file.
    ASSERT_EQ(svc->AddConfig("a", "A", "remote x"), std::nullopt);
    std::string saved = zvtest::readFile(env.stateFile);
    EXPECT_NE(saved.find("\"kill_switch_state\": false\n}"), std::string::npos) << saved;
}

// The stored configs_dir decides where new files go, while the constructor's directory is still
// created.
TEST(StoreLoad, StoredDirectoryIsWhereFilesGo) {
    StoreEnv env;
    std::string other = env.dir / "other";
    std::filesystem::create_directories(other);
    zvtest::writeFile(env.stateFile, R"({"configs_dir": ")" + other + R"("})");
    auto svc = env.make();
    EXPECT_TRUE(std::filesystem::is_directory(env.configsDir));  // the constructor's directory is created
    ASSERT_EQ(svc->AddConfig("x", "X", "remote x"), std::nullopt);
    EXPECT_EQ(zvtest::readFile(other + "/x.ovpn"), "remote x");
    EXPECT_FALSE(zvtest::fileExists(env.configsDir + "/x.ovpn"));
    EXPECT_EQ(svc->GetConfig("x")->FilePath, other + "/x.ovpn");
}

TEST(StoreLoad, UnreadableFileKeptAsideAndNextSaveStartsFresh) {
    StoreEnv env;
    const std::string broken = R"({"configs": {"keep": {"id": "keep", "name": "Keep me"}}, "configs_dir": 7})";
    zvtest::writeFile(env.stateFile, broken);
    {
        auto svc = env.make();
        ASSERT_EQ(svc->AddConfig("new", "New", "remote y"), std::nullopt);
    }
    EXPECT_EQ(zvtest::readFile(env.stateFile + ".bad"), broken);
    auto svc = env.make();
    EXPECT_EQ(storetest::ids(*svc), std::vector<std::string>{"new"});
    EXPECT_EQ(zvtest::readFile(env.stateFile + ".bad"), broken);
}

// A read failure, unlike a decode failure, logs only the read error, moves nothing aside and
// starts with no configs.
TEST(StoreLoad, DirectoryInPlaceOfStateFileIsNotMoved) {
    StoreEnv env;
    std::filesystem::create_directories(env.stateFile);
    auto svc = env.make();
    auto logs = env.logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "Failed to read state file: read " + env.stateFile + ": is a directory");
    EXPECT_TRUE(std::filesystem::is_directory(env.stateFile));
    EXPECT_FALSE(zvtest::fileExists(env.stateFile + ".bad"));
    EXPECT_TRUE(storetest::ids(*svc).empty());
}

}  // namespace
