// The credential store against a real Secret Service (gnome-keyring on a private bus), and
// the failure texts when there is no provider or no bus, checked in child processes.
#include "config/secrets.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/app_identity.h"
#include "common/log.h"
#include "test_support.h"

extern char** environ;

namespace zarvo {
namespace {

using test::LogCapture;
using Attributes = std::map<std::string, std::string>;

// Stores an item directly, bypassing write_secret: for contents and duplicates that the
// code under test never writes itself.
void store_raw(const Attributes& attributes, std::string_view bytes,
               const char* content_type = "text/plain") {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [k, v] : attributes)
    g_hash_table_insert(table, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  const gboolean ok = secret_service_store_sync(service, nullptr, table, SECRET_COLLECTION_DEFAULT,
                                                "raw test item", value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(table);
  g_object_unref(service);
  ASSERT_TRUE(ok) << (error ? error->message : "");
}

struct StoredItem {
  std::string label;
  Attributes attributes;
  std::string secret;
};

// Every item whose attributes include `match`, as the password manager would list them; with
// `unlock` false, locked ones are listed without their secrets and no prompt is asked for.
std::vector<StoredItem> items_matching(const Attributes& match, bool unlock = true) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [k, v] : match)
    g_hash_table_insert(table, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  EXPECT_NE(service, nullptr);
  if (service == nullptr) return {};
  const auto flags = static_cast<SecretSearchFlags>(
      unlock ? SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS
             : SECRET_SEARCH_ALL);
  GList* list = secret_service_search_sync(service, nullptr, table, flags, nullptr, &error);
  std::vector<StoredItem> out;
  for (GList* l = list; l != nullptr; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    StoredItem stored;
    gchar* label = secret_item_get_label(item);
    stored.label = label;
    g_free(label);
    GHashTable* attrs = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer k = nullptr;
    gpointer v = nullptr;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &k, &v))
      stored.attributes.emplace(static_cast<char*>(k), static_cast<char*>(v));
    g_hash_table_unref(attrs);
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      stored.secret.assign(bytes, length);
      secret_value_unref(value);
    }
    out.push_back(std::move(stored));
  }
  g_list_free_full(list, g_object_unref);
  g_hash_table_unref(table);
  g_object_unref(service);
  if (error) g_error_free(error);
  return out;
}

// Each test works under a service of its own, so tests sharing the keyring do not see each
// other's items.
class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(60);  // an unexpected unlock prompt must not hang the run
    service_ = std::string(kAppIdentifier) + ".test." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    store_ = make_libsecret_store(service_);
  }
  void TearDown() override { alarm(0); }

  Attributes key(std::string_view account) const {
    return {{"service", service_}, {"username", std::string(account)}, {"target", "default"}};
  }

  std::string service_;
  std::unique_ptr<SecretStore> store_;
};

TEST_F(SecretsTest, WriteCreatesOneLabelledItemAndReadsItBack) {
  ASSERT_TRUE(write_secret(*store_, kAccountRestic, "pässwörd 1"));
  EXPECT_EQ(read_secret(*store_, kAccountRestic), "pässwörd 1");

  const auto items = items_matching(key(kAccountRestic));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "restic-password@" + service_ + ":default (zarvo-backup-secrets v" +
                                std::string(kVersion) + ")");
  // The service may tag an item with a schema name of its own; that is not ours to check.
  Attributes attributes = items[0].attributes;
  attributes.erase("xdg:schema");
  EXPECT_EQ(attributes, (Attributes{{"service", service_},
                                    {"username", "restic-password"},
                                    {"target", "default"},
                                    {"application", "zarvo-backup-secrets"}}));
  // The other account is a separate entry.
  EXPECT_EQ(read_secret(*store_, kAccountSftp), std::nullopt);
}

TEST_F(SecretsTest, SecondWriteReplacesTheSecretOfTheSameItem) {
  ASSERT_TRUE(write_secret(*store_, kAccountSftp, "first"));
  ASSERT_TRUE(write_secret(*store_, kAccountSftp, "second"));
  const auto items = items_matching(key(kAccountSftp));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "second");
  EXPECT_EQ(read_secret(*store_, kAccountSftp), "second");
}

TEST_F(SecretsTest, ExistingItemWrittenByAnotherToolIsUpdatedInPlace) {
  Attributes foreign = key(kAccountSftp);
  foreign["xdg:schema"] = "org.example.Other";
  store_raw(foreign, "old");
  ASSERT_TRUE(write_secret(*store_, kAccountSftp, "new"));
  const auto items = items_matching(key(kAccountSftp));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "new");
  EXPECT_EQ(items[0].attributes, foreign);
}

TEST_F(SecretsTest, EmptyValueRemovesTheItemAndSucceedsWhenThereIsNone) {
  ASSERT_TRUE(write_secret(*store_, kAccountRestic, "to be removed"));
  EXPECT_TRUE(write_secret(*store_, kAccountRestic, ""));
  EXPECT_TRUE(items_matching(key(kAccountRestic)).empty());

  LogCapture logs;
  EXPECT_TRUE(write_secret(*store_, kAccountRestic, ""));
  EXPECT_EQ(read_secret(*store_, kAccountRestic), std::nullopt);
  EXPECT_TRUE(logs.records().empty()) << "a missing item is not worth a log record";

  std::string out;
  auto entry = secret_entry(*store_, kAccountRestic);
  ASSERT_TRUE(entry);
  for (const auto& error : {(*entry)->get_password(out), (*entry)->delete_credential()}) {
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, SecretError::Kind::kNoEntry);
    EXPECT_EQ(error->message, "No matching entry found in secure storage");
  }
}

TEST_F(SecretsTest, StoredEmptySecretReadsAsEmptyText) {
  store_raw(key(kAccountSftp), "");
  EXPECT_EQ(read_secret(*store_, kAccountSftp), std::optional<std::string>(""));
}

TEST_F(SecretsTest, SecretThatIsNotUtf8ReadsAsNoneWithAWarning) {
  store_raw(key(kAccountRestic), "\xff\xfe secret-bytes", "application/octet-stream");
  LogCapture logs;
  EXPECT_EQ(read_secret(*store_, kAccountRestic), std::nullopt);
  EXPECT_TRUE(logs.contains("warning", "zarvo_backup_lib::config",
                            "keyring read failed for restic-password: Data is not UTF-8 encoded"));
}

TEST_F(SecretsTest, MoreThanOneMatchingItemIsReportedWithoutTheSecrets) {
  Attributes first = key(kAccountRestic);
  first["extra"] = "a";
  first["xdg:schema"] = "org.example.Test";  // else the service may add one of its own
  Attributes second = first;
  second["extra"] = "b\"q";
  store_raw(first, "hidden-one");
  store_raw(second, "hidden-two");

  const auto map_text = [&](const std::string& extra) {
    return "{\"extra\": " + extra + ", \"service\": \"" + service_ +
           "\", \"target\": \"default\", \"username\": \"restic-password\", \"xdg:schema\": "
           "\"org.example.Test\"}";
  };
  const std::string a = map_text(R"("a")");
  const std::string b = map_text(R"("b\"q")");
  const std::string prefix = "Entry is matched by 2 credentials: ";
  std::string out;
  auto entry = secret_entry(*store_, kAccountRestic);
  ASSERT_TRUE(entry);
  auto error = (*entry)->get_password(out);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, SecretError::Kind::kOther);
  // The search order is the store's: accept either order of the two maps.
  EXPECT_TRUE(error->message == prefix + "[" + a + ", " + b + "]" ||
              error->message == prefix + "[" + b + ", " + a + "]")
      << error->message;

  LogCapture logs;
  EXPECT_EQ(read_secret(*store_, kAccountRestic), std::nullopt);
  const Status write = write_secret(*store_, kAccountRestic, "third");
  EXPECT_FALSE(write);
  EXPECT_EQ(write.error().rfind(prefix, 0), 0u) << write.error();
  EXPECT_EQ(items_matching(key(kAccountRestic)).size(), 2u) << "an ambiguous entry is not changed";
  ASSERT_EQ(logs.records().size(), 1u);
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.text.find("hidden"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.rfind("keyring read failed for restic-password: " + prefix, 0), 0u);
  }
}

// Items that share the account but differ in service or target belong to someone else.
TEST_F(SecretsTest, LookupMatchesServiceAccountAndTarget) {
  const std::vector<Attributes> others = {
      {{"service", service_ + ".other"}, {"username", "sftp-password"}, {"target", "default"}},
      {{"service", service_}, {"username", "sftp-password"}, {"target", "elsewhere"}},
      {{"service", service_}, {"username", "sftp-passwor"}, {"target", "default"}},
  };
  for (const auto& attributes : others) store_raw(attributes, "not ours");
  EXPECT_EQ(read_secret(*store_, kAccountSftp), std::nullopt);
  ASSERT_TRUE(write_secret(*store_, kAccountSftp, "ours"));
  EXPECT_EQ(read_secret(*store_, kAccountSftp), "ours");
  ASSERT_TRUE(write_secret(*store_, kAccountSftp, ""));
  for (const auto& attributes : others) EXPECT_EQ(items_matching(attributes).size(), 1u);
}

// --- No usable store: these run in a child process with the environment under test, since
// GLib keeps the first session bus it reaches for the life of the process.

constexpr const char* kCaseVariable = "ZARVO_SECRETS_EXPECT";

TEST(SecretsUnreachableChild, Run) {
  const char* expected = std::getenv(kCaseVariable);
  if (expected == nullptr) GTEST_SKIP() << "only run by SecretsUnreachable";
  alarm(30);
  auto store = make_libsecret_store(std::string(kAppIdentifier));

  const Status write = write_secret(*store, kAccountRestic, "secret-value");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), expected);
  EXPECT_EQ(write.error().find("secret-value"), std::string::npos);

  LogCapture logs;
  EXPECT_EQ(read_secret(*store, kAccountRestic), std::nullopt);
  EXPECT_TRUE(logs.contains("warning", "zarvo_backup_lib::config",
                            std::string("keyring read failed for restic-password: ") + expected));
  // A removal the store could not do is the write's failure: the old password may be in use.
  EXPECT_EQ(write_secret(*store, kAccountRestic, "").error(), expected);
}

// A locked collection, with ZARVO_SECRETS_LOCKED naming how its unlock prompt goes: "refused"
// (no display, so the prompter cannot show and the prompt is dismissed at once) or "open" (a
// display, so the prompt shows and nobody answers it). Either way every operation ends, says
// that the keyring is locked, and changes nothing.
TEST(SecretsLockedChild, Run) {
  const char* how = std::getenv("ZARVO_SECRETS_LOCKED");
  if (how == nullptr) GTEST_SKIP() << "only run by SecretsUnreachable";
  const bool open_prompt = std::string(how) == "open";
  alarm(90);
  const auto bound = std::chrono::seconds(3);
  auto store = make_libsecret_store(std::string(kAppIdentifier), bound);
  ASSERT_TRUE(write_secret(*store, kAccountSftp, "kept-secret"));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);

  const std::string locked(kLockedMessage);
  // Each operation waits for the prompt no longer than the bound, and a little for the bus.
  const auto timed = [&](auto operation) {
    const auto start = std::chrono::steady_clock::now();
    operation();
    const auto took = std::chrono::steady_clock::now() - start;
    if (open_prompt) {
      EXPECT_GE(took, bound - std::chrono::milliseconds(100));
    }
    EXPECT_LT(took, bound + std::chrono::seconds(10));
  };
  LogCapture logs;
  timed([&] {
    const auto read = lookup_secret(*store, kAccountSftp);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), locked);
  });
  EXPECT_TRUE(logs.contains("warning", "zarvo_backup_lib::config",
                            "keyring read failed for sftp-password: " + locked));
  timed([&] { EXPECT_EQ(read_secret(*store, kAccountSftp), std::nullopt); });
  timed([&] { EXPECT_EQ(write_secret(*store, kAccountSftp, "other").error(), locked); });
  timed([&] { EXPECT_EQ(write_secret(*store, kAccountRestic, "other").error(), locked); });
  // The store refuses the removal: the write fails with its reason and the old item stays.
  timed([&] { EXPECT_EQ(write_secret(*store, kAccountSftp, "").error(), locked); });
  std::string out;
  auto entry = secret_entry(*store, kAccountSftp);
  ASSERT_TRUE(entry);
  const auto kind = (*entry)->get_password(out);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->kind, SecretError::Kind::kLocked);
  EXPECT_EQ(items_matching(
                {{"service", std::string(kAppIdentifier)}, {"username", "sftp-password"}}, false)
                .size(),
            1u);
  for (const auto& r : logs.records()) EXPECT_EQ(r.text.find("kept-secret"), std::string::npos);
}

// Runs one test of this program in a child, with `argv_prefix` before it and `env` as its whole
// environment; returns its exit status.
int run_child(std::vector<std::string> argv_prefix, const std::string& test,
              const std::vector<std::string>& env) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  argv_prefix.push_back(self);
  argv_prefix.push_back("--gtest_filter=" + test);
  std::vector<char*> argv;
  for (auto& a : argv_prefix) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The parent's environment without the bus, the display and the runtime directory.
std::vector<std::string> environment_without_bus(const test::TempDir& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DBUS_SESSION_BUS_ADDRESS" || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
        name == "XDG_RUNTIME_DIR" || name == kCaseVariable || name == "ZARVO_SECRETS_LOCKED")
      continue;
    env.push_back(entry);
  }
  // An empty runtime directory, so GLib finds no bus socket there either.
  env.push_back("XDG_RUNTIME_DIR=" + dir.path().string());
  return env;
}

TEST(SecretsUnreachable, FailureTextsNameTheCause) {
  alarm(240);
  test::TempDir dir;
  // A session bus that activates no services at all.
  const auto bus_config = dir / "no-services.conf";
  test::write_file(
      bus_config,
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><type>session</type><listen>unix:dir=" +
          dir.path().string() +
          "</listen>"
          "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");

  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    const char* bus_address;  // null: none set
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"no provider on the bus",
       {"dbus-run-session", "--config-file=" + bus_config.string(), "--"},
       nullptr,
       "Couldn't access platform secure storage: The name org.freedesktop.secrets was not "
       "provided by any .service files"},
      {"bus socket missing",
       {},
       "unix:path=/nonexistent/zarvo-bus",
       "Couldn't access platform secure storage: Could not connect: No such file or directory"},
      {"no bus and no display",
       {},
       nullptr,
       "Couldn't access platform secure storage: Cannot autolaunch D-Bus without X11 $DISPLAY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = environment_without_bus(dir);
    if (c.bus_address) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + c.bus_address);
    env.push_back(std::string(kCaseVariable) + "=" + c.expected);
    EXPECT_EQ(run_child(c.prefix, "SecretsUnreachableChild.Run", env), 0);
  }

  // A keyring of its own, since the child locks it: without a display no prompt can show; on
  // a virtual display of its own the prompt shows and stays unanswered.
  const std::vector<std::string> keyring = {"dbus-run-session", "--",
                                            ZARVO_SOURCE_DIR "/tests/support/with-keyring.sh"};
  {
    SCOPED_TRACE("prompt refused");
    std::vector<std::string> env = environment_without_bus(dir);
    env.push_back("ZARVO_SECRETS_LOCKED=refused");
    EXPECT_EQ(run_child(keyring, "SecretsLockedChild.Run", env), 0);
  }
  {
    SCOPED_TRACE("prompt left open");
    std::vector<std::string> env = environment_without_bus(dir);
    env.push_back("ZARVO_SECRETS_LOCKED=open");
    std::vector<std::string> prefix = {"xvfb-run", "-a", "-s", "-screen 0 1024x768x24"};
    prefix.insert(prefix.end(), keyring.begin(), keyring.end());
    EXPECT_EQ(run_child(prefix, "SecretsLockedChild.Run", env), 0);
  }
  alarm(0);
}

}  // namespace
}  // namespace zarvo
