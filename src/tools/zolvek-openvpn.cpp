// Runs the system's OpenVPN with the arguments it was given, so the service can find its
// OpenVPN program beside its own executable. ZOLVEK_OPENVPN_BINARY names another program.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const char* env = std::getenv("ZOLVEK_OPENVPN_BINARY");
    const char* program = env && *env ? env : "/usr/sbin/openvpn";
    std::vector<char*> args;
    args.push_back(const_cast<char*>(program));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(program, args.data());
    std::fprintf(stderr, "zolvek-openvpn: cannot run %s: %s\n", program, ::strerror(errno));
    return 127;
}
