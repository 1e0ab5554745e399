// A failing disk at every step of making a self-extractor: the maker's own file
// (stub, settings record, empty archive) and the add to a new ".EXE" name, whose
// filled program is renamed to its name at the end. At every point the program
// appears whole or not at all, the failure is reported with the system's reason,
// and no hidden file is left beside it. The adding library's own writes are the
// library's (its tests fail them); here the component's steps fail.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <filesystem>
#include <map>
#include <string>

#include "filecore/trash.h"
#include "platform/fake_ui_services.h"
#include "platform/temp_beside.h"
#include "support/disk_faults.h"
#include "support/temp_dir.h"
#include "zip/zip_archiver.h"
#include "zip/zip_sfx.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QByteArray Stub() {
  QFile f(QStringLiteral(TARVI_BIN_DIR "/ZASFXUS.BIN"));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(SfxDiskFaults, EveryStepOfMakingASelfExtractorFailsCleanly) {
  FakeUiServices ui;
  TempDir sources("zipsfxsrc");
  TempDir out("zipsfxfault");
  WriteAll(sources.file("a.txt"), std::string(3000, 'a'));
  const QByteArray stub = Stub();
  ASSERT_FALSE(stub.isEmpty());
  const QString folder = Q(out.path());
  const QString exe = Q(out.file("novi.exe"));

  auto make = [&] {
    TZaSFX m;
    m.TargetFile = exe;
    try {
      m.CreateSfx();
      return WriteOutcome(true, false);
    } catch (const EZaSfxError& e) {
      return WriteOutcome(false, true, e.Message());
    }
  };
  // The maker alone: byte for byte what the faultless run made.
  DiskFaultCase maker(
      "the maker's program", folder, exe, [] {}, make);
  // Every step of the maker is the program's own: written, synced, closed, renamed.
  std::map<DiskStep, int> steps = CheckEveryDiskFault(maker);
  for (DiskStep kind : kDiskSteps) EXPECT_GE(steps[kind], 1) << DiskStepName(kind);
  if (::testing::Test::HasFailure()) return;

  // Over an earlier program: it goes to the trash only once its successor is
  // whole, and comes back when the rename after that fails, so the name is never
  // left empty.
  DiskFaultCase over(
      "the maker's program over an earlier one", folder, exe,
      [&] { WriteAll(out.file("novi.exe"), std::string("an earlier program")); }, make);
  CheckEveryDiskFault(over);
  if (::testing::Test::HasFailure()) return;

  // An add to a new ".EXE" name: the stub, then the file the library added (the
  // time stamps of the entry may differ from the faultless run's).
  DiskFaultCase add(
      "an add to a new self-extractor", folder, exe, [] {},
      [&] {
        TZipArchiver zip;
        zip.SetZipFileName(exe);
        zip.FSpecArgs() = QStringList{Q(sources.file("a.txt"))};
        const int32_t rc = zip.Add();
        return WriteOutcome(rc == 0 && zip.ProcessedCount() == 1, rc != 0, zip.Message());
      },
      [&](const QByteArray& bytes) {
        // One entry, named, and the end record last.
        const qsizetype end = bytes.size() - 22;
        return bytes.startsWith(stub) && bytes.contains("a.txt") && end > stub.size() &&
               bytes.mid(end, 4) == QByteArray("PK\x05\x06", 4) && bytes[end + 10] == 1 && bytes[end + 11] == 0;
      });
  // The maker's rename, then the filled program's to its own name.
  steps = CheckEveryDiskFault(add);
  EXPECT_GE(steps[DiskStep::Rename], 2);
}

// A maker killed at any step of making a program over an earlier one (each
// write, sync, close and rename of the new file and of the trash's record): the
// name holds the earlier program or the new one, never nothing; once replaced,
// the earlier one is in the trash with a record that restores it; no record
// stands without its file, and the next write in the folder leaves nothing hidden.
TEST(SfxDiskFaults, EveryKilledStepKeepsTheNameFull) {
  FakeUiServices ui;
  TempDir out("zipsfxkill");
  const std::string exe = out.file("novi.exe");
  const std::string trash = std::string(getenv("XDG_DATA_HOME")) + "/Trash";
  const std::string earlier = "an earlier program";
  auto make = [&] {
    TZaSFX m;
    m.TargetFile = Q(exe);
    m.CreateSfx();
  };
  int steps = 0;
  std::string made;
  {
    WriteAll(exe, earlier);
    DiskFaultInjector count(DiskStep::Write, 0);
    make();
    for (DiskStep kind : kDiskSteps) steps += count.seen(kind);
    made = ReadText(exe);
  }
  ASSERT_GE(steps, 8);
  bool sawEarlier = false, sawNew = false;
  for (int k = 1; k <= steps + 1; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + " of " + std::to_string(steps));
    std::filesystem::remove_all(trash);
    WriteAll(exe, earlier);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      static int n = 0, at = 0;
      at = k;
      SetDiskFaultHook([](DiskStep) {
        if (++n == at) _exit(77);
        return 0;
      });
      try {
        make();
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), k <= steps ? 77 : 0);
    const std::string now = ReadText(exe);
    ASSERT_TRUE(now == earlier || now == made) << "the name holds " << now.size() << " bytes";
    sawEarlier = sawEarlier || now == earlier;
    sawNew = sawNew || now == made;
    // Every record names a file in the trash, and holds the path it came from.
    int records = 0;
    if (std::filesystem::exists(trash + "/info"))
      for (const auto& e : std::filesystem::directory_iterator(trash + "/info")) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".tarvi-", 0) == 0) continue;
        ++records;
        const std::string stem = name.substr(0, name.size() - std::string(".trashinfo").size());
        EXPECT_EQ(ReadText(trash + "/files/" + stem), earlier) << name;
        EXPECT_NE(ReadText(e.path().string()).find("\nPath=" + exe + "\n"), std::string::npos) << name;
      }
    if (now == made) {
      // Replaced: the earlier program comes back from the trash.
      ASSERT_EQ(records, 1);
      ASSERT_TRUE(filecore::RestoreFromTrash(trash + "/files/novi.exe", out.file("vraćen.exe")));
      EXPECT_EQ(ReadText(out.file("vraćen.exe")), earlier);
      std::filesystem::remove(out.file("vraćen.exe"));
    }
    RemoveStaleTempFiles(Q(out.path()));
    for (const auto& e : std::filesystem::directory_iterator(out.path()))
      EXPECT_EQ(e.path().filename().string(), "novi.exe");
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(sawEarlier && sawNew);
}

}  // namespace
