// Stand-in for OpenVPN. Called as `fake_openvpn --config <file>`, it runs the commands found in
// that file (one per line; '#' lines, blank lines and unknown words are ignored, so a real
// OpenVPN directive does no harm), after those of the file named by ZOLVEK_FAKE_OPENVPN_SCRIPT.
//
//   record <file>          append "start\t<pid>\t<arg>..." now and "end\t<pid>" on a normal exit
//   exclusive <lock> <log> hold an exclusive lock on <lock> for life; if another stand-in still
//                          holds it after 3 s, append "overlap\t<pid>" to <log>
//   out <text> / err <text>            print the text and a line feed on stdout / stderr
//   outraw <text> / errraw <text>      print with \r \n \t \\ \xHH escapes, nothing added
//   outrepeat <n> <text>               print n lines of text on stdout
//   outlong <n>                        print n 'x' and a line feed on stdout
//   sleep <ms> / sleeprand <min> <max> pause
//   stamp <file>           write the CLOCK_MONOTONIC time in nanoseconds to the file (benchmarks)
//   maybe <percent> <command...>       run the command with that chance
//   grandchild <ms>        fork a process that keeps stdout/stderr open for ms (pid recorded)
//   kill <signal>          die by that signal
//   exit <code>            exit with the code (the end of the script exits 0)
//   hang                   wait until killed
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string recordFile;
std::mt19937 rng;

void writeAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void appendLocked(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    writeAll(fd, line);
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

[[noreturn]] void finish(int code) {
    appendLocked(recordFile, "end\t" + std::to_string(::getpid()) + "\n");
    std::_Exit(code);
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void run(const std::string& line, int argc, char** argv) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    std::istringstream args(rest);

    if (cmd == "record") {
        recordFile = rest;
        std::string entry = "start\t" + std::to_string(::getpid());
        for (int i = 1; i < argc; ++i) entry += std::string("\t") + argv[i];
        appendLocked(recordFile, entry + "\n");
#if defined(__linux__)
        // What the service handed over: standard input and any descriptor beyond 0-2.
        char target[4096] = {};
        ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
        std::string fds;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
                fds += std::string(fds.empty() ? "" : ",") + e->d_name;
            }
            ::closedir(d);
        }
        appendLocked(recordFile, "stdin\t" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) +
                                     "\nfds\t" + fds + "\n");
#endif
    } else if (cmd == "exclusive") {
        std::string lock, log;
        args >> lock >> log;
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);  // kept open for life
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                appendLocked(log, "overlap\t" + std::to_string(::getpid()) + "\n");
                break;
            }
            sleepMs(5);
        }
    } else if (cmd == "out") {
        writeAll(1, rest + "\n");
    } else if (cmd == "err") {
        writeAll(2, rest + "\n");
    } else if (cmd == "outraw") {
        writeAll(1, unescape(rest));
    } else if (cmd == "errraw") {
        writeAll(2, unescape(rest));
    } else if (cmd == "outrepeat") {
        long n = 0;
        args >> n;
        std::string text;
        std::getline(args, text);
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        std::string block;
        for (long i = 0; i < n; ++i) block += text + "\n";
        writeAll(1, block);
    } else if (cmd == "outlong") {
        long n = 0;
        args >> n;
        writeAll(1, std::string(static_cast<size_t>(n), 'x') + "\n");
    } else if (cmd == "sleep") {
        long ms = 0;
        args >> ms;
        sleepMs(ms);
    } else if (cmd == "sleeprand") {
        long lo = 0, hi = 0;
        args >> lo >> hi;
        sleepMs(std::uniform_int_distribution<long>(lo, std::max(lo, hi))(rng));
    } else if (cmd == "maybe") {
        int pct = 0;
        args >> pct;
        std::string sub;
        std::getline(args, sub);
        if (!sub.empty() && sub[0] == ' ') sub.erase(0, 1);
        if (std::uniform_int_distribution<int>(0, 99)(rng) < pct) run(sub, argc, argv);
    } else if (cmd == "grandchild") {
        long ms = 0;
        args >> ms;
        pid_t pid = ::fork();
        if (pid == 0) {
            sleepMs(ms);
            std::_Exit(0);
        }
        appendLocked(recordFile, "grandchild\t" + std::to_string(pid) + "\n");
    } else if (cmd == "kill") {
        int sig = 0;
        args >> sig;
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    } else if (cmd == "stamp") {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        std::ofstream(rest) << (static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec) << "\n";
    } else if (cmd == "exit") {
        int code = 0;
        args >> code;
        finish(code);
    } else if (cmd == "hang") {
        for (;;) ::pause();
    }
}

void runFile(const std::string& path, int argc, char** argv) {
    std::stringstream content;  // read whole and closed, so "record" sees only inherited fds
    {
        std::ifstream in(path);
        content << in.rdbuf();
    }
    std::string line;
    while (std::getline(content, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        run(line, argc, argv);
    }
}

}  // namespace

int main(int argc, char** argv) {
    rng.seed(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
    if (const char* script = std::getenv("ZOLVEK_FAKE_OPENVPN_SCRIPT"); script && *script)
        runFile(script, argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--config") runFile(argv[i + 1], argc, argv);
    finish(0);
}
