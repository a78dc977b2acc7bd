// OpenVPN runs as root, so a stored text must not let it run scripts or load plugins.
#include "catalogue/content_check.h"

#include <climits>
#include <string>

namespace zv {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the next token the way OpenVPN splits a config line: quotes group, a backslash
// outside single quotes takes the next character literally, and # or ; at the start of a
// token begins a comment. Returns false when the line has no more tokens.
bool nextToken(std::string_view line, size_t& pos, std::string& token) {
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    if (pos >= line.size() || line[pos] == '#' || line[pos] == ';') return false;
    token.clear();
    char quote = 0;
    while (pos < line.size()) {
        char c = line[pos++];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                token += c;
        } else if (c == '\\' && pos < line.size()) {
            token += line[pos++];
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                token += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (isBlank(c)) {
            break;
        } else {
            token += c;
        }
    }
    return true;
}

// atoi as OpenVPN reads the level: leading sign and digits, anything else ends the number.
long long levelOf(const std::string& s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (v > (LLONG_MAX - 9) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        v = v * 10 + (s[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

Status checkConfigContentSafe(std::string_view content) {
    size_t lineNo = 0;
    size_t start = 0;
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        ++lineNo;
        start = end + 1;

        size_t pos = 0;
        std::string name;
        if (!nextToken(line, pos, name)) continue;
        // OpenVPN accepts options in a file with the command line's leading "--" as well.
        if (name.rfind("--", 0) == 0) name.erase(0, 2);
        if (name == "plugin")
            return errorf("configuration refused: line {} loads a plugin", lineNo);
        if (name == "script-security") {
            std::string level;
            if (nextToken(line, pos, level) && levelOf(level) >= 2)
                return errorf("configuration refused: line {} raises script-security to {}", lineNo,
                              levelOf(level));
        }
    }
    return std::nullopt;
}

}  // namespace zv
