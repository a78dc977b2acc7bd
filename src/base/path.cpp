/*
 * Lexical path handling on strings only; nothing here touches the filesystem.
 */
#include "base/path.h"

#include <vector>

namespace zv {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    // Runs one step past the end so the element after the last slash is seen too; empty elements
    // from doubled or trailing slashes are dropped.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        if (elem.empty() || elem == ".") {
            // skip
        } else if (elem == "..") {
            // ".." removes the previous element unless that is itself ".."; at the root it is
            // dropped, so "/../a" gives "/a" while "../../a" keeps both.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
        } else {
            parts.push_back(elem);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out.append(parts[k]);
    }
    // "a/.." leaves nothing and becomes "."; a rooted path keeps "/".
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    bool any = false;
    for (auto e : elements) {
        if (e.empty()) continue;
        if (any) joined += '/';
        joined.append(e);
        any = true;
    }
    if (!any) return "";
    return cleanPath(joined);
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    // No slash means a name in the current directory; keeping the slash makes "/a" give "/" rather
    // than "".
    if (slash == std::string_view::npos) return ".";
    return cleanPath(path.substr(0, slash + 1));
}

}  // namespace zv
