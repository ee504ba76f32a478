// The name as a listing's order compares it: Unicode's full lower-case mapping.
#pragma once

#include <string>
#include <string_view>

namespace zarvo {

// The full Unicode lower-case mapping of `name`, final sigma included. Bytes that are no
// UTF-8 are kept as they are.
std::string sort_key(std::string_view name);

}  // namespace zarvo
