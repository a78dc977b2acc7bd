#pragma once
// Running an outside program to completion: found through PATH, started with an argument
// vector (never a shell), its output captured.
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zv {

struct SubprocessResult {
    std::string out;  // standard output, or both streams together when combined
    std::string err;  // standard error when captured separately
    std::optional<Error> startError;  // the program could not be started
    int exitCode = -1;                // valid when it exited normally
    int termSignal = 0;               // non-zero when a signal ended it

    bool succeeded() const { return !startError && termSignal == 0 && exitCode == 0; }
    // Why it did not succeed: the start failure, "exit status N" or "signal: N".
    std::string failureText() const;
};

enum class OutputCapture { Combined, Separate };

// Runs program with args (args exclude the program name) and waits for it. Standard input
// is /dev/null. The search path is the current PATH.
SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& args,
                               OutputCapture capture);

}  // namespace zv
