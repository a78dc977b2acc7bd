#pragma once
// Checks a configuration text before it is stored.
#include <string_view>

#include "base/error.h"

namespace zv {

// An error when the configuration text must not be stored.
Status checkConfigContentSafe(std::string_view content);

}  // namespace zv
