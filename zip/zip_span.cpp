// Archives spread over several disks or part files: the component's side.
//
// Here a "disk" is the folder of the archive. Every Linux path counts as a fixed
// drive, so a set is a row of part files in that folder (backup001.zip, ... or
// backup.z01, ..., backup.zip). A subclass may call a folder removable: the user
// is then asked through the UI services to put the next medium in before each
// part, and the parts keep their numbered names with spNoVolumeName (a folder has
// no volume label of its own).
//
// The spread itself is the span writer's (zip/span_writer.h), the join the span
// joiner's (zip/span_joiner.h); here are the part names, the disks, the copy
// utilities and what the component offers the two as their host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <vector>

#include "filecore/folder_walk.h"
#include "filecore/set_commit.h"
#include "platform/scope_exit.h"
#include "platform/ui_services.h"
#include "zip/span_copy.h"
#include "zip/span_joiner.h"
#include "zip/span_writer.h"
#include "zip/zip_archiver.h"
#include "zip/zip_message_ids.h"
#include "zip/zip_messages.h"

using zipspan::Digits;
using zipspan::Exists;

namespace {

// Where the extension of a path begins (its end when it has none).
qsizetype ExtensionAt(const QString& path) {
  const qsizetype slash = path.lastIndexOf(u'/');
  const qsizetype dot = path.lastIndexOf(u'.');
  return dot <= slash ? path.size() : dot;
}

}  // namespace

// ---- Part names --------------------------------------------------------------------------

QString TZipArchiver::SpanPartName(const QString& setName, int32_t part, bool last, bool compat) {
  const qsizetype dot = ExtensionAt(setName);
  if (compat) return setName.left(dot) + (last ? QStringLiteral(".zip") : QStringLiteral(".z") + Digits(part + 1, 2));
  return setName.left(dot) + Digits(part + 1, 3) + setName.mid(dot);
}

QString TZipArchiver::SpanSetName(const QString& partName, int32_t part, bool compat) {
  // A ".zNN" name carries its number in the extension, which a part name replaces.
  if (compat) return partName;
  const qsizetype dot = ExtensionAt(partName);
  const qsizetype nameStart = partName.lastIndexOf(u'/') + 1;
  const QString number = part >= 0 ? Digits(part + 1, 3) : QString();
  qsizetype cut = !number.isEmpty() && partName.left(dot).endsWith(number) ? number.size() : 3;
  cut = std::min<qsizetype>(cut, dot - nameStart);
  return partName.left(dot - cut) + partName.mid(dot);
}

int32_t TZipArchiver::MaxSpanParts() const {
  if (!disk_.driveFixed && !spanOptions_.Contains(spNoVolumeName)) return 999;
  return 0xFFFF;
}

// ---- Disks -----------------------------------------------------------------------------

QString TZipArchiver::ReadVolumeLabel(const QString&) { return QString(); }

bool TZipArchiver::WriteVolumeLabel(const QString&, const QString&) { return false; }

int32_t TZipArchiver::FormatDisk(uintptr_t, const QString& drive) {
  // Only a drive letter of a removable drive could be formatted, and there are
  // none: the caller erases instead.
  (void)drive;
  return -3;
}

void TZipArchiver::EraseFloppy(const QString& folder) {
  const QString base = AppendSlash(folder);
  std::vector<QString> names;
  if (!filecore::ForEachEntry(QFile::encodeName(base).toStdString(), [&](const char* name, unsigned char) {
        names.push_back(QFile::decodeName(name));
        return true;
      }))
    return;
  for (const QString& name : names) {
    const QString path = base + name;
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A link is removed as a file: nothing outside the disk is touched.
      EraseFloppy(path + u'/');
      rmdir(QFile::encodeName(path).constData());
      if (trace_)
        DispatchEvent(ZIPCB_MESSAGE, 0, 0, QStringLiteral("EraseFloppy - Removing ") + path);
      else
        DispatchEvent(ZIPCB_TICK, 0, 0, QString());
    } else {
      unlink(QFile::encodeName(path).constData());
      if (trace_) DispatchEvent(ZIPCB_MESSAGE, 0, 0, QStringLiteral("EraseFloppy - Deleting ") + path);
    }
  }
}

int32_t TZipArchiver::ClearDisk() {
  int32_t result = -3;
  if (spanOptions_.Contains(spTryFormat) && !disk_.driveFixed) result = FormatDisk(windowHandle_, disk_.drive);
  if (result == -3) {
    const int answer = Ui().questionBox(LoadZipString(kZipErase) + disk_.drive, LoadZipString(kZipConfirm),
                                        MsgButtons::YesNo, MsgIcon::Warning, mrNo);
    if (answer != mrYes) return -3;
    EraseFloppy(disk_.drive);
    result = 0;
  }
  if (result == 0 && !spanOptions_.Contains(spNoVolumeName)) WriteVolumeLabel(disk_.drive, disk_.volumeLabel.left(11));
  return result;
}

bool TZipArchiver::CheckVolumeLabel() {
  if (!disk_.driveFixed && !spanOptions_.Contains(spNoVolumeName)) {
    return ReadVolumeLabel(disk_.drive) == QStringLiteral("PKBACK# ") + Digits(disk_.diskNr + 1, 3) &&
           Exists(workFileName_);
  }
  const bool compat = spanOptions_.Contains(spCompatName);
  const QString set = disk_.setName.isEmpty() ? SpanSetName(workFileName_, -1, compat) : disk_.setName;
  workFileName_ = SpanPartName(set, disk_.diskNr, disk_.diskNr == disk_.totalDisks, compat);
  return disk_.driveFixed || Exists(workFileName_);
}

void TZipArchiver::GetNewDisk(int32_t diskNr) {
  disk_.CloseInput();
  // The open file is the part of the current number: its name without that
  // number names the set, whatever count of digits the number has.
  disk_.setName = SpanSetName(workFileName_, disk_.diskNr, spanOptions_.Contains(spCompatName));
  disk_.diskNr = diskNr;
  bool failed = false;
  for (;;) {
    if (failed) {
      if (disk_.driveFixed) throw EZipArchiver::CreateFromId(kZipInputMissing, true);
      ShowZipMessage(kZipInputMissing);
    }
    do {
      disk_.newDisk = true;
      PromptForDisk(false);
    } while (!CheckVolumeLabel());
    if (trace_) DispatchEvent(ZIPCB_MESSAGE, 0, 0, QStringLiteral("Trace : GetNewDisk Opening ") + workFileName_);
    disk_.inFile = open(QFile::encodeName(workFileName_).constData(), O_RDONLY | O_CLOEXEC);
    if (disk_.inFile >= 0) return;
    failed = true;
  }
}

// ---- The host of the span writer and joiner ----------------------------------------------------

// The component as the span classes see it: its disk state, its spanning
// properties, its disk services (through the virtuals a subclass may change),
// and its messages, events and questions.
class ZipSpanHost final : public ISpanHost {
 public:
  explicit ZipSpanHost(TZipArchiver& z) : z_(z) {}

  ZipDiskState& SpanDisk() override { return z_.disk_; }
  SpanSettings SpanSettingsNow() const override {
    return {z_.spanOptions_,        z_.unattended_,    z_.keepFreeOnDisk1_,
            z_.keepFreeOnAllDisks_, z_.maxVolumeSize_, z_.minFreeVolumeSize_};
  }
  bool SpanCancelled() const override { return z_.cancel_; }
  void SpanStart(bool writing) override {
    z_.errCode_ = 0;
    z_.systemError_ = 0;
    z_.message_.clear();
    if (writing) z_.zipBusy_ = true;
  }
  void SpanEnd() override { z_.zipBusy_ = false; }

  bool SpanDriveFixed(const QString& drive) override { return z_.IsFixedDrive(drive); }
  void SpanDiskFigures(int which) override { z_.DiskFreeAndSize(which); }
  bool SpanDiskReady() override { return z_.DiskIsReady(); }
  QString SpanReadLabel(const QString& drive) override { return z_.ReadVolumeLabel(drive); }
  bool SpanWriteLabel(const QString& drive, const QString& label) override { return z_.WriteVolumeLabel(drive, label); }
  void SpanPromptForDisk(bool writing) override { z_.PromptForDisk(writing); }
  int32_t SpanClearDisk() override { return z_.ClearDisk(); }
  int32_t SpanMaxParts() const override { return z_.MaxSpanParts(); }
  void SpanOpenPart(int32_t nr) override { z_.GetNewDisk(nr); }

  QString& SpanWorkFile() override { return z_.workFileName_; }
  bool SpanFindEnd(zipfmt::EndRecord& rec) override { return z_.FindEndOfCentral(rec, false); }
  SpanEndPlace SpanEndPlaceNow() const override { return {z_.recordPos_, z_.zip64Tail_}; }

  QString SpanText(int id) override { return z_.LoadZipString(id); }
  void SpanShowMessage(int id, const QString& extra) override { z_.ShowZipMessage(id, extra); }
  void SpanShowError(const EZipArchiver& e, const QString& extra, int sysError) override {
    z_.ShowExceptionError(e, extra, sysError);
  }
  void SpanEvent(uint8_t code, int32_t error, uint32_t size, const QString& text) override {
    z_.DispatchEvent(code, error, size, text);
  }
  bool SpanStatusDisk(int32_t shown, const QString& name, TZipDiskStatus status, TZipDiskAction& action) override {
    if (!z_.OnStatusDisk) return false;
    z_.OnStatusDisk(z_, shown, name, status, action);
    return true;
  }
  bool SpanHasStatusDisk() const override { return static_cast<bool>(z_.OnStatusDisk); }
  bool SpanAskLastDisk(bool& abort) override {
    if (!z_.OnGetNextDisk) return false;
    z_.OnGetNextDisk(z_, 0, 0, z_.disk_.drive.left(1), abort);
    return true;
  }
  bool SpanHasGetNextDisk() const override { return static_cast<bool>(z_.OnGetNextDisk); }
  void SpanWaitCursor(bool on) override {
    if (on)
      z_.StartWaitCursor();
    else
      z_.StopWaitCursor();
  }

  QString SpanTempName(const QString& folder) override {
    const QString saved = z_.tempDir_;
    if (!folder.isEmpty()) z_.tempDir_ = folder;
    const QString name = z_.MakeTempFileName();
    z_.tempDir_ = saved;
    return name;
  }
  void SpanErase(const QString& name) override { TZipArchiver::EraseFile(name, z_.howToDelete_); }

 private:
  TZipArchiver& z_;
};

// ---- Span copies ------------------------------------------------------------------------------

void TZipArchiver::CheckForDisk(const uint8_t* data, uint32_t length, uint32_t minRoom) {
  if (!spanWriter_) throw EZipArchiver::CreateFromId(kZipOutputWriteError, true);
  spanWriter_->Write(data, length, minRoom);
}

void TZipArchiver::CopyToSpan(uint8_t* buffer, uint32_t length, int messageId) {
  if (!spanWriter_) throw EZipArchiver::CreateFromId(kZipOutputWriteError, true);
  spanWriter_->CopyFromSource(buffer, length, messageId);
}

void TZipArchiver::WriteChecked(const uint8_t* buffer, uint32_t length, int messageId) {
  ZipSpanHost host(*this);
  TSpanJoiner::WriteChecked(host, disk_.joined.get(), disk_.showProgress, buffer, length, messageId);
}

void TZipArchiver::CopyFromSpan(uint8_t* buffer, uint32_t length, int messageId) {
  ZipSpanHost host(*this);
  TSpanJoiner::CopyAcross(host, disk_.joined.get(), disk_.showProgress, buffer, length, messageId);
}

// ---- Spreading and joining ----------------------------------------------------------------------

int32_t TZipArchiver::WriteSpan(const QString& inFile, const QString& outFile) {
  ZipSpanHost host(*this);
  TSpanWriter writer(host, outFile);
  spanWriter_ = &writer;
  ScopeExit done([this] { spanWriter_ = nullptr; });
  return writer.Run(inFile);
}

int32_t TZipArchiver::ReadSpan(const QString& inFile, QString& outFile) {
  // A set whose commit was cut short is made whole before it is read.
  filecore::RecoverSetsIn(QFile::encodeName(QFileInfo(inFile).absolutePath()).toStdString());
  ZipSpanHost host(*this);
  TSpanJoiner joiner(host);
  return joiner.Run(inFile, outFile);
}
