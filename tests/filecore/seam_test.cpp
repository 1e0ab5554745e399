// The one fault seam of the file core: the program's hook (platform's
// SetDiskFaultHook) fails the program's writer and the core's own writer alike;
// the variable TARVI_DISK_FAULT fails a loaded library's copy of the core.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QString>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "filecore/safe_file.h"
#include "platform/atomic_file.h"
#include "platform/disk_steps.h"
#include "platform/fake_ui_services.h"
#include "platform/replacement_file.h"
#include "support/temp_dir.h"
#include "zip/zip_archiver.h"

namespace fs = std::filesystem;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

bool NothingHidden(const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".tarvi-", 0) == 0) return false;
  return true;
}

struct Variable {
  explicit Variable(const std::string& v) { setenv("TARVI_DISK_FAULT", v.c_str(), 1); }
  ~Variable() { unsetenv("TARVI_DISK_FAULT"); }
};

struct StepCase {
  DiskStep step;
  filecore::DiskStep core;
  const char* variable;
  WriteStep failed;
};

const StepCase kSteps[] = {
    {DiskStep::Write, filecore::DiskStep::kWrite, "write:1:28", WriteStep::Write},
    {DiskStep::Sync, filecore::DiskStep::kSync, "sync:1:5", WriteStep::Sync},
    {DiskStep::Close, filecore::DiskStep::kClose, "close:1:5", WriteStep::Close},
    {DiskStep::Rename, filecore::DiskStep::kRename, "rename:1:30", WriteStep::Rename},
};

// Each step failed by the program's hook: the program's writer reports that step
// and errno, the core's writer fails too, the earlier file stays and no hidden
// file is left.
TEST(Seam, TheProgramsHookFailsEachStepOfBothWriters) {
  TempDir dir("seamhook");
  const std::string target = dir.file("file.txt");
  for (const StepCase& c : kSteps) {
    SCOPED_TRACE(static_cast<int>(c.step));
    WriteAll(target, "earlier");
    std::vector<DiskStep> seen;
    const DiskFaultHook previous = SetDiskFaultHook([&](DiskStep s) {
      seen.push_back(s);
      return s == c.step ? EDQUOT : 0;
    });
    {
      TReplacementFile out;
      ASSERT_TRUE(out.Create(Q(target)));
      EXPECT_FALSE(out.Write("new", 3) && out.Commit(true));
      EXPECT_EQ(out.FailedStep(), c.failed);
      EXPECT_EQ(out.SystemError(), EDQUOT);
    }
    {
      filecore::SafeFile core;
      ASSERT_TRUE(core.Create(target));
      errno = 0;
      EXPECT_FALSE(core.Write("new", 3) && core.Commit(true));
      EXPECT_EQ(errno, EDQUOT);
      EXPECT_EQ(core.SystemError(), EDQUOT);
    }
    EXPECT_FALSE(SetDiskFaultHook(previous) == nullptr);
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.step);
    EXPECT_EQ(ReadText(target), "earlier");
    EXPECT_TRUE(NothingHidden(dir.path()));
  }
}

// The variable fails a step of the library the program loads, with its errno
// carried to the program, while the program's own writer, in the same process,
// writes on: a test reaches the library's step without failing the program's
// steps on the way there.
TEST(Seam, TheVariableFailsTheLoadedLibraryNotTheProgramsWriter) {
  FakeUiServices ui;
  TempDir dir("seamvar");
  const std::string target = dir.file("file.txt");
  WriteAll(dir.file("a.txt"), std::string(4000, 'a'));
  for (const StepCase& c : kSteps) {
    SCOPED_TRACE(c.variable);
    const std::string spec = c.variable;
    const int err = std::stoi(spec.substr(spec.rfind(':') + 1));
    fs::remove(dir.file("a.zip"));
    Variable v(spec);
    EXPECT_TRUE(WriteFileAtomically(Q(target), QByteArray::fromStdString(spec)));
    EXPECT_EQ(ReadText(target), spec);
    TZipArchiver zip;
    zip.SetUnattended(true);
    zip.SetZipFileName(Q(dir.file("a.zip")));
    zip.FSpecArgs() = QStringList{Q(dir.file("a.txt"))};
    zip.Add();
    EXPECT_EQ(zip.ProcessedCount(), 0);
    EXPECT_EQ(zip.SystemError(), err) << zip.Message().toStdString();
    EXPECT_FALSE(fs::exists(dir.file("a.zip")));
    EXPECT_TRUE(NothingHidden(dir.path()));
  }
}

// The core's hook is the platform's, seen in the core's names of the steps: one
// seam, whichever side sets it.
TEST(Seam, TheCoresHookSeesTheProgramsWriterStepByStep) {
  TempDir dir("seamcore");
  const std::string target = dir.file("file.txt");
  std::vector<filecore::DiskStep> coreSeen;
  const filecore::DiskFaultHook previous = filecore::SetDiskFaultHook([&](filecore::DiskStep s) {
    coreSeen.push_back(s);
    return 0;
  });
  EXPECT_TRUE(WriteFileAtomically(Q(target), "through"));
  filecore::SetDiskFaultHook(previous);
  EXPECT_EQ(coreSeen, (std::vector<filecore::DiskStep>{filecore::DiskStep::kWrite, filecore::DiskStep::kSync,
                                                       filecore::DiskStep::kClose, filecore::DiskStep::kRename}));
  EXPECT_EQ(ReadText(target), "through");
}

}  // namespace
