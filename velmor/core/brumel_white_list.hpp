// The white list a call is limited to: hypothesis keys (UTF-8 bytes), plain or
// joined. One type for the record path and the columnar kernel, which take the
// same set.
#pragma once

#include <string>
#include <unordered_set>

namespace velmor {

using WhiteList = std::unordered_set<std::string>;

} // namespace velmor
