// The two passwords in the desktop's credential store (the Secret Service over D-Bus).
#pragma once

#include <chrono>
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
  // kLocked: the collection or item stayed locked (the unlock prompt was refused, could not be
  // shown, or went unanswered within the bound).
  enum class Kind { kNoEntry, kLocked, kOther };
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
inline constexpr std::string_view kLockedMessage =
    "The keyring is locked: unlock it and try again.";
// Name of the credential-store client, in each item's `application` attribute and label.
inline constexpr std::string_view kSecretClientName = "zarvo-backup-secrets";

// How long one store operation may take, the desktop's unlock prompt included. Long enough to
// notice the prompt and type a password; short enough that a backup nobody attends (the
// scheduler's) ends with a clear error soon instead of holding the running flag.
inline constexpr std::chrono::milliseconds kKeyringWaitBound = std::chrono::seconds(60);

// The real store on libsecret, for the given service (the application identifier). Each
// operation runs on the caller's thread (never the main thread: it blocks that thread) and
// waits at most `bound`, after which an open unlock prompt is dismissed and the operation
// fails with kLockedMessage; a bus call that is still pending then ends within D-Bus's own
// call timeout.
std::unique_ptr<SecretStore> make_libsecret_store(
    std::string service, std::chrono::milliseconds bound = kKeyringWaitBound);

Result<std::unique_ptr<SecretEntry>> secret_entry(SecretStore& store, std::string_view account);
// The stored secret (the empty text included), or none; failures other than a missing item
// are logged without the secret.
std::optional<std::string> read_secret(SecretStore& store, std::string_view account);
// As read_secret, but a locked keyring is an error (kLockedMessage), so that a caller that
// needs the password does not report it as never set.
Result<std::optional<std::string>> lookup_secret(SecretStore& store, std::string_view account);
// A password holding a NUL is refused where it comes in: the store would keep it whole, but
// restic and sshpass read it from the environment only up to the NUL.
Status check_password(std::string_view account, std::string_view value);
// A non-empty value is stored (replacing the old secret); the empty value removes the entry,
// which succeeds also when there was none. A value that check_password refuses is not stored.
Status write_secret(SecretStore& store, std::string_view account, std::string_view value);

}  // namespace zarvo
