// The configuration store operations and the bytes of the state file they save.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "store_test_env.h"

namespace {

using storetest::ids;
using storetest::StoreEnv;
using zv::OpenVPNServiceTestPeer;

std::string t(const zv::Timestamp& ts) { return zv::formatRFC3339(ts); }

TEST(StoreSave, ExactBytesWithKeysInByteOrder) {
    StoreEnv env;
    auto svc = env.make();
    // Nothing calls saveState here, so AddConfig itself must write the state file that is read at
    // the end.
    ASSERT_EQ(svc->AddConfig("config_9", "Nine", "remote nine"), std::nullopt);
    ASSERT_EQ(svc->AddConfig("config_10", "Ten & <b>", "remote ten"), std::nullopt);
    // The stored records are read back so the expected text can embed the exact Created and
    // Modified times they got.
    auto st = OpenVPNServiceTestPeer::state(*svc);
    const auto& ten = st.Configs.at("config_10");
    const auto& nine = st.Configs.at("config_9");
    std::string want = "{\n"
                       "  \"configs\": {\n"
                       "    \"config_10\": {\n"
                       "      \"id\": \"config_10\",\n"
                       "      \"name\": \"Ten \\u0026 \\u003cb\\u003e\",\n"
                       "      \"created\": \"" + t(ten.Created) + "\",\n"
                       "      \"modified\": \"" + t(ten.Modified) + "\"\n"
                       "    },\n"
                       "    \"config_9\": {\n"
                       "      \"id\": \"config_9\",\n"
                       "      \"name\": \"Nine\",\n"
                       "      \"created\": \"" + t(nine.Created) + "\",\n"
                       "      \"modified\": \"" + t(nine.Modified) + "\"\n"
                       "    }\n"
                       "  },\n"
                       "  \"current_state\": {\n"
                       "    \"status\": \"disconnected\"\n"
                       "  },\n"
                       "  \"configs_dir\": \"" + env.configsDir + "\",\n"
                       "  \"openvpn_path\": \"/usr/sbin/openvpn\",\n"
                       "  \"last_updated\": \"" + t(st.LastUpdated) + "\",\n"
                       "  \"kill_switch_state\": false\n"
                       "}";
    // The comparison is byte for byte: two-space indentation, field order and the missing final
    // newline all count.
    EXPECT_EQ(zvtest::readFile(env.stateFile), want);
}

// An empty configs map is written as {} on one line, and each connection field that is set appears
// in the order status, config_id, config_name, process_id, connected_at, last_error.
TEST(StoreSave, EmptyStoreAndFullConnectionState) {
    StoreEnv env;
    auto svc = env.make();
    zv::ConnectionState cs;
    cs.Status = "connected";
    cs.ConfigID = "a";
    cs.ConfigName = "A";
    cs.ProcessID = 4242;
    // The quarter second gives the time a fractional part; the expected text formats the same
    // value with t(), so the test fixes where the time appears but not its fractional format.
    cs.ConnectedAt = zv::parseRFC3339("2024-03-01T10:00:00.25Z").value();
    cs.LastError = "tunnel dropped";
    OpenVPNServiceTestPeer::setCurrentState(*svc, cs);
    OpenVPNServiceTestPeer::setKillSwitchState(*svc, true);
    // Writes the file explicitly; the expected text depends on both setters having run before this
    // call.
    ASSERT_EQ(OpenVPNServiceTestPeer::saveState(*svc), std::nullopt);
    auto st = OpenVPNServiceTestPeer::state(*svc);
    EXPECT_TRUE(st.KillSwitchState);
    std::string want = "{\n"
                       "  \"configs\": {},\n"
                       "  \"current_state\": {\n"
                       "    \"status\": \"connected\",\n"
                       "    \"config_id\": \"a\",\n"
                       "    \"config_name\": \"A\",\n"
                       "    \"process_id\": 4242,\n"
                       "    \"connected_at\": \"" + t(cs.ConnectedAt) + "\",\n"
                       "    \"last_error\": \"tunnel dropped\"\n"
                       "  },\n"
                       "  \"configs_dir\": \"" + env.configsDir + "\",\n"
                       "  \"openvpn_path\": \"/usr/sbin/openvpn\",\n"
                       "  \"last_updated\": \"" + t(st.LastUpdated) + "\",\n"
                       "  \"kill_switch_state\": true\n"
                       "}";
    EXPECT_EQ(zvtest::readFile(env.stateFile), want);
    struct stat sb {};
    ASSERT_EQ(::stat(env.stateFile.c_str(), &sb), 0);
    // Masking with 07777 drops the file-type bits, so only the permission, setuid, setgid and
    // sticky bits are compared; the state file must be 0644.
    EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

TEST(StoreSave, EscapedNameReadsBackUnchanged) {
    StoreEnv env;
    // The name mixes &, <, >, a UTF-8 encoded U+2028 line separator and double quotes so every
    // kind of escape is exercised on save and undone on load.
    const std::string name = "Tom & Jerry <3> \xe2\x80\xa8 \"q\"";
    {
        // The scope ends the first service before the second is made, so the second one sees only
        // what was saved to disk.
        auto svc = env.make();
        ASSERT_EQ(svc->AddConfig("tj", name, "remote tj"), std::nullopt);
    }
    std::string saved = zvtest::readFile(env.stateFile);
    EXPECT_NE(saved.find(R"("name": "Tom \u0026 Jerry \u003c3\u003e \u2028 \"q\"")"), std::string::npos) << saved;
    auto svc = env.make();
    auto cfg = svc->GetConfig("tj");
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->Name, name);
    EXPECT_EQ(cfg->Content, "");  // the text stays in the file only
    // The state file stores no path, so on load FilePath is rebuilt as configs directory plus id
    // plus .ovpn, and that rebuild is logged.
    EXPECT_EQ(cfg->FilePath, env.configsDir + "/tj.ovpn");
    EXPECT_TRUE(env.logged("Reconstructed config path for tj: " + env.configsDir + "/tj.ovpn"));
}

TEST(StoreAdd, WritesFileRecordAndState) {
    StoreEnv env;
    auto svc = env.make();
    EXPECT_FALSE(zvtest::fileExists(env.stateFile));  // nothing written at start
    // before and after bracket the call so the stored times can be checked without knowing them
    // exactly.
    auto before = zv::Clock::now();
    ASSERT_EQ(svc->AddConfig("nl-1", "Netherlands", "client\nremote 1.2.3.4 1194\n"), std::nullopt);
    auto after = zv::Clock::now();

    EXPECT_EQ(zvtest::readFile(env.configsDir + "/nl-1.ovpn"), "client\nremote 1.2.3.4 1194\n");
    struct stat sb {};
    ASSERT_EQ(::stat((env.configsDir + "/nl-1.ovpn").c_str(), &sb), 0);
    // Config files are written 0600, tighter than the 0644 state file.
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    // No temporary file is left beside them.
    EXPECT_EQ(env.configFiles(), (std::vector<std::string>{"nl-1.ovpn", "service_state.json"}));

    auto cfg = svc->GetConfig("nl-1");
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->ID, "nl-1");
    EXPECT_EQ(cfg->Name, "Netherlands");
    EXPECT_EQ(cfg->Content, "client\nremote 1.2.3.4 1194\n");
    EXPECT_EQ(cfg->FilePath, env.configsDir + "/nl-1.ovpn");
    ASSERT_TRUE(cfg->Created && cfg->Modified);
    // Created must not exceed Modified, and both must fall inside the window around AddConfig.
    EXPECT_LE(before, *cfg->Created);
    EXPECT_LE(*cfg->Created, *cfg->Modified);
    EXPECT_LE(*cfg->Modified, after);
    EXPECT_TRUE(env.logged("Added configuration: Netherlands (nl-1)"));
}

// Adding an id that already exists leaves a single record with the new name and overwrites the
// .ovpn file.
TEST(StoreAdd, SameIdentifierReplacesRecordAndFile) {
    StoreEnv env;
    auto svc = env.make();
    ASSERT_EQ(svc->AddConfig("a", "Old", "old text"), std::nullopt);
    auto first = *svc->GetConfig("a");
    ASSERT_EQ(svc->AddConfig("a", "New", "new text"), std::nullopt);
    auto second = *svc->GetConfig("a");
    EXPECT_EQ(ids(*svc), std::vector<std::string>{"a"});
    EXPECT_EQ(second.Name, "New");
    EXPECT_EQ(zvtest::readFile(env.configsDir + "/a.ovpn"), "new text");
    EXPECT_GE(*second.Created, *first.Modified);  // a fresh record, not the old creation time
}

// An empty id is replaced by "config_" plus the Unix seconds; at time 1700000000 the id would be
// config_1700000000.
TEST(StoreAdd, EmptyIdentifierGetsUnixSeconds) {
    StoreEnv env;
    auto svc = env.make();
    int64_t before = std::time(nullptr);
    ASSERT_EQ(svc->AddConfig("", "Generated", "text"), std::nullopt);
    int64_t after = std::time(nullptr);
    auto got = ids(*svc);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].rfind("config_", 0), 0u) << got[0];
    // substr(7) skips the seven characters of "config_".
    int64_t secs = std::stoll(got[0].substr(7));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    // Formatting secs back and comparing rejects leading zeros, a sign or trailing text that stoll
    // would have accepted.
    EXPECT_EQ(got[0], "config_" + std::to_string(secs));
    EXPECT_TRUE(zvtest::fileExists(env.configsDir + "/" + got[0] + ".ovpn"));
}

// Each id is refused with the same message: parent references, forward and back slashes, an
// absolute path, dot names and an embedded NUL. The length-taking string constructor keeps the
// NUL, which a plain literal would end at.
TEST(StoreAdd, IdentifiersThatAreNotFileNamesAreRefused) {
    const std::vector<std::string> refused = {"../x", "a/b", "/abs", ".", "..", "a\\b", "..\\x",
                                              std::string("x\0y", 3), "../../etc/passwd"};
    for (const auto& id : refused) {
        SCOPED_TRACE(zv::quote(id));
        // A fresh environment per id keeps a stray file from one case from showing up in the next.
        StoreEnv env;
        auto svc = env.make();
        auto err = svc->AddConfig(id, "Bad", "remote evil");
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message(), "invalid configuration id " + zv::quote(id) + ": it cannot be used as a file name");
        EXPECT_TRUE(ids(*svc).empty());
        EXPECT_TRUE(env.configFiles().empty());
        // These look in the configs directory's parent, where an escaping id would land; "../x"
        // would give configs/../x.ovpn, that is dir/x.ovpn.
        EXPECT_FALSE(zvtest::fileExists(env.dir / "x.ovpn"));
        EXPECT_FALSE(zvtest::fileExists(env.dir / "configs.ovpn"));
    }
}

// Dots, spaces and non-ASCII UTF-8 are accepted as long as the id has no separator and is not
// exactly . or ..
TEST(StoreAdd, UnusualButPlainNamesAreAccepted) {
    StoreEnv env;
    auto svc = env.make();
    for (std::string id : {"..x", "a.b", "x..", "with space", "ünï"}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(svc->AddConfig(id, "N", "text " + id), std::nullopt);
        EXPECT_EQ(zvtest::readFile(env.configsDir + "/" + id + ".ovpn"), "text " + id);
    }
}

TEST(StoreAdd, ConfigFileWriteFailureStoresNothing) {
    StoreEnv env;
    std::string missing = env.dir / "gone";
    // A state file holding only configs_dir points the service at a directory that does not exist,
    // so writing the .ovpn fails.
    const std::string file = R"({"configs_dir": ")" + missing + R"("})";
    zvtest::writeFile(env.stateFile, file);
    auto svc = env.make();
    auto err = svc->AddConfig("x", "X", "text");
    ASSERT_TRUE(err.has_value());
    // The error wraps the open failure as its cause, no record is kept and the state file bytes
    // stay as written.
    EXPECT_EQ(err->message(), "failed to write config file: open " + missing + "/x.ovpn: no such file or directory");
    ASSERT_NE(err->cause(), nullptr);
    EXPECT_EQ(err->cause()->message(), "open " + missing + "/x.ovpn: no such file or directory");
    EXPECT_TRUE(ids(*svc).empty());
    EXPECT_EQ(zvtest::readFile(env.stateFile), file);
}

// Putting the state file in a missing directory makes only the save fail: the .ovpn file and the
// in-memory record remain, the save error is returned and the "Added" message is never logged.
TEST(StoreAdd, StateSaveFailureKeepsRecordAndFile) {
    StoreEnv env;
    std::string stateFile = env.dir / "missing/service_state.json";
    auto svc = env.make(stateFile);
    auto err = svc->AddConfig("x", "X", "text");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "failed to save state: open " + stateFile + ": no such file or directory");
    EXPECT_TRUE(svc->GetConfig("x").ok());
    EXPECT_EQ(zvtest::readFile(env.configsDir + "/x.ovpn"), "text");
    EXPECT_FALSE(env.logged("Added configuration: X (x)"));
}

TEST(StoreDelete, RemovesFileRecordAndSaves) {
    StoreEnv env;
    auto svc = env.make();
    ASSERT_EQ(svc->AddConfig("a", "A", "text a"), std::nullopt);
    ASSERT_EQ(svc->AddConfig("b", "B", "text b"), std::nullopt);
    ASSERT_EQ(svc->DeleteConfig("a"), std::nullopt);
    EXPECT_EQ(ids(*svc), std::vector<std::string>{"b"});
    EXPECT_EQ(env.configFiles(), (std::vector<std::string>{"b.ovpn", "service_state.json"}));
    std::string saved = zvtest::readFile(env.stateFile);
    // No "a" string may remain in the file, neither as a key nor as an id value.
    EXPECT_EQ(saved.find("\"a\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"b\": {"), std::string::npos) << saved;
    EXPECT_TRUE(env.logged("Deleted configuration: a"));

    ASSERT_EQ(svc->DeleteConfig("b"), std::nullopt);
    // Once the last record is deleted the configs map is written as {}.
    EXPECT_EQ(zvtest::readFile(env.stateFile).rfind("{\n  \"configs\": {},\n  \"current_state\"", 0), 0u);
}

// An unknown id is an error and, since nothing was saved before, no state file is created.
TEST(StoreDelete, UnknownIdentifier) {
    StoreEnv env;
    auto svc = env.make();
    auto err = svc->DeleteConfig("nope");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "configuration not found: nope");
    EXPECT_FALSE(zvtest::fileExists(env.stateFile));
}

// Only status exactly "connected" together with a matching config id blocks deletion; "connecting"
// with the same id, or "connected" to another id, does not.
TEST(StoreDelete, OnlyTheConnectedConfigurationIsProtected) {
    struct Case {
        const char* status;
        const char* configID;
        bool refused;
    };
    for (const Case& c : {Case{"connected", "a", true}, Case{"connecting", "a", false},
                          Case{"connected", "b", false}, Case{"error", "a", false},
                          Case{"disconnected", "a", false}}) {
        SCOPED_TRACE(std::string(c.status) + " " + c.configID);
        StoreEnv env;
        auto svc = env.make();
        ASSERT_EQ(svc->AddConfig("a", "A", "text a"), std::nullopt);
        zv::ConnectionState cs;
        cs.Status = c.status;
        cs.ConfigID = c.configID;
        OpenVPNServiceTestPeer::setCurrentState(*svc, cs);
        // Captured after setCurrentState so a refused delete can be shown to leave the file
        // untouched.
        std::string savedBefore = zvtest::readFile(env.stateFile);

        auto err = svc->DeleteConfig("a");
        if (c.refused) {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->message(), "cannot delete active configuration");
            EXPECT_TRUE(svc->GetConfig("a").ok());
            EXPECT_TRUE(zvtest::fileExists(env.configsDir + "/a.ovpn"));
            EXPECT_EQ(zvtest::readFile(env.stateFile), savedBefore);
        } else {
            EXPECT_EQ(err, std::nullopt);
            EXPECT_FALSE(svc->GetConfig("a").ok());
            EXPECT_FALSE(zvtest::fileExists(env.configsDir + "/a.ovpn"));
        }
    }
}

// A missing .ovpn file is logged as a failed removal, yet the record is still deleted; the failure
// line comes just before the "Deleted" line.
TEST(StoreDelete, FileRemovedByHandStillDeletes) {
    StoreEnv env;
    auto svc = env.make();
    ASSERT_EQ(svc->AddConfig("a", "A", "text"), std::nullopt);
    std::filesystem::remove(env.configsDir + "/a.ovpn");
    EXPECT_EQ(svc->DeleteConfig("a"), std::nullopt);
    EXPECT_TRUE(ids(*svc).empty());
    auto logs = env.logs();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[logs.size() - 2],
              "Failed to remove config file: remove " + env.configsDir + "/a.ovpn: no such file or directory");
    EXPECT_EQ(logs.back(), "Deleted configuration: a");
}

// Removing the state directory after the add makes only the final save fail; the record and file
// are already gone by then, so removal happens before saving.
TEST(StoreDelete, StateSaveFailureAfterRemoval) {
    StoreEnv env;
    std::string stateDir = env.dir / "state";
    std::filesystem::create_directories(stateDir);
    auto svc = env.make(stateDir + "/service_state.json");
    ASSERT_EQ(svc->AddConfig("a", "A", "text"), std::nullopt);
    std::filesystem::remove_all(stateDir);
    auto err = svc->DeleteConfig("a");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(),
              "failed to save state: open " + stateDir + "/service_state.json: no such file or directory");
    EXPECT_FALSE(svc->GetConfig("a").ok());
    EXPECT_FALSE(zvtest::fileExists(env.configsDir + "/a.ovpn"));
}

// A fresh store lists nothing, reports unknown ids as not found and shows status disconnected with
// process id 0.
TEST(StoreRead, EmptyStoreAndUnknownIdentifier) {
    StoreEnv env;
    auto svc = env.make();
    EXPECT_TRUE(svc->ListConfigs().empty());
    auto got = svc->GetConfig("x");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "configuration not found: x");
    auto s = svc->GetStatus();
    EXPECT_EQ(s.Status, "disconnected");
    EXPECT_EQ(s.ProcessID, 0);
}

// Six threads each add eight ids made unique by the c<thread>_<index> prefix, giving 48 records;
// reads run between adds to interleave with the writers.
TEST(StoreConcurrency, ParallelAddsAndReadsKeepEveryRecord) {
    StoreEnv env;
    auto svc = env.make();
    constexpr int kThreads = 6, kEach = 8;
    {
        std::vector<std::jthread> tasks;
        for (int t = 0; t < kThreads; ++t) {
            tasks.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    std::string id = "c" + std::to_string(t) + "_" + std::to_string(i);
                    EXPECT_EQ(svc->AddConfig(id, id, "text"), std::nullopt);
                    EXPECT_TRUE(svc->GetConfig(id).ok());
                    (void)svc->ListConfigs();
                    (void)svc->GetStatus();
                }
            });
        }
    }
    // The jthreads in the scope above have joined on destruction, so all adds are finished here.
    EXPECT_EQ(ids(*svc).size(), size_t{kThreads * kEach});
    // Parsing proves the file is whole JSON after concurrent saves, and it must list all 48
    // configs.
    auto parsed = zv::parseFirstValue(zvtest::readFile(env.stateFile));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->as_object().at("configs").as_object().size(), size_t{kThreads * kEach});
}

}  // namespace
