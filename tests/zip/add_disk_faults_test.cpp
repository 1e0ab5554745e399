// The component's Add and Extract on a failing disk, as the signing engine uses
// them: the libraries write the archive and the extracted file through the writer
// of outside/, whose seam fails each sampled step (its first call and a later
// one of write, close, sync and rename). Seen through the component, a failure is
// never a success: the earlier archive or file stays byte for byte, the caller
// is told, and no hidden file is left; past the last step the result is whole.
#include <gtest/gtest.h>

#include <QFile>
#include <cstring>
#include <filesystem>
#include <string>

#include "interfaces/ziplib_errors.h"
#include "outside/disk_fault_seam.h"
#include "outside/outside_test_support.h"
#include "platform/fake_ui_services.h"
#include "support/temp_dir.h"
#include "zip/zip_archiver.h"

using namespace ziptest;

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QByteArray Bytes(const std::string& path) {
  QFile f(Q(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Large enough for many writes of each writer's buffers; not compressible.
const std::string kNewData = outsidetest::Random(size_t(1) << 20, 29);

class ComponentDiskFault : public ::testing::TestWithParam<DiskFault> {
 protected:
  FakeUiServices ui_;
  TempDir dir_{"zipaddfault"};
};

TEST_P(ComponentDiskFault, AddKeepsTheEarlierArchiveOrMakesTheNewOne) {
  const DiskFault f = GetParam();
  const std::string folder = dir_.file("arhiva");
  std::filesystem::create_directories(folder);
  const std::string archive = folder + "/arhiva.zip";
  WriteAll(dir_.file("a.txt"), std::string(3000, 'a'));
  WriteAll(dir_.file("b.bin"), kNewData);
  {
    TZipArchiver first;
    first.SetZipFileName(Q(archive));
    first.FSpecArgs() = QStringList{Q(dir_.file("a.txt"))};
    ASSERT_EQ(first.Add(), 0) << first.Message().toStdString();
  }
  const QByteArray earlier = Bytes(archive);

  TZipArchiver zip;
  zip.SetZipFileName(Q(archive));
  zip.FSpecArgs() = QStringList{Q(dir_.file("b.bin"))};
  int32_t rc;
  {
    ScopedDiskFault fault(f);
    rc = zip.Add();
  }
  TZipArchiver reader;
  reader.SetZipFileName(Q(archive));
  if (f.Reached()) {
    EXPECT_FALSE(rc == 0 && zip.ProcessedCount() == 1) << "a failed add reported as done";
    EXPECT_FALSE(zip.Message().isEmpty());
    EXPECT_EQ(Bytes(archive), earlier) << "the earlier archive changed";
  } else {
    EXPECT_EQ(rc, 0) << zip.Message().toStdString();
    EXPECT_EQ(zip.ProcessedCount(), 1);
    EXPECT_EQ(reader.Count(), 2);
  }
  EXPECT_TRUE(HiddenLeft(folder).empty());
}

TEST_P(ComponentDiskFault, ExtractKeepsTheEarlierFileOrWritesTheNewOne) {
  const DiskFault f = GetParam();
  const std::string& data = kNewData;
  WriteAll(dir_.file("dokument.bin"), data);
  const std::string archive = dir_.file("ZipSgnDat.tmp");
  {
    TZipArchiver packer;
    packer.SetZipFileName(Q(archive));
    packer.FSpecArgs() = QStringList{Q(dir_.file("dokument.bin"))};
    ASSERT_EQ(packer.Add(), 0) << packer.Message().toStdString();
  }
  const std::string out = dir_.file("izlaz");
  std::filesystem::create_directories(out);
  WriteAll(out + "/dokument.bin", "an earlier file");

  TZipArchiver zip;
  zip.SetZipFileName(Q(archive));
  ASSERT_EQ(zip.Count(), 1);
  zip.SetExtrBaseDir(Q(out + "/"));
  zip.SetExtrOptions({ExtrDirNames, ExtrOverWrite});
  int32_t rc;
  {
    ScopedDiskFault fault(f);
    rc = zip.Extract();
  }
  if (f.Reached()) {
    EXPECT_FALSE(rc == 0 && zip.ProcessedCount() == 1) << "a failed extract reported as done";
    EXPECT_EQ(Bytes(out + "/dokument.bin"), QByteArray("an earlier file"));
  } else {
    EXPECT_EQ(rc, 0) << zip.Message().toStdString();
    EXPECT_EQ(zip.ProcessedCount(), 1);
    EXPECT_EQ(Bytes(out + "/dokument.bin"), QByteArray::fromStdString(data));
  }
  EXPECT_TRUE(HiddenLeft(out).empty());
}

// The cause of a failed disk step crosses from the libraries to the component
// as a number, beside the code and the library's own message, which stay as
// they were: each errno of the table, at each step of the writer, is the
// component's SystemError after Add and after Extract. A damaged archive fails
// without one, and a later failure without a cause clears an earlier one.
class ComponentDiskCause : public ::testing::Test {
 protected:
  // A packed archive of one file of 1 MiB, for the extracts.
  std::string Packed() {
    WriteAll(dir_.file("dokument.bin"), kNewData);
    const std::string archive = dir_.file("paket.zip");
    TZipArchiver packer;
    packer.SetZipFileName(Q(archive));
    packer.FSpecArgs() = QStringList{Q(dir_.file("dokument.bin"))};
    EXPECT_EQ(packer.Add(), 0) << packer.Message().toStdString();
    return archive;
  }
  int32_t ExtractInto(TZipArchiver& zip, const std::string& archive, const std::string& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    zip.SetZipFileName(Q(archive));
    zip.SetExtrBaseDir(Q(folder + "/"));
    zip.SetExtrOptions({ExtrDirNames, ExtrOverWrite});
    return zip.Extract();
  }

  FakeUiServices ui_;
  TempDir dir_{"zipcause"};
};

TEST_F(ComponentDiskCause, EachCauseOfEachStepReachesTheComponentAsItsErrno) {
  const std::string archive = Packed();
  for (const char* step : {"write", "close", "sync", "rename"}) {
    for (int err : kDiskCauses) {
      const DiskFault f{step, 1, err};
      SCOPED_TRACE(f.Name());
      // Adding: the new archive.
      TZipArchiver adder;
      adder.SetZipFileName(Q(dir_.file("novi.zip")));
      adder.FSpecArgs() = QStringList{Q(dir_.file("dokument.bin"))};
      int32_t rc;
      {
        ScopedDiskFault fault(f);
        rc = adder.Add();
      }
      EXPECT_EQ(rc, ZIPERR_WRITE);
      EXPECT_EQ(adder.ErrCode(), ZIPERR_WRITE);
      EXPECT_EQ(adder.SystemError(), err);
      // The library's message is the one it always gave.
      EXPECT_TRUE(adder.Message().contains(QString::fromUtf8(strerrordesc_np(err)))) << adder.Message().toStdString();
      EXPECT_FALSE(std::filesystem::exists(dir_.file("novi.zip")));

      // Extracting: the file.
      TZipArchiver zip;
      {
        ScopedDiskFault fault(f);
        rc = ExtractInto(zip, archive, dir_.file("izlaz"));
      }
      EXPECT_EQ(rc, ZIPERR_WRITE);
      EXPECT_EQ(zip.SystemError(), err);
      EXPECT_TRUE(zip.Message().contains(QString::fromUtf8(strerrordesc_np(err)))) << zip.Message().toStdString();
      EXPECT_FALSE(std::filesystem::exists(dir_.file("izlaz/dokument.bin")));
    }
  }
}

TEST_F(ComponentDiskCause, ADamagedArchiveFailsWithoutASystemCause) {
  const std::string archive = Packed();
  // The same archive with a byte of its compressed data changed.
  std::string bytes = ReadText(archive);
  ASSERT_GT(bytes.size(), 100u);
  const size_t nameLength = uint8_t(bytes[26]) | uint8_t(bytes[27]) << 8;
  const size_t extraLength = uint8_t(bytes[28]) | uint8_t(bytes[29]) << 8;
  bytes[30 + nameLength + extraLength + 1000] ^= 0x55;
  const std::string damaged = dir_.file("ostecen.zip");
  WriteAll(damaged, bytes);

  TZipArchiver zip;
  // A failure with a cause first: the damaged archive's failure must not keep it.
  {
    ScopedDiskFault fault({"write", 1, EIO});
    EXPECT_NE(ExtractInto(zip, archive, dir_.file("izlaz")), 0);
  }
  EXPECT_EQ(zip.SystemError(), EIO);
  EXPECT_NE(ExtractInto(zip, damaged, dir_.file("izlaz")), 0);
  EXPECT_EQ(zip.ErrCode(), ZIPERR_BAD_DATA);
  EXPECT_EQ(zip.SystemError(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("izlaz/dokument.bin")));
  // And a sound extract leaves none either.
  EXPECT_EQ(ExtractInto(zip, archive, dir_.file("izlaz")), 0) << zip.Message().toStdString();
  EXPECT_EQ(zip.SystemError(), 0);
}

INSTANTIATE_TEST_SUITE_P(SampledSteps, ComponentDiskFault, ::testing::ValuesIn(kSampledFaults),
                         [](const ::testing::TestParamInfo<DiskFault>& i) {
                           return std::string(i.param.step) + "_" + std::to_string(i.param.nth);
                         });

}  // namespace
