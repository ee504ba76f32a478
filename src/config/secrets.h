// The two passwords in the desktop's credential store (the Secret Service over D-Bus).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarvo {

inline constexpr std::string_view kAccountSftp = "sftp-password";
inline constexpr std::string_view kAccountRestic = "restic-password";

// Outcome of a store operation on one entry.
struct SecretError {
  enum class Kind { kNoEntry, kOther };
  Kind kind;
  std::string message;  // the client's message text, never holding a secret
};

// One entry of the store: (service, account, target "default"). Opened per operation.
class SecretEntry {
 public:
  virtual ~SecretEntry() = default;
  // The secret as text; kNoEntry when no item matches.
  virtual std::optional<SecretError> get_password(std::string& out) = 0;
  virtual std::optional<SecretError> set_password(std::string_view value) = 0;
  virtual std::optional<SecretError> delete_credential() = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::unique_ptr<SecretEntry>> entry(std::string_view account) = 0;
};

// The real store on libsecret, for the given service (the application identifier).
std::unique_ptr<SecretStore> make_libsecret_store(std::string service);

Result<std::unique_ptr<SecretEntry>> secret_entry(SecretStore& store, std::string_view account);
std::optional<std::string> read_secret(SecretStore& store, std::string_view account);
Status write_secret(SecretStore& store, std::string_view account, std::string_view value);

}  // namespace zarvo
