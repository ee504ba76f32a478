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

inline constexpr std::string_view kNoEntryMessage = "No matching entry found in secure storage";
// Name of the credential-store client, in each item's `application` attribute and label.
inline constexpr std::string_view kSecretClientName = "zarvo-backup-secrets";

// The real store on libsecret, for the given service (the application identifier). Every
// operation is a blocking round trip on the session bus, run on the caller's thread, and may
// wait for the desktop's unlock prompt.
std::unique_ptr<SecretStore> make_libsecret_store(std::string service);

Result<std::unique_ptr<SecretEntry>> secret_entry(SecretStore& store, std::string_view account);
// The stored secret (the empty text included), or none; failures other than a missing item
// are logged without the secret.
std::optional<std::string> read_secret(SecretStore& store, std::string_view account);
// A non-empty value is stored (replacing the old secret); the empty value removes the entry,
// which succeeds also when there was none.
Status write_secret(SecretStore& store, std::string_view account, std::string_view value);

}  // namespace zarvo
