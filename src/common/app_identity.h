// The product's identity, shared by the shell's settings and the credential store.
#pragma once

#include <string_view>

namespace zarvo {

inline constexpr std::string_view kProductName = "Zarvo Backup";
inline constexpr std::string_view kVersion = "1.0.0";
// Reverse-domain application identifier; also the credential store's service name.
inline constexpr std::string_view kAppIdentifier = "com.zarvo.backup";

}  // namespace zarvo
