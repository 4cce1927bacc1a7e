#include "common/file_access.h"
#include "fixtures/test_certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestal {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(CheckReadableTest, NamesThePathAndTheCause) {
  TempDir dir;
  const std::string file = (dir / "relay.pem").string();
  WriteFile(file, "pem");
  EXPECT_TRUE(CheckReadable(file).has_value());

  auto missing = CheckReadable((dir / "nope.pem").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "cannot read " + (dir / "nope.pem").string() + ": no such file or directory");

  auto directory = CheckReadable(dir.Path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Message(), "cannot read " + dir.Path().string() + ": is a directory");
}

// Root reads every file, so the refusal is seen from a child that gives up root first.
TEST(CheckReadableTest, PermissionDeniedNamesOwnerModeAndRunningUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to create a file another user cannot read";
  }
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  const std::string key = (dir / "relay.key").string();
  WriteFile(key, "secret", 0600);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    auto st = CheckReadable(key);
    const std::string text = st ? "readable" : st.error().Message();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(got.starts_with("cannot read " + key +
                              ": permission denied (owner root, mode 0600, "
                              "the relay runs as "))
      << got;
}

TEST(GroupOrOthersReadableTest, ReportsLooseModesOnly) {
  TempDir dir;
  const std::pair<unsigned, bool> cases[] = {{0600, false}, {0400, false}, {0640, true},
                                             {0604, true},  {0644, true},  {0620, false}};
  for (const auto& [mode, loose] : cases) {
    const std::string path = (dir / ("f" + ModeText(mode))).string();
    WriteFile(path, "x", mode);
    ::chmod(path.c_str(), mode); // independent of the umask
    auto got = GroupOrOthersReadable(path);
    EXPECT_EQ(got.has_value(), loose) << ModeText(mode);
    if (got) {
      EXPECT_EQ(*got, mode);
    }
  }
  EXPECT_FALSE(GroupOrOthersReadable((dir / "missing").string()).has_value());
  EXPECT_FALSE(GroupOrOthersReadable("").has_value());
}

} // namespace
} // namespace kestal
