/*
 * Gives firewall code whitespace trimming and splitting over string views, two wrappers that run
 * an external program and turn a failed run into an error, and a check that decides whether pf
 * rule output holds any pass or block rule. The views returned point into the caller's string,
 * which must outlive them.
 */
#include "base/subprocess.h"
#include "firewall/support.h"

#include <algorithm>
#include <cctype>

namespace zv::firewall {

namespace {
// Only these six ASCII characters count as space, whatever the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// The result is a view into s; all-space input gives an empty view.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> splitFields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isSpace(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !isSpace(s[i])) ++i;
        // Runs of spaces produce no empty fields, e.g. "  pass  in " gives "pass" and "in".
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

CommandOutput run(const std::string& name, const std::vector<std::string>& args) {
    SubprocessResult r = runSubprocess(name, args, OutputCapture::Combined);
    CommandOutput out{std::move(r.out), std::nullopt};
    // The output mixes stdout and stderr, and on failure all of it becomes the error text.
    if (!r.succeeded()) out.error = errorf("{} failed: {}", name, out.output);
    return out;
}

CommandOutput runStdout(const std::string& name, const std::vector<std::string>& args) {
    SubprocessResult r = runSubprocess(name, args, OutputCapture::Separate);
    CommandOutput out{std::move(r.out), std::nullopt};
    if (!r.succeeded()) {
        // The error carries trimmed stderr, or the run's failure text when stderr is blank; only
        // stdout is returned as output.
        std::string why(trimSpace(r.err));
        if (why.empty()) why = r.failureText();
        out.error = errorf("{} failed: {}", name, why);
    }
    return out;
}

bool pfOutputIndicatesRules(std::string_view text) {
    size_t pos = 0;
    // The <= lets a last line without a newline be checked, after which pos passes the end. For "#
    // note\n  Block all\n" the comment is skipped, "Block all" is lowercased and its first field
    // returns true.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = trimSpace(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line.front() == '#') continue;
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A line mentioning altq anywhere is skipped, even if it starts with pass or block.
        if (lower.find("altq") != std::string::npos) continue;
        // The line is non-empty after trimming, so there is at least one field and front() is
        // valid.
        std::string_view first = splitFields(lower).front();
        if (first == "pass" || first == "block") return true;
    }
    return false;
}

}  // namespace zv::firewall
