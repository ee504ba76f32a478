#include "config/secrets.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/app_identity.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/glib_ptr.h"

namespace zarvo {

namespace {

constexpr const char* kTarget = "default";

// Used to check the attributes we search by; DONT_MATCH_NAME so that items written by other
// tools (without our schema name) still match.
const SecretSchema* entry_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    const char* names[] = {"service", "username", "target", "application"};
    for (std::size_t i = 0; i < std::size(names); ++i)
      s.attributes[i] = {names[i], SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

using platform::GErrorPtr;
using platform::GObjectPtr;
using HashTablePtr = platform::GHashTablePtr;

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The items of one search, released together.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* l = list_; l != nullptr; l = l->next) out.push_back(SECRET_ITEM(l->data));
    return out;
  }

 private:
  GList* list_;
};

SecretError no_entry() { return {SecretError::Kind::kNoEntry, std::string(kNoEntryMessage)}; }

SecretError platform_failure(std::string_view inner) {
  return {SecretError::Kind::kOther, "Platform secure storage failure: " + std::string(inner)};
}

// Connection failures (no bus, no provider) are told apart from errors of a service that
// answered; the text is GLib's message without the remote error's D-Bus name.
SecretError store_error(GError* error) {
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  const std::string inner = error->message != nullptr ? error->message : "";
  const bool no_access =
      error->domain == G_IO_ERROR ||
      (error->domain == G_DBUS_ERROR &&
       (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
        error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
        error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
        error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_NO_SERVER));
  if (no_access)
    return {SecretError::Kind::kOther, "Couldn't access platform secure storage: " + inner};
  return platform_failure(inner);
}

// The attribute maps of the matching items, never their secrets.
SecretError ambiguous(const std::vector<SecretItem*>& items) {
  std::string list = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::map<std::string, std::string> sorted;
    HashTablePtr attributes(secret_item_get_attributes(items[i]));
    if (attributes) {
      GHashTableIter it;
      gpointer key = nullptr;
      gpointer value = nullptr;
      g_hash_table_iter_init(&it, attributes.get());
      while (g_hash_table_iter_next(&it, &key, &value))
        sorted.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
    }
    if (i > 0) list += ", ";
    list += "{";
    bool first = true;
    for (const auto& [k, v] : sorted) {
      if (!first) list += ", ";
      first = false;
      list += quoted_text(k) + ": " + quoted_text(v);
    }
    list += "}";
  }
  list += "]";
  return {SecretError::Kind::kOther,
          "Entry is matched by " + std::to_string(items.size()) + " credentials: " + list};
}

class LibsecretEntry final : public SecretEntry {
 public:
  LibsecretEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::optional<SecretError> get_password(std::string& out) override {
    Matches m;
    if (auto e = find(SECRET_SEARCH_LOAD_SECRETS, m)) return e;
    const std::vector<SecretItem*>& items = m.items;
    if (items.empty()) return no_entry();

    SecretItem* item = items.front();
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
      // Not loaded by the search, e.g. still locked: ask again to learn why.
      GError* raw = nullptr;
      if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
        GErrorPtr error(raw);
        if (error) return store_error(error.get());
      }
      value.reset(secret_item_get_secret(item));
      if (!value) return platform_failure("Secret Service: object locked");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const std::string_view secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!is_valid_utf8(secret))
      return SecretError{SecretError::Kind::kOther, "Data is not UTF-8 encoded"};
    out.assign(secret);
    return std::nullopt;
  }

  std::optional<SecretError> set_password(std::string_view value) override {
    Matches m;
    if (auto e = find(SECRET_SEARCH_NONE, m)) return e;
    const std::vector<SecretItem*>& items = m.items;

    SecretValuePtr secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    if (items.size() == 1) {
      // Keep the existing item (and whatever else it carries); only its secret changes.
      if (!secret_item_set_secret_sync(items.front(), secret.get(), nullptr, &raw)) {
        GErrorPtr error(raw);
        return error ? store_error(error.get())
                     : platform_failure("Secret Service: no result found");
      }
      return std::nullopt;
    }
    HashTablePtr attributes(attribute_table(true));
    const std::string label = account_ + "@" + service_ + ":" + kTarget + " (" +
                              std::string(kSecretClientName) + " v" + std::string(kVersion) + ")";
    // No schema here, so that the item carries exactly our four attributes.
    if (!secret_service_store_sync(m.service.get(), nullptr, attributes.get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                                   &raw)) {
      GErrorPtr error(raw);
      return error ? store_error(error.get()) : platform_failure("Secret Service: no result found");
    }
    return std::nullopt;
  }

  std::optional<SecretError> delete_credential() override {
    Matches m;
    if (auto e = find(SECRET_SEARCH_NONE, m)) return e;
    const std::vector<SecretItem*>& items = m.items;
    if (items.empty()) return no_entry();
    GError* raw = nullptr;
    if (!secret_item_delete_sync(items.front(), nullptr, &raw)) {
      GErrorPtr error(raw);
      return error ? store_error(error.get()) : platform_failure("Secret Service: no result found");
    }
    return std::nullopt;
  }

 private:
  // The service and the items of this entry, alive together.
  struct Matches {
    GObjectPtr<SecretService> service;
    std::unique_ptr<ItemList> found;
    std::vector<SecretItem*> items;
  };

  // Connects and finds this entry's items, unlocking them; more than one is an error.
  std::optional<SecretError> find(SecretSearchFlags extra, Matches& m) {
    if (auto e = connect(m.service)) return e;
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
    if (auto e = search(m.service.get(), flags, m.found)) return e;
    m.items = m.found->items();
    if (m.items.size() > 1) return ambiguous(m.items);
    return std::nullopt;
  }

  static std::optional<SecretError> connect(GObjectPtr<SecretService>& out) {
    GError* raw = nullptr;
    out.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (error) return store_error(error.get());
    if (!out)
      return SecretError{SecretError::Kind::kOther,
                         "Couldn't access platform secure storage: "
                         "No DBus session or Secret Service provider found"};
    return std::nullopt;
  }

  std::optional<SecretError> search(SecretService* service, SecretSearchFlags flags,
                                    std::unique_ptr<ItemList>& out) const {
    HashTablePtr attributes(attribute_table(false));
    GError* raw = nullptr;
    GList* list =
        secret_service_search_sync(service, entry_schema(), attributes.get(), flags, nullptr, &raw);
    out = std::make_unique<ItemList>(list);
    GErrorPtr error(raw);
    if (error) return store_error(error.get());
    return std::nullopt;
  }

  // The attributes an item is found by, plus `application` for an item we create. The table
  // borrows the strings of this entry.
  GHashTable* attribute_table(bool with_application) const {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(account_.c_str()));
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(kTarget));
    if (with_application)
      g_hash_table_insert(table, const_cast<char*>("application"),
                          const_cast<char*>(kSecretClientName.data()));
    return table;
  }

  std::string service_;
  std::string account_;
};

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

  Result<std::unique_ptr<SecretEntry>> entry(std::string_view account) override {
    return std::unique_ptr<SecretEntry>(new LibsecretEntry(service_, std::string(account)));
  }

 private:
  std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string service) {
  return std::make_unique<LibsecretStore>(std::move(service));
}

Result<std::unique_ptr<SecretEntry>> secret_entry(SecretStore& store, std::string_view account) {
  return store.entry(account);
}

std::optional<std::string> read_secret(SecretStore& store, std::string_view account) {
  auto entry = secret_entry(store, account);
  if (!entry) return std::nullopt;
  std::string secret;
  if (std::optional<SecretError> error = (*entry)->get_password(secret)) {
    if (error->kind != SecretError::Kind::kNoEntry)
      log::config()->warn("keyring read failed for {}: {}", account, error->message);
    return std::nullopt;
  }
  return secret;
}

Status write_secret(SecretStore& store, std::string_view account, std::string_view value) {
  auto entry = secret_entry(store, account);
  if (!entry) return make_error(entry.error());
  // Only a missing item counts as removed: any other failure leaves the old password in use.
  std::optional<SecretError> error =
      value.empty() ? (*entry)->delete_credential() : (*entry)->set_password(value);
  if (error && !(value.empty() && error->kind == SecretError::Kind::kNoEntry))
    return make_error(error->message);
  return {};
}

}  // namespace zarvo
