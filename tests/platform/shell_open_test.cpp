// Opening a file with the desktop's opener, with a stand-in xdg-open first on
// PATH: the opener gets the file's absolute path, and what it answers when it
// ends reaches the caller's report as an errno value.
#include "platform/shell_open.h"

#include <gtest/gtest.h>

#include <QDir>
#include <cerrno>
#include <cstdlib>

#include "support/modal_driver.h"
#include "support/stand_in_program.h"
#include "support/temp_dir.h"

namespace {

// Opens path and waits until the opener has ended; the errno values reported.
std::vector<int> OpenAndWait(const QString& path, bool* started = nullptr) {
  std::vector<int> reported;
  const bool ok = OpenWithDesktop(path, [&](int err) { reported.push_back(err); });
  if (started) *started = ok;
  EXPECT_TRUE(SpinUntil([] { return DesktopOpenersRunning() == 0; }));
  return reported;
}

}  // namespace

TEST(ShellOpen, TheOpenersAnswerBecomesTheReport) {
  TempDir files("open");
  const std::string file = files.file("izvješće 1.pdf");
  WriteAll(file, "x");
  StandInProgram opener("xdg-open");
  const struct {
    int exitCode;
    int err;  // 0: nothing reported
  } cases[] = {{0, 0}, {1, EINVAL}, {2, ENOENT}, {3, EOPNOTSUPP}, {4, EIO}, {5, EACCES}, {77, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exitCode);
    opener.SetExitCode(c.exitCode);
    opener.Forget();
    bool started = false;
    const std::vector<int> reported = OpenAndWait(QString::fromStdString(file), &started);
    EXPECT_TRUE(started);
    EXPECT_EQ(reported, c.err ? std::vector<int>{c.err} : std::vector<int>{});
    EXPECT_EQ(opener.Arguments(), file + "\n");
  }
}

TEST(ShellOpen, ARelativeNameGoesAsAnAbsolutePath) {
  TempDir files("open");
  WriteAll(files.file("-n"), "x");
  StandInProgram opener("xdg-open");
  const QString old = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(files.path())));
  EXPECT_TRUE(OpenAndWait("-n").empty());
  QDir::setCurrent(old);
  EXPECT_EQ(opener.Arguments(), files.file("-n") + "\n");
}

TEST(ShellOpen, NoOpenerIsRefusedAtOnce) {
  TempDir empty("no-opener");
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  errno = 0;
  int reports = 0;
  EXPECT_FALSE(OpenWithDesktop("/etc/hostname", [&](int) { ++reports; }));
  EXPECT_EQ(errno, ENOENT);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(DesktopOpenersRunning(), 0);
  EXPECT_EQ(reports, 0);
}
