#include "config/secrets.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <cstdint>
#include <limits>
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

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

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

SecretError locked() { return {SecretError::Kind::kLocked, std::string(kLockedMessage)}; }

SecretError platform_failure(std::string_view inner) {
  return {SecretError::Kind::kOther, "Platform secure storage failure: " + std::string(inner)};
}

// Connection failures (no bus, no provider) are told apart from errors of a service that
// answered; the text is GLib's message without the remote error's D-Bus name.
SecretError store_error(GError* error) {
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return locked();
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

// One store operation with its deadline. Its libsecret calls run asynchronously on a main
// context private to the calling thread, which waits for each answer there; so no other
// thread's loop is needed, and the main thread's never runs them. At the deadline the shared
// cancellable fires: a pending bus call ends at once, and an open unlock prompt is dismissed.
class Operation {
 public:
  explicit Operation(std::chrono::milliseconds bound)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(g_timeout_source_new(static_cast<guint>(
            std::clamp<std::int64_t>(bound.count(), 0, std::numeric_limits<guint>::max())))),
        bound_(bound) {
    g_main_context_push_thread_default(context_);
    g_source_set_callback(deadline_, &Operation::on_deadline, this, nullptr);
    g_source_attach(deadline_, context_);
  }
  ~Operation() {
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // Starts one call with (cancellable, callback, data) and waits for its result.
  template <typename Start>
  GObjectPtr<GAsyncResult> await(Start&& start) {
    GAsyncResult* result = nullptr;
    std::forward<Start>(start)(cancellable(), &Operation::on_ready, &result);
    while (result == nullptr) g_main_context_iteration(context_, TRUE);
    return GObjectPtr<GAsyncResult>(result);
  }

  // Iterates the private context until `done` holds or the deadline has passed.
  template <typename Done>
  void wait_until(Done&& done) {
    while (!done() && !timed_out_) g_main_context_iteration(context_, TRUE);
  }

  // The failure of a call. A call cut off by the deadline while the service may have been
  // prompting for the unlock password reads as a locked keyring, any other as no answer.
  SecretError failure(GError* error, bool may_prompt) const {
    if (timed_out_) {
      if (may_prompt) return locked();
      return {SecretError::Kind::kOther,
              "Couldn't access platform secure storage: no answer within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound_).count()) +
                  " s"};
    }
    return store_error(error);
  }

 private:
  // Both run on the calling thread, inside await's iteration of the private context.
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    *static_cast<GAsyncResult**>(data) = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean on_deadline(gpointer data) {
    auto* self = static_cast<Operation*>(data);
    self->timed_out_ = true;
    g_cancellable_cancel(self->cancellable_.get());
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GObjectPtr<GCancellable> cancellable_;
  GSource* deadline_;
  std::chrono::milliseconds bound_;
  bool timed_out_ = false;
};

class LibsecretEntry final : public SecretEntry {
 public:
  LibsecretEntry(std::string service, std::string account, std::chrono::milliseconds bound)
      : service_(std::move(service)), account_(std::move(account)), bound_(bound) {}

  std::optional<SecretError> get_password(std::string& out) override {
    Operation op(bound_);
    Matches m;
    if (auto e = find(op, m)) return e;
    if (m.items.empty()) return no_entry();
    SecretItem* item = m.items.front();
    if (auto e = unlock(op, m)) return e;

    GObjectPtr<GAsyncResult> loaded =
        op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_item_load_secret(item, c, cb, data);
        });
    GError* raw = nullptr;
    if (!secret_item_load_secret_finish(item, loaded.get(), &raw)) {
      GErrorPtr error(raw);
      if (error) return op.failure(error.get(), false);
    }
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) return locked();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    const std::string_view secret(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!is_valid_utf8(secret))
      return SecretError{SecretError::Kind::kOther, "Data is not UTF-8 encoded"};
    out.assign(secret);
    return std::nullopt;
  }

  std::optional<SecretError> set_password(std::string_view value) override {
    Operation op(bound_);
    Matches m;
    if (auto e = find(op, m)) return e;

    SecretValuePtr secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    if (m.items.size() == 1) {
      if (auto e = unlock(op, m)) return e;
      // Keep the existing item (and whatever else it carries); only its secret changes.
      SecretItem* item = m.items.front();
      GObjectPtr<GAsyncResult> set =
          op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_item_set_secret(item, secret.get(), c, cb, data);
          });
      if (!secret_item_set_secret_finish(item, set.get(), &raw)) {
        GErrorPtr error(raw);
        return error ? op.failure(error.get(), false)
                     : platform_failure("Secret Service: no result found");
      }
      return std::nullopt;
    }
    if (auto e = unlock_default_collection(op, m.service.get())) return e;
    HashTablePtr attributes(attribute_table(true));
    const std::string label = account_ + "@" + service_ + ":" + kTarget + " (" +
                              std::string(kSecretClientName) + " v" + std::string(kVersion) + ")";
    // No schema here, so that the item carries exactly our four attributes.
    GObjectPtr<GAsyncResult> stored =
        op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_store(m.service.get(), nullptr, attributes.get(),
                               SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), c, cb, data);
        });
    if (!secret_service_store_finish(m.service.get(), stored.get(), &raw)) {
      GErrorPtr error(raw);
      return error ? op.failure(error.get(), false)
                   : platform_failure("Secret Service: no result found");
    }
    return std::nullopt;
  }

  std::optional<SecretError> delete_credential() override {
    Operation op(bound_);
    Matches m;
    if (auto e = find(op, m)) return e;
    if (m.items.empty()) return no_entry();
    if (auto e = unlock(op, m)) return e;
    SecretItem* item = m.items.front();
    GObjectPtr<GAsyncResult> deleted =
        op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_item_delete(item, c, cb, data);
        });
    GError* raw = nullptr;
    if (!secret_item_delete_finish(item, deleted.get(), &raw)) {
      GErrorPtr error(raw);
      return error ? op.failure(error.get(), false)
                   : platform_failure("Secret Service: no result found");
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

  // Connects and finds this entry's items, locked ones included; more than one is an error.
  std::optional<SecretError> find(Operation& op, Matches& m) const {
    GObjectPtr<GAsyncResult> got =
        op.await([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, data);
        });
    GError* raw = nullptr;
    m.service.reset(secret_service_get_finish(got.get(), &raw));
    if (GErrorPtr error(raw); error) return op.failure(error.get(), false);
    if (!m.service)
      return SecretError{SecretError::Kind::kOther,
                         "Couldn't access platform secure storage: "
                         "No DBus session or Secret Service provider found"};

    HashTablePtr attributes(attribute_table(false));
    GObjectPtr<GAsyncResult> searched =
        op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_service_search(m.service.get(), entry_schema(), attributes.get(),
                                SECRET_SEARCH_ALL, c, cb, data);
        });
    GList* list = secret_service_search_finish(m.service.get(), searched.get(), &raw);
    m.found = std::make_unique<ItemList>(list);
    if (GErrorPtr error(raw); error) return op.failure(error.get(), false);
    m.items = m.found->items();
    if (m.items.size() > 1) return ambiguous(m.items);
    return std::nullopt;
  }

  // Asks the service to unlock the found item when it is locked.
  std::optional<SecretError> unlock(Operation& op, Matches& m) const {
    SecretItem* item = m.items.front();
    if (!secret_item_get_locked(item)) return std::nullopt;
    return unlock_object(op, m.service.get(), g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
  }

  // Unlocks the default collection when it is locked, so that an item can be created in it.
  static std::optional<SecretError> unlock_default_collection(Operation& op,
                                                              SecretService* service) {
    GObjectPtr<GAsyncResult> alias =
        op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c,
                                      cb, data);
        });
    GError* raw = nullptr;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(alias.get(), &raw));
    if (GErrorPtr error(raw); error) return op.failure(error.get(), false);
    // No default collection: the store creates one, or says why not.
    if (!collection || !secret_collection_get_locked(collection.get())) return std::nullopt;
    return unlock_object(op, service, g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())));
  }

  // The service's Unlock on the bus, with its prompt performed here: the desktop may ask for
  // the keyring's password. A prompt that is refused, cannot be shown or gets no answer before
  // the deadline leaves the object locked; an unanswered prompt is left open (dismissing it
  // from here has made the keyring daemon drop off the bus), so the user may still unlock.
  static std::optional<SecretError> unlock_object(Operation& op, SecretService* service,
                                                  const char* path) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
    const char* name = g_dbus_proxy_get_name(proxy);
    const char* paths[] = {path, nullptr};
    GObjectPtr<GAsyncResult> asked =
        op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          g_dbus_connection_call(bus, name, "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service", "Unlock",
                                 g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"),
                                 G_DBUS_CALL_FLAGS_NONE, -1, c, cb, data);
        });
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(bus, asked.get(), &raw));
    if (GErrorPtr error(raw); error) return op.failure(error.get(), false);
    GVariantPtr unlocked;
    const char* prompt = nullptr;
    {
      GVariant* list = nullptr;
      g_variant_get(reply.get(), "(@ao&o)", &list, &prompt);
      unlocked.reset(list);
    }
    if (g_variant_n_children(unlocked.get()) > 0) return std::nullopt;
    if (std::string_view(prompt) == "/") return locked();

    struct Answer {
      bool completed = false;
      bool dismissed = false;
    } answer;
    // Runs on this thread, inside the wait below on the private context.
    const auto on_completed = [](GDBusConnection*, const char*, const char*, const char*,
                                 const char*, GVariant* parameters, gpointer data) {
      auto* a = static_cast<Answer*>(data);
      gboolean dismissed = TRUE;
      GVariant* result = nullptr;
      g_variant_get(parameters, "(bv)", &dismissed, &result);
      if (result != nullptr) g_variant_unref(result);
      a->completed = true;
      a->dismissed = dismissed != FALSE;
    };
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus, name, "org.freedesktop.Secret.Prompt", "Completed", prompt, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_completed, &answer, nullptr);
    GObjectPtr<GAsyncResult> shown =
        op.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          g_dbus_connection_call(bus, name, prompt, "org.freedesktop.Secret.Prompt", "Prompt",
                                 g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, c,
                                 cb, data);
        });
    GVariantPtr shown_reply(g_dbus_connection_call_finish(bus, shown.get(), &raw));
    std::optional<SecretError> failed;
    if (GErrorPtr error(raw); error) {
      failed = op.failure(error.get(), true);
    } else {
      op.wait_until([&] { return answer.completed; });
      if (!answer.completed || answer.dismissed) failed = locked();
    }
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    return failed;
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
  std::chrono::milliseconds bound_;
};

class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore(std::string service, std::chrono::milliseconds bound)
      : service_(std::move(service)), bound_(bound) {}

  Result<std::unique_ptr<SecretEntry>> entry(std::string_view account) override {
    return std::unique_ptr<SecretEntry>(new LibsecretEntry(service_, std::string(account), bound_));
  }

 private:
  std::string service_;
  std::chrono::milliseconds bound_;
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store(std::string service,
                                                  std::chrono::milliseconds bound) {
  return std::make_unique<LibsecretStore>(std::move(service), bound);
}

Result<std::unique_ptr<SecretEntry>> secret_entry(SecretStore& store, std::string_view account) {
  return store.entry(account);
}

Result<std::optional<std::string>> lookup_secret(SecretStore& store, std::string_view account) {
  auto entry = secret_entry(store, account);
  if (!entry) return std::optional<std::string>();
  std::string secret;
  if (std::optional<SecretError> error = (*entry)->get_password(secret)) {
    if (error->kind == SecretError::Kind::kNoEntry) return std::optional<std::string>();
    log::config()->warn("keyring read failed for {}: {}", account, error->message);
    if (error->kind == SecretError::Kind::kLocked) return make_error(error->message);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(secret));
}

std::optional<std::string> read_secret(SecretStore& store, std::string_view account) {
  Result<std::optional<std::string>> secret = lookup_secret(store, account);
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

Status check_password(std::string_view account, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return {};
  return make_error(account == kAccountSftp
                        ? "The SFTP password must not contain a NUL character."
                        : "The encryption password must not contain a NUL character.");
}

Status write_secret(SecretStore& store, std::string_view account, std::string_view value) {
  if (Status checked = check_password(account, value); !checked) return checked;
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
