// The bridge between a page and the native side: the script injected into the page, and the
// handling of the page's messages.
#pragma once

#include <string>

#include "common/result.h"

namespace zarvo::shell::detail {

// A fresh token for one run: 128 bits from the kernel's cryptographic generator, as hex; only
// the injected bridge and the shell know it.
Result<std::string> random_token();

// The bridge's script, bound to `token`.
std::string bridge_script(const std::string& token);

}  // namespace zarvo::shell::detail
