#pragma once
// Stand-ins for pfctl, route and ifconfig, put first on PATH for one test. Each records its
// call (and, for "-f", the file it was given as it was at that moment) and answers with the
// output and exit status the test arranged for that argument list.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "firewall/killswitch.h"
#include "testutil.h"

namespace fwtest {

// Answers are looked up by the call's key: the program name and its arguments, where the
// argument after "-f" is "RULES" for a hand-over file and its base name otherwise.
inline const char* kStandIn = R"SH(#!/bin/sh
d="$FW_FAKE_DIR"
name=${0##*/}
line=$name
key=$name
prev=
for a in "$@"; do
  line="$line $a"
  k=$a
  if [ "$prev" = "-f" ]; then
    n=0; [ -e "$d/loaded.count" ] && read n < "$d/loaded.count"; n=$((n+1)); echo $n > "$d/loaded.count"
    if [ -f "$a" ] && [ ! -L "$a" ]; then
      cat "$a" > "$d/loaded.$n"; stat -c %a "$a" > "$d/loaded.$n.mode"
    else
      : > "$d/loaded.$n"; echo missing > "$d/loaded.$n.mode"
    fi
    case "$a" in */zolvek_killswitch.rules*) k=RULES ;; *) k=${a##*/} ;; esac
  fi
  key="${key}_$k"
  prev=$a
done
printf '%s\n' "$line" >> "$d/calls.log"
c=0; [ -e "$d/count.$key" ] && read c < "$d/count.$key"; c=$((c+1)); echo $c > "$d/count.$key"
r="$d/resp/$key"
if [ -e "$r#$c.rc" ]; then r="$r#$c"; fi
if [ -s "$r.out" ]; then cat "$r.out"; fi
if [ -s "$r.err" ]; then cat "$r.err" >&2; fi
rc=0; [ -e "$r.rc" ] && read rc < "$r.rc"
exit $rc
)SH";

class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Collects everything printed on standard output while it lives.
class CapturedStdout {
public:
    explicit CapturedStdout(const std::string& file) : file_(file) {
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        zv::redirectOutputForTest(fd_, -1);
    }
    ~CapturedStdout() {
        zv::redirectOutputForTest(-1, -1);
        ::close(fd_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;
    std::string text() const { return zvtest::readFile(file_); }
    // Forgets what was printed so far.
    void clear() { (void)::ftruncate(fd_, 0), (void)::lseek(fd_, 0, SEEK_SET); }

private:
    std::string file_;
    int fd_ = -1;
};

class FakeTools {
public:
    FakeTools()
        : path_("PATH", dir_ / "bin" + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
          fakeDir_("FW_FAKE_DIR", dir_ / "fake"),
          out_(dir_ / "stdout.txt") {
        for (const char* tool : {"pfctl", "route", "ifconfig"})
            zvtest::writeFile(dir_ / "bin/" + tool, kStandIn, 0755);
        std::filesystem::create_directories(dir_ / "fake/resp");
        std::filesystem::create_directories(dir_ / "tmp");
    }

    const std::string& root() const { return dir_.path(); }
    std::string operator/(const std::string& name) const { return dir_ / name; }

    // Paths of a test system: ROOT/etc/pf.anchors, ROOT/etc/pf.conf and ROOT/tmp.
    zv::PFPaths paths() const { return {dir_ / "etc/pf.anchors", dir_ / "etc/pf.conf", dir_ / "tmp"}; }

    // How every call with this key answers; nth > 0 limits it to that call of the key.
    void respond(const std::string& key, const std::string& out, int rc = 0, const std::string& err = "",
                 int nth = 0) {
        std::string f = key;
        for (char& c : f)
            if (c == ' ') c = '_';
        if (nth > 0) f += "#" + std::to_string(nth);
        std::string base = dir_ / "fake/resp/" + f;
        zvtest::writeFile(base + ".out", out);
        zvtest::writeFile(base + ".err", err);
        zvtest::writeFile(base + ".rc", std::to_string(rc) + "\n");
    }

    // Recorded calls, with the test root written as ROOT and hand-over files as RULES.
    std::vector<std::string> calls() const {
        std::string log = zvtest::readFile(dir_ / "fake/calls.log");
        std::string root = std::regex_replace(dir_.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        log = std::regex_replace(log, std::regex(root + R"(/tmp/zolvek_killswitch\.rules\.[A-Za-z0-9]{12})"), "RULES");
        log = std::regex_replace(log, std::regex(root), "ROOT");
        std::vector<std::string> lines;
        size_t pos = 0;
        for (size_t nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
            lines.push_back(log.substr(pos, nl - pos));
        return lines;
    }
    void clearCalls() { ::unlink((dir_ / "fake/calls.log").c_str()); }

    // Content of the n-th file (from 1) handed over with "-f", and its mode at that time.
    std::string loaded(int n) const { return zvtest::readFile(dir_ / "fake/loaded." + std::to_string(n)); }
    std::string loadedMode(int n) const { return zvtest::readFile(dir_ / "fake/loaded." + std::to_string(n) + ".mode"); }
    int loadedCount() const {
        std::string c = zvtest::readFile(dir_ / "fake/loaded.count");
        return c.empty() ? 0 : std::stoi(c);
    }

    std::string printed() const { return out_.text(); }
    void clearPrinted() { out_.clear(); }

private:
    zvtest::TempDir dir_;
    EnvVar path_;
    EnvVar fakeDir_;
    CapturedStdout out_;
};

}  // namespace fwtest
