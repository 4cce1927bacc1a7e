#include "fixtures/test_certs.h"
#include "pki/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(ReplaceFile, RenameFailureRemovesTemporaryFile) {
  kestal::testing::TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  std::filesystem::create_directories(dir / "target" / "child");
  auto st = ReplaceFile(dir / "target", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("rename tmp to target: ")) << st.error().Message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"target"});
}

TEST(MakeDirs, CreatesParentsWith0700) {
  kestal::testing::TempDir dir;
  ::umask(022);
  auto deep = dir / "a" / "b";
  ASSERT_TRUE(MakeDirs(deep).has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(MakeDirs(deep).has_value()); // existing is fine
}

} // namespace
} // namespace kestal::pki
