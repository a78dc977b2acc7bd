#pragma once
// The running OpenVPN child as the supervision tasks share it.
#include <sys/types.h>

#include <cstdint>

namespace zv {

struct ChildProcess {
    pid_t pid = -1;
};

}  // namespace zv
