// Saving the configuration file: the whole record, atomically, through links, keeping a file
// that did not load, refusing what cannot be written, and never a mixed or partial text.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>

#include "config/config.h"
#include "config_file_fixture.h"
#include "test_support.h"

namespace zarvo {
namespace {

using test::ConfigFile;
using test::entries;
using test::fixture;
using test::mode_of;
namespace fs = std::filesystem;

TEST_F(ConfigFile, SaveWritesTheWholeFileAndUnknownKeysAreGone) {
  test::write_file(file, R"({"extra":[1,2],"paused":true})");
  AppConfig loaded = load_config();
  ASSERT_TRUE(loaded.paused);
  ASSERT_TRUE(save_config(loaded).ok());
  EXPECT_EQ(test::read_file(file), serialize_config_pretty(loaded));
  EXPECT_EQ(test::read_file(file).back(), '}');
  EXPECT_EQ(load_config(), loaded);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, NewFileGetsUmaskedModeAndExistingFileKeepsItsMode) {
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(save_config(sample()).ok());
  ::umask(old_umask);
  EXPECT_EQ(mode_of(file), 0644u);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(save_config(default_config()).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(load_config(), default_config());
}

// The names beside `name` in `dir` that a save gave to a file that did not load:
// "<name>.unreadable-" and a stamp like 20240309T233000Z, perhaps with "-2" and so on after it.
std::vector<fs::path> kept_files(const fs::path& dir, const std::string& name) {
  const std::string prefix = name + ".unreadable-";
  const auto is_stamp = [](std::string_view s) {
    if (s.size() < 16 || s[8] != 'T' || s[15] != 'Z') return false;
    if (s.size() > 16 && (s[16] != '-' || s.size() == 17)) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (i != 8 && i != 15 && i != 16 && !std::isdigit(static_cast<unsigned char>(s[i])))
        return false;
    return true;
  };
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string file_name = e.path().filename().string();
    if (file_name.rfind(prefix, 0) == 0 &&
        is_stamp(std::string_view(file_name).substr(prefix.size())))
      kept.push_back(e.path());
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

// The first save after a failed load would replace the user's settings with the defaults; the
// old file is kept beside, once.
TEST_F(ConfigFile, FirstSaveKeepsAFileThatDidNotLoad) {
  const std::string broken = R"({"configured":true,"connection":{"host":"h")";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void(const fs::path&)> check_kept;
  };
  // The time in the name is UTC, without the separators that some file systems refuse.
  const auto stamp_now = [] {
    std::string t = format_rfc3339(UtcTime{utc_now().seconds, 0}, UtcSuffix::kZ);
    std::erase_if(t, [](char ch) { return ch == '-' || ch == ':'; });
    return t;
  };
  const std::string prefix = "config.json.unreadable-";
  const Case cases[] = {
      {"not JSON", [&] { test::write_file(file, broken); },
       [&](const fs::path& kept) { EXPECT_EQ(test::read_file(kept), broken); }},
      {"not UTF-8", [&] { test::write_file(file, "{\"folders\":[\"\xFF\"]}"); },
       [&](const fs::path& kept) { EXPECT_EQ(test::read_file(kept), "{\"folders\":[\"\xFF\"]}"); }},
      {"a directory",
       [&] {
         fs::create_directory(file);
         test::write_file(file / "inside", "x");
       },
       [&](const fs::path& kept) { EXPECT_EQ(test::read_file(kept / "inside"), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    c.make();
    test::LogCapture log;
    ASSERT_EQ(load_config(), default_config());
    const std::string before = stamp_now();
    ASSERT_TRUE(save_config(sample()).ok());
    const std::string after = stamp_now();

    const auto kept = kept_files(dir, "config.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(entries(dir).size(), 2u);
    c.check_kept(kept[0]);
    const std::string stamp = kept[0].filename().string().substr(prefix.size());
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(log.contains("warning", "zarvo_backup_lib::config",
                             "config file that did not load kept as \"" + kept[0].string() + "\""));
    EXPECT_EQ(load_config(), sample());

    // Later saves replace the file as usual.
    AppConfig changed = sample();
    changed.paused = true;
    ASSERT_TRUE(save_config(changed).ok());
    EXPECT_EQ(kept_files(dir, "config.json"), kept);
    EXPECT_EQ(entries(dir).size(), 2u);
    EXPECT_EQ(load_config(), changed);
  }

  // A second failed load keeps its file too, next to the first one.
  test::write_file(file, "one");
  (void)load_config();
  ASSERT_TRUE(save_config(sample()).ok());
  test::write_file(file, "two");
  (void)load_config();
  ASSERT_TRUE(save_config(sample()).ok());
  const auto kept = kept_files(dir, "config.json");
  ASSERT_EQ(kept.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& k : kept)
    if (fs::is_regular_file(k)) texts.push_back(test::read_file(k));
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));

  // A load that worked after one that failed: the next save keeps no copy.
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  test::write_file(file, broken);
  (void)load_config();
  test::write_file(file, serialize_config_pretty(sample()));
  ASSERT_EQ(load_config(), sample());
  ASSERT_TRUE(save_config(default_config()).ok());
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
}

// Dotfile setups link config.json elsewhere: a save replaces the file at the end of the links
// and leaves the links in place.
TEST_F(ConfigFile, SaveWritesThroughSymbolicLinks) {
  const fs::path dotfiles = tmp.path() / "dotfiles";
  const fs::path hops = tmp.path() / "links" / "deeper";
  const fs::path real = dotfiles / "zarvo.json";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool exists;
  };
  const Case cases[] = {
      {"absolute", [&] { fs::create_symlink(real, file); }, true},
      {"relative", [&] { fs::create_symlink("../dotfiles/zarvo.json", file); }, true},
      // Each relative target counts from the folder of its own link.
      {"a chain",
       [&] {
         fs::create_symlink("../links/deeper/hop", file);
         fs::create_symlink("../../dotfiles/zarvo.json", hops / "hop");
       },
       true},
      {"to no file yet", [&] { fs::create_symlink("../dotfiles/zarvo.json", file); }, false},
  };
  AppConfig changed = sample();
  changed.paused = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : {dir, dotfiles, hops}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
    c.make();
    if (c.exists) {
      test::write_file(real, serialize_config_pretty(sample()));
      ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
      ASSERT_EQ(load_config(), sample());
    }
    ASSERT_TRUE(save_config(changed).ok());
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(test::read_file(real), serialize_config_pretty(changed));
    if (c.exists) {
      EXPECT_EQ(mode_of(real), 0600u);
    }
    EXPECT_EQ(entries(dotfiles), std::vector<std::string>{"zarvo.json"});
    EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
    EXPECT_EQ(load_config(), changed);
  }

  // A linked file that did not load is kept beside the file it is.
  test::write_file(real, "not json");
  (void)load_config();
  ASSERT_TRUE(save_config(sample()).ok());
  EXPECT_TRUE(fs::is_symlink(file));
  const auto kept = kept_files(dotfiles, "zarvo.json");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(test::read_file(kept[0]), "not json");
  EXPECT_EQ(test::read_file(real), serialize_config_pretty(sample()));

  fs::remove(file);
  fs::create_symlink("config.json", file);
  EXPECT_EQ(save_config(sample()).error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(file));
}

// A file its owner made read-only is refused as writing it in place would be, and stays as it
// was. Run as an ordinary user, since root may write it anyway.
TEST_F(ConfigFile, ReadOnlyFileIsRefusedAndUntouched) {
  constexpr uid_t kNobody = 65534;
  const std::string text = serialize_config_pretty(sample());
  test::write_file(file, text);
  if (::geteuid() == 0) {
    for (const auto& p : {tmp.path(), dir, file})
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(77);
    struct Case {
      const char* name;
      mode_t mode;
      const char* load_warning;  // null: the file loads
    };
    const Case cases[] = {
        {"read-only", 0444, nullptr},
        {"neither readable nor writable", 0000,
         "config read failed (Permission denied (os error 13)); using defaults"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(::chmod(file.c_str(), c.mode), 0);
      test::LogCapture log;
      const AppConfig loaded = load_config();
      if (c.load_warning) {
        EXPECT_TRUE(log.contains("warning", "zarvo_backup_lib::config", c.load_warning));
      } else {
        EXPECT_EQ(loaded, sample());
      }
      EXPECT_EQ(save_config(default_config()).error(), "Permission denied (os error 13)");
      EXPECT_EQ(mode_of(file), c.mode);
      EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
      EXPECT_EQ(::chmod(file.c_str(), 0644), 0);
      EXPECT_EQ(test::read_file(file), text);
    }
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot become an ordinary user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

TEST_F(ConfigFile, FailedSaveReportsOsErrorAndKeepsTheOldFile) {
  // A configuration home that is a regular file: not even root can create a directory there.
  const fs::path blocker = tmp.path() / "blocker";
  test::write_file(blocker, "x");
  {
    test::ScopedEnv env("XDG_CONFIG_HOME", blocker.c_str());
    const Status saved = save_config(sample());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
  }

  // A write cut short halfway (file size limit): the old file stays whole, no leftover.
  ASSERT_TRUE(save_config(sample()).ok());
  const std::string before = test::read_file(file);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  const rlimit small{100, old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status saved = save_config(default_config());
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(test::read_file(file), before);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, SaveKilledAtAnyMomentLeavesOneWholeRecord) {
  AppConfig a = sample();
  AppConfig b = sample();
  b.folders.assign(200, std::string(100, 'f'));  // large enough to take several writes
  b.last_error = "other";
  ASSERT_TRUE(save_config_to(file, a).ok());

  auto expect_whole = [&](const char* when) {
    auto parsed = parse_config(test::read_file(file));
    ASSERT_TRUE(parsed.ok()) << when << ": " << parsed.error();
    EXPECT_TRUE(*parsed == a || *parsed == b) << when;
  };
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i) (void)save_config_to(file, i % 2 ? a : b);
    }
    // The kill lands after a random number of reads; each read must see a whole record too.
    for (unsigned reads = rng() % 40; reads > 0; --reads) expect_whole("while saving");
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    expect_whole("after the kill");
  }
  // A temporary file left by a killed save does not stand in the way of the next one.
  ASSERT_TRUE(save_config_to(file, a).ok());
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, TwoProcessesSavingAtOnceNeverMixTheirTexts) {
  // A second instance of the program saves the same file; neither may write into the
  // other's temporary file.
  AppConfig a = sample();
  AppConfig b = sample();
  b.folders.assign(200, std::string(100, 'f'));
  ASSERT_TRUE(save_config_to(file, a).ok());
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      for (int i = 0; i < 300; ++i) {
        if (!save_config_to(file, w ? a : b).ok()) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (int w = 0; w < 2; ++w) {
    int status = 0;
    ASSERT_EQ(::waitpid(writers[w], &status, 0), writers[w]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  }
  auto parsed = parse_config(test::read_file(file));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_TRUE(*parsed == a || *parsed == b);
  EXPECT_EQ(entries(dir), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace zarvo
