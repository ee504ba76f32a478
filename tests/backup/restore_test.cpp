// The restore of the restic driver against the fake restic: where restic writes, what is put in
// place afterwards, what a failure leaves, and what the next start clears. Rights do not matter
// here (these run as whoever runs the tests); the real restic as a normal user is in
// tests/lib/restore_sftp_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/repository.h"
#include "backup/restore_staging.h"
#include "repository_fixture.h"
#include "test_support.h"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::RepositoryTest;

// The start of every fake restore: restic's target and the include as the entry's path.
constexpr std::string_view kReadArgs = R"sh(
target=""; include=""
while [ $# -gt 0 ]; do
  case "$1" in --target) target="$2"; shift ;; --include) include="$2"; shift ;; esac
  shift
done
entry=$(printf '%s' "$include" | sed 's/\\\(.\)/\1/g')
)sh";

// A restore as restic writes it: the include's entry below --target.
const std::string kRestoreScript = std::string(kReadArgs) + R"sh(
mkdir -p "$target$(dirname "$entry")"
printf 'restored' > "$target$entry"
)sh";

// A file and the folders it needs.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  test::write_file(path, content);
}

// The records folder's names other than its lock.
std::vector<std::string> records() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(restore_records_dir(), ec))
    if (e.path().filename() != ".lock") names.push_back(e.path().filename().string());
  return names;
}

// Staging folders anywhere below `dir`.
std::vector<std::string> staging_folders(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(kStagingPrefix, 0) == 0)
      names.push_back(it->path().string());
  if (ec) names.push_back("(a folder went while it was read)");
  return names;
}

// Whether the staging folders below `dir` and every record are gone, as they are soon after a
// restore has answered.
bool cleared(const fs::path& dir) {
  return test::wait_for([&] { return staging_folders(dir).empty() && records().empty(); });
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

TEST_F(RepositoryTest, RestoreWritesIntoAStagingFolderHighOnTheEntrysWay) {
  const fs::path dest = scenario() / "dest";
  put(dest / "srv" / "a[1].txt", "old");
  put(dest / "srv" / "a1.txt", "sibling");
  set_script("restore", kRestoreScript);
  ASSERT_TRUE(restore_from_snapshot(app_, config_, "abc", "/srv/a[1].txt", dest.string()).ok());
  const test::Args args = calls().back();
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "restore");
  EXPECT_EQ(args[1], "abc");
  EXPECT_EQ(args[2], "--target");
  // In the destination, not beside the entry: the staged paths stay short.
  EXPECT_EQ(fs::path(args[3]).parent_path(), dest);
  EXPECT_EQ(fs::path(args[3]).filename().string().rfind(kStagingPrefix, 0), 0u) << args[3];
  EXPECT_EQ(args[4], "--include");
  EXPECT_EQ(args[5], "/srv/a\\[1\\].txt");
  EXPECT_EQ(test::read_file(dest / "srv" / "a[1].txt"), "restored");
  EXPECT_EQ(test::read_file(dest / "srv" / "a1.txt"), "sibling");
  EXPECT_TRUE(cleared(dest));

  // A destination that is missing is made, with or without a trailing slash.
  for (const char* to : {"fresh/to", "slash/to/"}) {
    SCOPED_TRACE(to);
    const fs::path fresh = scenario() / to;
    ASSERT_TRUE(
        restore_from_snapshot(app_, config_, "abc", "/srv/deep/b.txt", fresh.string()).ok());
    EXPECT_EQ(test::read_file(fresh / "srv" / "deep" / "b.txt"), "restored");
    EXPECT_TRUE(cleared(fresh));
  }
}

TEST_F(RepositoryTest, RestoreThatRestoredNothingOrFailedPutsNothingInPlace) {
  const fs::path dest = scenario() / "dest";
  put(dest / "srv" / "a.txt", "old");
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing matched", "exit 0\n", "/srv/a.txt not found in snapshot abc."},
      {"failed after writing", kRestoreScript + "echo 'Fatal: connection lost' >&2\nexit 1\n",
       "restic restore failed: Fatal: connection lost"},
      {"killed after writing", kRestoreScript + "kill -s KILL $$\n", "restic restore failed: "},
      // A full disk may have cut short a file that restic did not name.
      {"disk full",
       kRestoreScript +
           "echo \"ignoring error for /srv/b.txt: write $target/srv/b.txt: no space left on "
           "device\" >&2\necho 'Fatal: There were 1 errors' >&2\nexit 1\n",
       "restic restore failed: ignoring error for /srv/b.txt: write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_script("restore", c.script);
    const Status restored =
        restore_from_snapshot(app_, config_, "abc", "/srv/a.txt", dest.string());
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(test::read_file(dest / "srv" / "a.txt"), "old");
    EXPECT_TRUE(cleared(dest));
  }
  // A destination made for a restore that restored nothing goes again, also one named with a
  // trailing slash.
  set_script("restore", "exit 0\n");
  for (const char* to : {"new/to", "new/to/"}) {
    SCOPED_TRACE(to);
    EXPECT_FALSE(
        restore_from_snapshot(app_, config_, "abc", "/srv/a.txt", (scenario() / to).string()).ok());
    EXPECT_FALSE(fs::exists(scenario() / "new"));
  }
}

// restic went on past single entries it could not restore: everything else is put in place,
// those keep their old content, and the answer counts and names them.
TEST_F(RepositoryTest, PartialRestorePlacesTheRestAndNamesWhatFailed) {
  const fs::path dest = scenario() / "dest";
  put(dest / "srv" / "d" / "bad.bin", "old bad");
  put(dest / "srv" / "d" / "good.txt", "old good");
  put(dest / "srv" / "d" / "odd: name", "old odd");
  set_script("restore", std::string(kReadArgs) + R"sh(
d="$target/srv/d"; mkdir -p "$d/sub"
printf 'new good' > "$d/good.txt"; printf 'new sub' > "$d/sub/s.txt"
printf 'half' > "$d/bad.bin"; printf 'half' > "$d/odd: name"
echo 'ignoring error for /srv/d/bad.bin: ciphertext verification failed' >&2
echo 'ignoring error for /srv/d/bad.bin: UtimesNano: no such file' >&2
echo 'ignoring error for /srv/d/odd: name: open: permission denied' >&2
echo 'ignoring error for /srv/d/gone.txt: mkdir: not a directory' >&2
echo 'ignoring error for /srv/d/gone2.txt: mkdir: not a directory' >&2
echo 'Fatal: There were 5 errors' >&2
exit 1
)sh");
  const Status restored = restore_from_snapshot(app_, config_, "abc", "/srv/d", dest.string());
  ASSERT_FALSE(restored.ok());
  const std::string d = (dest / "srv" / "d").string();
  EXPECT_EQ(restored.error(), "Restored 2 entries; 4 could not be restored: " + d +
                                  "/bad.bin (ciphertext verification failed), " + d +
                                  "/odd: name (open: permission denied), " + d +
                                  "/gone.txt (mkdir: not a directory) and 1 more.");
  EXPECT_EQ(test::read_file(dest / "srv" / "d" / "good.txt"), "new good");
  EXPECT_EQ(test::read_file(dest / "srv" / "d" / "sub" / "s.txt"), "new sub");
  EXPECT_EQ(test::read_file(dest / "srv" / "d" / "bad.bin"), "old bad");
  EXPECT_EQ(test::read_file(dest / "srv" / "d" / "odd: name"), "old odd");
  EXPECT_TRUE(cleared(dest));
}

// A folder that is there is merged entry by entry and ends with the snapshot's mode and times,
// as does every folder on the way; what only the destination holds stays; a link in place of a
// folder is followed, as restic follows it.
TEST_F(RepositoryTest, MergedFoldersTakeTheSnapshotsMetadataAndLinksAreFollowed) {
  const fs::path dest = scenario() / "dest";
  put(dest / "srv" / "d" / "mine.txt", "only here");
  put(dest / "srv" / "d" / "a.txt", "old");
  put(dest / "srv" / "real" / "l.txt", "old linked");
  fs::create_directory_symlink("real", dest / "srv" / "d" / ".." / "linked");
  fs::permissions(dest / "srv" / "d", fs::perms(0755));
  set_script("restore", std::string(kReadArgs) + R"sh(
s="$target/srv"; mkdir -p "$s/d" "$s/linked"
printf 'new' > "$s/d/a.txt"; printf 'new linked' > "$s/linked/l.txt"
chmod 0750 "$s/d"; chmod 0700 "$s/linked"
touch -d '2020-01-02 03:04:05' "$s/d" "$s/linked" "$s"
)sh");
  ASSERT_TRUE(restore_from_snapshot(app_, config_, "abc", std::nullopt, dest.string()).ok());
  EXPECT_EQ(test::read_file(dest / "srv" / "d" / "a.txt"), "new");
  EXPECT_EQ(test::read_file(dest / "srv" / "d" / "mine.txt"), "only here");
  EXPECT_TRUE(fs::is_symlink(dest / "srv" / "linked"));
  EXPECT_EQ(test::read_file(dest / "srv" / "real" / "l.txt"), "new linked");
  const struct stat merged = stat_of(dest / "srv" / "d");
  EXPECT_EQ(merged.st_mode & 07777, 0750u);
  const struct stat way = stat_of(dest / "srv");
  const struct stat through_link = stat_of(dest / "srv" / "real");
  EXPECT_EQ(through_link.st_mode & 07777, 0700u);
  for (const struct stat& st : {merged, way, through_link}) {
    EXPECT_EQ(st.st_mtim.tv_sec, merged.st_mtim.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  }
  EXPECT_TRUE(cleared(dest));
}

TEST(RestoreFailureLines, PathsAndReasons) {
  const std::string text =
      "restoring <Snapshot 1 of [/srv] at 2020 by u@h> to /t\n"
      "ignoring error for /srv/a: ciphertext verification failed\r\n"
      "ignoring error for /srv/b: c: open /t/srv/b: c: permission denied\n"
      "ignoring error for /srv/x: y: open /t/srv/x: y: no such file\n"
      "Fatal: There were 3 errors\n";
  // Only /srv/b: c is staged; /srv/x: y is not, so its path ends at the first ": ".
  const auto failures = entry_failures(text, [](std::string_view p) { return p == "/srv/b: c"; });
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].path, "/srv/a");
  EXPECT_EQ(failures[0].reason, "ciphertext verification failed");
  EXPECT_EQ(failures[1].path, "/srv/b: c");
  EXPECT_EQ(failures[1].reason, "open /t/srv/b: c: permission denied");
  EXPECT_EQ(failures[2].path, "/srv/x");
  EXPECT_EQ(failures[2].reason, "y: open /t/srv/x: y: no such file");
}

// What a killed program leaves is cleared at the next start; a live restore's folder, and
// anything that is not a staging folder, never.
TEST_F(RepositoryTest, AbandonedStagingFoldersAreCleared) {
  const fs::path dest = scenario() / "dest";
  fs::create_directories(dest);
  fs::create_directories(restore_records_dir());
  auto abandon = [&](const std::string& name, const fs::path& folder, std::string_view content) {
    put(folder / "half.bin", "half");
    put(restore_records_dir() / name, content);
  };
  // A record of the earlier kind: one folder, ended by a line feed.
  const fs::path dead = dest / (std::string(kStagingPrefix) + "dead");
  abandon(std::string(kStagingPrefix) + "dead", dead, dead.string() + "\n");
  const fs::path unrelated = dest / "photos";
  abandon(std::string(kStagingPrefix) + "odd", unrelated, unrelated.string() + "\n");
  const fs::path cut = dest / (std::string(kStagingPrefix) + "cut");
  abandon(std::string(kStagingPrefix) + "cut", cut, cut.string());  // no end of line
  // A record of this kind: two staging folders and a folder whose mode was widened.
  const fs::path first = dest / (std::string(kStagingPrefix) + "one");
  const fs::path second = dest / "mnt" / (std::string(kStagingPrefix) + "two");
  const fs::path widened = dest / "ro";
  fs::create_directories(widened);
  fs::permissions(widened, fs::perms(0755));
  put(second / "x", "x");
  abandon(std::string(kStagingPrefix) + "new", first,
          std::string("F") + first.string() + '\0' + "F" + second.string() + '\0' + "M555 " +
              widened.string() + '\0' + "F" + unrelated.string());  // the last line cut short
  auto live = RestoreStaging::prepare(dest, "srv/a.txt");
  ASSERT_TRUE(live.ok()) << live.error();
  ASSERT_TRUE(live->staging);
  put(live->staging->folder() / "srv" / "a.txt", "in progress");

  clear_abandoned_restores();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(stat_of(widened).st_mode & 07777, 0555u);
  EXPECT_TRUE(fs::exists(unrelated / "half.bin"));
  EXPECT_TRUE(fs::exists(cut / "half.bin"));
  EXPECT_EQ(test::read_file(live->staging->folder() / "srv" / "a.txt"), "in progress");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0], live->staging->folder().filename().string());
  const fs::path live_folder = live->staging->folder();
  live->staging.reset();
  EXPECT_FALSE(fs::exists(live_folder));
  EXPECT_TRUE(records().empty());
}

// An entry whose staged path would pass the system's limit goes straight into place, as
// restic's own restore puts it.
TEST_F(RepositoryTest, TooLongForAStagingCopyGoesStraightIntoPlace) {
  const fs::path dest = scenario() / "dest";
  // Short enough for the destination, too long with the staging folder in front.
  fs::path entry = "srv";
  while (entry.native().size() < 3800) entry /= std::string(200, 'n');
  entry /= std::string(4050 - entry.native().size() - 1, 'e');
  set_script("restore", std::string(kReadArgs) + "printf '%s' \"$target\" > " +
                            (scenario() / "target.txt").string() + "\n");
  const std::string include = (fs::path("/") / entry).string();
  EXPECT_EQ(restore_from_snapshot(app_, config_, "abc", include, dest.string()).error(),
            include + " not found in snapshot abc.");
  EXPECT_EQ(test::read_file(scenario() / "target.txt"), dest.string());
  EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace zarvo
