/*
 * Exercises the file helpers against real temporary directories, checking content, permission bits
 * and owner through stat. The replacing functions write a temporary file and rename it over the
 * target, so several tests also list the directory afterwards to prove that nothing stays behind,
 * on success and on failure. Error texts are compared by prefix where the tail comes from the
 * system.
 */
#include "fixtures/test_certs.h"
#include "pki/file_util.h"

#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace kestal::pki {
namespace {

TEST(ReadFile, MissingFileIsRecognisable) {
  kestal::testing::TempDir dir;
  auto r = ReadFile(dir / "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().Message(), "open " + (dir / "nope").string() + ": no such file or directory");
  auto d = ReadFile(dir.Path()); // a directory: a read failure, but not "missing"
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(Is(d.error(), ErrNotExist));
}

TEST(ReplaceFile, ReplacesContentAndModeAndLeavesNoTemporaryFile) {
  kestal::testing::TempDir dir;
  auto path = dir / "f";
  kestal::testing::WriteFile(path, "old content that is longer", 0644);
  ASSERT_TRUE(ReplaceFile(path, "new", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits but keeps setuid, setgid and sticky: 0100600 becomes 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  // The target alone. A leftover temporary file beside it would make this 2.
  EXPECT_EQ(entries, 1);
}

// The order of choice is the given bits, then the bits of the existing file, then 0600. So 0400
// with 0600 given ends as 0600, and 0644 with nothing given stays 0644.
TEST(ReplaceFileKeepingOwner, KeepsOwnerAndBitsUnlessBitsAreGiven) {
  struct Case {
    const char* name;
    std::optional<unsigned> before; // none: no file yet
    std::optional<unsigned> mode;
    unsigned want;
  } cases[] = {
      {"existing file keeps its bits", 0644, std::nullopt, 0644},
      {"given bits replace too-open ones", 0644, 0600, 0600},
      {"given bits replace too-closed ones", 0400, 0600, 0600},
      {"new file without bits", std::nullopt, std::nullopt, 0600},
      {"new file with bits", std::nullopt, 0640, 0640},
  };
  // Giving a file away needs privilege; without it the owner check is skipped.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so that the "new file" cases really start without one.
    kestal::testing::TempDir dir;
    auto path = dir / "key.pem";
    if (c.before) {
      kestal::testing::WriteFile(path, "old", *c.before);
      if (root) {
        // IDs unlike root's own: a replacement that merely created a new file would show user 0
        // below.
        ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
      }
    }
    ASSERT_TRUE(ReplaceFileKeepingOwner(path, "new", c.mode).has_value());
    EXPECT_EQ(ReadFile(path).value(), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    if (root && c.before) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
  }
}

TEST(ReplaceFile, RenameFailureRemovesTemporaryFile) {
  kestal::testing::TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  std::filesystem::create_directories(dir / "target" / "child");
  // Writing the temporary file works here and only the final rename fails, which is the path that
  // has to clean up after itself.
  auto st = ReplaceFile(dir / "target", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("rename tmp to target: ")) << st.error().Message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"target"});
}

// Files that belong together are all written before any is replaced: when the second cannot be
// written, the first keeps its old content and no temporary file stays behind.
TEST(ReplaceFilesKeepingOwner, AFailedFileLeavesEveryTargetAsItWas) {
  kestal::testing::TempDir dir;
  kestal::testing::WriteFile(dir / "cert", "old cert", 0644);
  // The writable file comes first on purpose: replacing files one by one would already have
  // changed cert when key fails. The last field of each entry is the label that prefixes its
  // error.
  auto st = ReplaceFilesKeepingOwner({{dir / "cert", "new cert", std::nullopt, "write cert"},
                                      {dir / "missing" / "key", "new key", 0600, "write key"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("write key: create tmp file: "))
      << st.error().Message();
  EXPECT_EQ(ReadFile(dir / "cert").value(), "old cert");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"cert"});

  // The same call now succeeds, so the absent directory was the only cause of the failure above.
  std::filesystem::create_directory(dir / "missing");
  ASSERT_TRUE(ReplaceFilesKeepingOwner({{dir / "cert", "new cert", std::nullopt, "write cert"},
                                        {dir / "missing" / "key", "new key", 0600, "write key"}})
                  .has_value());
  EXPECT_EQ(ReadFile(dir / "cert").value(), "new cert");
  EXPECT_EQ(ReadFile(dir / "missing" / "key").value(), "new key");
  struct stat sb {};
  ASSERT_EQ(::stat((dir / "cert").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u); // kept
}

TEST(MakeDirs, CreatesParentsWith0700) {
  kestal::testing::TempDir dir;
  ::umask(022);
  // Under umask 022 a plain mkdir with 0777 would give 0755, so the 0700 checked below must come
  // from MakeDirs. The umask holds for the whole process and is not restored.
  auto deep = dir / "a" / "b";
  ASSERT_TRUE(MakeDirs(deep).has_value());
  struct stat st {};
  // Looks at the parent, not the leaf: intermediate directories must be closed to others too.
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(MakeDirs(deep).has_value()); // existing is fine
}

} // namespace
} // namespace kestal::pki
