#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace zv {

// Lexical cleaning: collapse "//", drop ".", resolve "..", no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string joinPath(std::initializer_list<std::string_view> elements);
// The path without its last element, cleaned.
std::string dirName(std::string_view path);

}  // namespace zv
