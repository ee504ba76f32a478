// An in-memory SecretStore for tests that need passwords without a Secret Service: accounts
// map to secrets, and a test can make opening or using an entry fail with a chosen error.
// Thread-safe, since the restic runner reads secrets on worker threads.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/secrets.h"

namespace zarvo::test {

class MemorySecretStore final : public SecretStore {
 public:
  // Stores `secret` as is, the empty text included (write_secret would delete instead).
  void put(std::string_view account, std::string_view secret) {
    std::lock_guard lock(state_->mutex);
    state_->secrets[std::string(account)] = std::string(secret);
  }
  void erase(std::string_view account) {
    std::lock_guard lock(state_->mutex);
    state_->secrets.erase(std::string(account));
  }
  std::optional<std::string> get(std::string_view account) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->secrets.find(std::string(account));
    if (it == state_->secrets.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->secrets.size();
  }

  // Makes entry() fail with this text (none: opens again).
  void fail_open(std::optional<std::string> message) {
    std::lock_guard lock(state_->mutex);
    state_->open_error = std::move(message);
  }
  // Makes every get, set and delete fail with this error (none: works again).
  void fail_operations(std::optional<SecretError> error) {
    std::lock_guard lock(state_->mutex);
    state_->operation_error = std::move(error);
  }

  // Number of get_password calls so far, to check that secrets are read afresh.
  int reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->reads;
  }

  Result<std::unique_ptr<SecretEntry>> entry(std::string_view account) override {
    std::lock_guard lock(state_->mutex);
    if (state_->open_error) return make_error(*state_->open_error);
    return std::unique_ptr<SecretEntry>(new Entry(state_, std::string(account)));
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, std::string> secrets;
    std::optional<std::string> open_error;
    std::optional<SecretError> operation_error;
    int reads = 0;
  };

  class Entry final : public SecretEntry {
   public:
    Entry(std::shared_ptr<State> state, std::string account)
        : state_(std::move(state)), account_(std::move(account)) {}

    std::optional<SecretError> get_password(std::string& out) override {
      std::lock_guard lock(state_->mutex);
      ++state_->reads;
      if (state_->operation_error) return state_->operation_error;
      auto it = state_->secrets.find(account_);
      if (it == state_->secrets.end()) return no_entry();
      out = it->second;
      return std::nullopt;
    }
    std::optional<SecretError> set_password(std::string_view value) override {
      std::lock_guard lock(state_->mutex);
      if (state_->operation_error) return state_->operation_error;
      state_->secrets[account_] = std::string(value);
      return std::nullopt;
    }
    std::optional<SecretError> delete_credential() override {
      std::lock_guard lock(state_->mutex);
      if (state_->operation_error) return state_->operation_error;
      if (state_->secrets.erase(account_) == 0) return no_entry();
      return std::nullopt;
    }

   private:
    static SecretError no_entry() {
      return {SecretError::Kind::kNoEntry, std::string(kNoEntryMessage)};
    }
    std::shared_ptr<State> state_;
    std::string account_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarvo::test
