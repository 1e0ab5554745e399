#include "zip/span_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "filecore/fd.h"
#include "filecore/folder_walk.h"
#include "filecore/move_into_place.h"
#include "filecore/set_commit.h"
#include "platform/disk_steps.h"
#include "platform/scope_exit.h"
#include "platform/temp_beside.h"
#include "platform/ui_services.h"
#include "zip/zip_archiver.h"
#include "zip/zip_disk_state.h"
#include "zip/zip_message_ids.h"
#include "zip/zip_messages.h"

using namespace zipspan;

namespace {

constexpr HeaderMessages kSpreadLocal{kZipLocalHeaderReadError, kZipLocalSignatureWrong, kZipLocalHeaderReadError,
                                      kZipLocalHeaderReadError};
constexpr HeaderMessages kSpreadCentral{kZipCentralHeaderReadError, kZipCentralSignatureWrong,
                                        kZipCentralHeaderReadError, kZipCentralHeaderReadError};

bool FolderIsEmpty(const QString& folder) {
  bool empty = true;
  filecore::ForEachEntry(QFile::encodeName(folder).toStdString(), [&](const char*, unsigned char) {
    empty = false;
    return false;
  });
  return empty;
}

// Reads from the archive being spread, where a short read is the message given.
ReadExactly ReadWhole(int fd) {
  return [fd](void* out, uint32_t n, int messageId) {
    if (ReadUpTo(fd, out, n) < n) throw EZipArchiver::CreateFromIdErrno(messageId, errno);
  };
}

}  // namespace

TSpanWriter::TSpanWriter(ISpanHost& host, const QString& target) : host_(host), target_(target) {}

int TSpanWriter::Input() const { return host_.SpanDisk().inFile; }

// ---- Writing into parts ---------------------------------------------------------------------

void TSpanWriter::Write(const uint8_t* data, uint32_t length, uint32_t minRoom) {
  Ui().processPendingMessages();
  if (host_.SpanCancelled()) throw EZipArchiver::CreateFromId(kZipUserCancelled, false);
  uint32_t done = 0;
  while (done < length) {
    if (!part_ && !BeginPart()) continue;
    // A structure that must stay whole goes to the next part, unless this part
    // is still empty: then no part could take it whole.
    if (minRoom > 0 && minRoom > roomLeft_ && partBytes_ > 0) {
      NextPart();
      continue;
    }
    done += WriteToPart(data + done, length - done);
    if (done < length) NextPart();
  }
}

void TSpanWriter::CopyFromSource(uint8_t* buffer, uint32_t length, int messageId) {
  while (length > 0) {
    uint32_t n = std::min(length, kChunk);
    if (ReadUpTo(Input(), buffer, n) < n) throw EZipArchiver::CreateFromIdErrno(messageId, errno);
    Write(buffer, n, 0);
    length -= n;
  }
}

bool TSpanWriter::BeginPart() {
  const PartPlan plan = PlanPart();
  if (AskAboutPart(plan) == PartDecision::OtherDisk) {
    AskForAnotherDisk();
    return false;
  }
  return OpenPart(plan);
}

TSpanWriter::PartPlan TSpanWriter::PlanPart() {
  ZipDiskState& disk = host_.SpanDisk();
  disk.driveFixed = host_.SpanDriveFixed(disk.drive);
  // Beyond this the end record could not number the part (or a label name it).
  if (disk.diskNr >= host_.SpanMaxParts()) throw EZipArchiver::CreateFromId(kZipSpanningNotSupported, true);
  host_.SpanPromptForDisk(true);
  // Read after the disk question: its handler may change them.
  const SpanOpts options = host_.SpanSettingsNow().options;
  const bool byName = disk.driveFixed || options.Contains(spNoVolumeName);
  PartPlan plan{target_, disk.diskNr + 1};
  if (byName) plan.name = TZipArchiver::SpanPartName(target_, disk.diskNr, false, options.Contains(spCompatName));
  if (!disk.driveFixed && options.Contains(spWipeFiles) && (!host_.SpanHasGetNextDisk() || lastAction_ == zdaErase))
    WipeDisk();
  if (!byName) {
    bool ok = false;
    plan.shown = host_.SpanReadLabel(disk.drive).mid(8, 3).toInt(&ok);
    if (!ok) plan.shown = 1;
  }
  return plan;
}

void TSpanWriter::WipeDisk() {
  ZipDiskState& disk = host_.SpanDisk();
  disk.volumeLabel = host_.SpanSettingsNow().options.Contains(spNoVolumeName)
                         ? QStringLiteral("ZipSet_") + QString::number(disk.diskNr + 1)
                         : QStringLiteral("PKBACK# ") + Digits(disk.diskNr + 1, 3);
  const int32_t r = host_.SpanClearDisk();
  if (r == -2) throw EZipArchiver::CreateFromId(kZipUserCancelled, false);
  if (r == -1) throw EZipArchiver::CreateFromId(kZipUserCancelled, true);
}

TSpanWriter::PartDecision TSpanWriter::AskAboutPart(const PartPlan& plan) {
  const ZipDiskState& disk = host_.SpanDisk();
  TZipDiskStatus status;
  QString question;
  bool ourPart = false;
  if (Exists(plan.name)) {
    if (host_.SpanSettingsNow().unattended) throw EZipArchiver::CreateFromId(kZipUnattendedSpanning, true);
    ourPart = IsPartOfThisSet(plan.name);
    if (FileTime(plan.name) == dateStamp_ && plan.shown - 1 < disk.diskNr) {
      question = FormatZipText(host_.SpanText(kZipPreviousDiskOverwrite), {QString::number(plan.shown)});
      status.Include(zdsPreviousDisk);
    } else {
      question = FormatZipText(host_.SpanText(kZipFileExistsOverwrite), {plan.name});
      status.Include(zdsSameFileName);
    }
  } else if (!disk.driveFixed) {
    status.Include(FolderIsEmpty(disk.drive) ? zdsEmpty : zdsHasFiles);
  }
  lastStatus_ = status;
  const PartDecision decision = Decide(plan, status, question);
  if (decision == PartDecision::Cancel) throw EZipArchiver::CreateFromId(kZipUserCancelled, false);
  // The disk in the drive still holds a part of this very set: going on would
  // write over it, so the next disk is asked for whatever the answer.
  return ourPart ? PartDecision::OtherDisk : decision;
}

TSpanWriter::PartDecision TSpanWriter::Decide(const PartPlan& plan, TZipDiskStatus status, const QString& question) {
  TZipDiskAction action = zdaOk;
  if (host_.SpanStatusDisk(plan.shown, plan.name, status, action)) {
    lastAction_ = action;
    return action == zdaReject   ? PartDecision::OtherDisk
           : action == zdaCancel ? PartDecision::Cancel
                                 : PartDecision::Go;
  }
  if (status.Contains(zdsPreviousDisk) || status.Contains(zdsSameFileName)) {
    const int r =
        Ui().questionBox(question, QStringLiteral("Confirm"), MsgButtons::YesNoCancel, MsgIcon::Warning, mrNo);
    return r == mrYes ? PartDecision::Go : r == mrNo ? PartDecision::OtherDisk : PartDecision::Cancel;
  }
  return PartDecision::Go;
}

void TSpanWriter::AskForAnotherDisk() {
  ZipDiskState& disk = host_.SpanDisk();
  disk.newDisk = true;
  // A folder of a fixed drive asks for nothing before a part, so another disk is
  // asked for here: the user can make room for the part (or give up) before the
  // same name is looked at again.
  if (!disk.driveFixed || host_.SpanHasStatusDisk()) return;
  const QString text = FormatZipText(host_.SpanText(kZipInsertDisk), {QString::number(disk.diskNr + 1)}) +
                       FormatZipText(host_.SpanText(kZipInDrive), {disk.drive});
  const int r = Ui().questionBox(text, QString(), MsgButtons::OkCancel, MsgIcon::None, mrOk);
  if (r == mrNone) throw EZipArchiver::CreateFromId(kZipMsgBoxNoMemory, true);
  if (r != mrOk) throw EZipArchiver::CreateFromId(kZipUserCancelled, false);
}

bool TSpanWriter::OpenPart(const PartPlan& plan) {
  ZipDiskState& disk = host_.SpanDisk();
  part_ = std::make_unique<TReplacementFile>();
  if (!part_->Create(plan.name)) {
    failedErrno_ = part_->SystemError();
    part_.reset();
    throw EZipArchiver::CreateFromId(kZipOutputCreateFailed, true);
  }
  host_.SpanDiskFigures(1);
  const SpanSettings settings = host_.SpanSettingsNow();
  int64_t room = disk.freeOnDisk - static_cast<int64_t>(settings.keepFreeOnAllDisks);
  if (disk.diskNr == 0) room -= settings.keepFreeOnDisk1;
  if (settings.maxVolumeSize > 0 && settings.maxVolumeSize < room) room = settings.maxVolumeSize;
  // A part with no room at all could never take a byte.
  if (room < settings.minFreeVolumeSize || room <= 0) {
    part_.reset();
    AskAfterNoRoom(plan);
    disk.newDisk = true;
    return false;
  }
  if (!disk.driveFixed && !settings.options.Contains(spNoVolumeName) &&
      !host_.SpanWriteLabel(disk.drive, QStringLiteral("PKBACK# ") + Digits(disk.diskNr + 1, 3))) {
    part_.reset();
    throw EZipArchiver::CreateFromId(kZipVolumeLabelNotSet, true);
  }
  partName_ = plan.name;
  partBytes_ = 0;
  roomLeft_ = room;
  return true;
}

void TSpanWriter::AskAfterNoRoom(const PartPlan& plan) {
  if (host_.SpanSettingsNow().unattended) throw EZipArchiver::CreateFromId(kZipUnattendedSpanning, true);
  TZipDiskAction action = zdaOk;
  if (host_.SpanStatusDisk(plan.shown, plan.name, TZipDiskStatus{zdsNotEnoughSpace}, action)) {
    lastAction_ = action;
    if (action == zdaCancel) throw EZipArchiver::CreateFromId(kZipUserCancelled, false);
    return;
  }
  const int r = Ui().questionBox(host_.SpanText(kZipDiskFull), QCoreApplication::applicationName(),
                                 MsgButtons::RetryCancel, MsgIcon::Stop, mrRetry);
  if (r == mrNone) throw EZipArchiver::CreateFromId(kZipMsgBoxNoMemory, true);
  if (r != mrRetry) throw EZipArchiver::CreateFromId(kZipUserCancelled, false);
}

uint32_t TSpanWriter::WriteToPart(const uint8_t* data, uint32_t length) {
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(length, std::max<int64_t>(roomLeft_, 0)));
  if (n == 0) return 0;
  if (!part_->Write(data, n)) {
    failedErrno_ = part_->SystemError();
    throw EZipArchiver::CreateFromId(kZipOutputWriteError, true);
  }
  if (showProgress_) host_.SpanEvent(ZIPCB_PROGRESS, 0, n, QString());
  partBytes_ += n;
  roomLeft_ -= n;
  return n;
}

bool TSpanWriter::FinishPart() {
  if (!part_) return true;
  std::unique_ptr<TReplacementFile> part = std::move(part_);
  if (dateStamp_ > 0) (void)part->SetModificationTime({static_cast<time_t>(dateStamp_), 0});
  struct stat st {};
  stat(QFile::encodeName(part->TempPath()).constData(), &st);
  // A part is a new file: it gets the bits of one, whatever it replaces.
  if (!part->Finish(false) || (!holdParts_ && !part->Commit(true))) {
    failedErrno_ = part->SystemError();
    return false;
  }
  written_.push_back({holdParts_ ? std::move(part) : nullptr, partName_, static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino)});
  return true;
}

void TSpanWriter::NextPart() {
  if (!FinishPart()) throw EZipArchiver::CreateFromId(kZipOutputWriteError, true);
  ZipDiskState& disk = host_.SpanDisk();
  roomLeft_ = 0;
  ++disk.diskNr;
  disk.newDisk = true;
}

bool TSpanWriter::IsPartOfThisSet(const QString& name) const {
  struct stat st;
  if (stat(QFile::encodeName(name).constData(), &st) != 0) return false;
  return std::any_of(written_.begin(), written_.end(), [&](const Part& p) {
    return !p.held && p.device == static_cast<uint64_t>(st.st_dev) && p.inode == static_cast<uint64_t>(st.st_ino);
  });
}

// ---- The spread -------------------------------------------------------------------------------

int32_t TSpanWriter::Run(const QString& inFile) {
  ZipDiskState& disk = host_.SpanDisk();
  host_.SpanStart(true);
  disk.diskNr = 0;
  disk.totalDisks = 0;
  disk.newDisk = true;
  disk.drive = TZipArchiver::AppendSlash(QFileInfo(target_).absolutePath());
  disk.driveFixed = host_.SpanDriveFixed(disk.drive);
  holdParts_ = disk.driveFixed;
  // A set given up leaves none of its hidden parts.
  ScopeExit end([this] {
    written_.clear();
    host_.SpanEnd();
  });
  int32_t result = SpreadOverParts(inFile);
  try {
    host_.SpanEvent(ZIPCB_END_BATCH, 0, 0, QString());
  } catch (const EZipArchiver& e) {
    if (result == 0) {
      host_.SpanShowError(e, QString(), 0);
      result = -7;
    }
  }
  // Only a part that was not finished is still open: it is not kept.
  part_.reset();
  disk.CloseInput();
  if (result == 0 && !written_.empty()) result = PlaceSet();
  return result;
}

int32_t TSpanWriter::SpreadOverParts(const QString& inFile) {
  bool cursor = false;
  ScopeExit cursorOff([&] {
    showProgress_ = false;
    if (cursor) host_.SpanWaitCursor(false);
  });
  try {
    if (QFileInfo(target_).fileName().isEmpty()) throw EZipArchiver::CreateFromId(kZipOutputCreateFailed, true);
    if (!Exists(inFile)) throw EZipArchiver::CreateFromId(kZipInputMissing, true);
    host_.SpanWaitCursor(true);
    cursor = true;
    SpanCopy copy;
    OpenSource(inFile, copy);
    uint8_t marker[4];
    zipfmt::Put32(marker, zipfmt::kSigDescriptor);
    Write(marker, 4, 0);
    showProgress_ = true;
    host_.SpanEvent(ZIPCB_FILE_COUNT, 0, copy.end.totalEntries, QString());
    host_.SpanEvent(ZIPCB_TOTAL_SIZE, 0, static_cast<uint32_t>(host_.SpanDisk().fileSize), QString());
    CopyEntries(copy);
    CopyCentral(copy);
    WriteEnd(copy);
    if (!FinishPart()) throw EZipArchiver::CreateFromId(kZipOutputWriteError, true);
    return 0;
  } catch (const EZipArchiver& e) {
    return ReportFailure(e);
  } catch (const std::bad_alloc&) {
    host_.SpanShowMessage(kZipNoMemory, DropUnfinishedPart());
    return -8;
  } catch (const std::exception& e) {
    const QString kept = DropUnfinishedPart();
    host_.SpanShowMessage(kZipSpanUnknownError, QString::fromLocal8Bit(e.what()) + kept);
    return -9;
  }
}

int32_t TSpanWriter::ReportFailure(const EZipArchiver& e) {
  // The system's reason of a failed part step, then, once a part was begun,
  // what the disks now hold.
  const QString kept = DropUnfinishedPart();
  QString extra;
  int cause = 0;
  if (failedErrno_ != 0 && (e.Id() == kZipOutputCreateFailed || e.Id() == kZipOutputWriteError)) {
    cause = failedErrno_;
    extra = u'\n' + DiskErrorText(cause);
  }
  extra += kept;
  // A plain cancel shows no box, unless there is something to tell of what stays.
  host_.SpanShowError(kept.isEmpty() || e.Display() ? e : EZipArchiver::CreateFromId(e.Id(), true), extra, cause);
  return -7;
}

void TSpanWriter::OpenSource(const QString& inFile, SpanCopy& copy) {
  ZipDiskState& disk = host_.SpanDisk();
  host_.SpanWorkFile() = inFile;
  if (!host_.SpanFindEnd(copy.end)) throw EZipArchiver::CreateFromId(kZipFileNotOpened, true);
  dateStamp_ = FileTime(inFile);
  struct stat st;
  disk.fileSize = fstat(Input(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  // A set that would need more parts than can be numbered is refused before a
  // part is written: parts are at most the room a disk now offers.
  host_.SpanDiskFigures(3);
  const SpanSettings settings = host_.SpanSettingsNow();
  int64_t room =
      (disk.driveFixed ? disk.freeOnDisk : disk.sizeOfDisk) - static_cast<int64_t>(settings.keepFreeOnAllDisks);
  if (settings.maxVolumeSize > 0 && (room <= 0 || settings.maxVolumeSize < room)) room = settings.maxVolumeSize;
  if (room > 0 && (disk.fileSize + 4 + room - 1) / room > host_.SpanMaxParts())
    throw EZipArchiver::CreateFromId(kZipSpanningNotSupported, true);
  const SpanEndPlace place = host_.SpanEndPlaceNow();
  copy.centralStart = place.recordPos - static_cast<int64_t>(copy.end.centralSize) - place.zip64Tail;
  if (lseek(Input(), 0, SEEK_SET) != 0) throw EZipArchiver::CreateFromId(kZipInputSeekError, true);
  copy.entries.resize(copy.end.totalEntries);
}

void TSpanWriter::CopyEntries(SpanCopy& copy) {
  const ReadExactly read = ReadWhole(Input());
  for (int i = 0; i < copy.Count(); ++i) {
    zipfmt::LocalHeader h;
    const std::vector<uint8_t> header = ReadLocalHeader(read, kSpreadLocal, h);
    SpanEntry& item = copy.Item(i);
    item.name = StoredName(header, zipfmt::kLocalHeaderSize, h.nameLength);
    const QString shown = ShownName(item.name);
    const bool described = (h.flag & 8) != 0;
    host_.SpanEvent(ZIPCB_MESSAGE, 0, 0, host_.SpanText(kZipCopying) + shown);
    host_.SpanEvent(ZIPCB_NEW_FILE, 0, static_cast<uint32_t>(header.size()) + h.compressedSize + (described ? 16 : 0),
                    shown);
    Write(header.data(), static_cast<uint32_t>(header.size()), static_cast<uint32_t>(header.size()));
    item.disk = host_.SpanDisk().diskNr;
    item.offset = static_cast<uint32_t>(partBytes_ - static_cast<int64_t>(header.size()));
    CopyFromSource(copy.buffer.data(), h.compressedSize, kZipDataReadError);
    if (described) CopyFromSource(copy.buffer.data(), 16, kZipDataReadError);
  }
}

void TSpanWriter::CopyCentral(SpanCopy& copy) {
  const QString central = host_.SpanText(kZipCentralDirectory);
  host_.SpanEvent(ZIPCB_MESSAGE, 0, 0, host_.SpanText(kZipCopying) + central);
  host_.SpanEvent(ZIPCB_NEW_FILE, 0, copy.end.centralSize, central);
  if (lseek(Input(), copy.centralStart, SEEK_SET) != copy.centralStart)
    throw EZipArchiver::CreateFromId(kZipInputSeekError, true);
  const ReadExactly read = ReadWhole(Input());
  const ZipDiskState& disk = host_.SpanDisk();
  copy.centralDisk = disk.diskNr;
  copy.centralOffset = 0;
  for (int i = 0; i < copy.Count(); ++i) {
    zipfmt::CentralHeader h;
    std::vector<uint8_t> header = ReadCentralHeader(read, kSpreadCentral, h);
    const SpanEntry& item = copy.Item(copy.IndexFor(i, StoredName(header, zipfmt::kCentralHeaderSize, h.nameLength)));
    PutCentralPlace(header, item.disk, item.offset);
    Write(header.data(), static_cast<uint32_t>(header.size()), static_cast<uint32_t>(header.size()));
    if (i == 0) {
      copy.centralDisk = disk.diskNr;
      copy.centralOffset = static_cast<uint32_t>(partBytes_ - static_cast<int64_t>(header.size()));
    }
  }
  if (copy.Count() == 0) {
    copy.centralDisk = disk.diskNr;
    copy.centralOffset = static_cast<uint32_t>(partBytes_);
  }
}

void TSpanWriter::WriteEnd(SpanCopy& copy) {
  const uint32_t commentLen = copy.end.commentLength;
  const uint32_t whole = static_cast<uint32_t>(zipfmt::kEndRecordSize) + commentLen;
  const int64_t recordPos = host_.SpanEndPlaceNow().recordPos;
  std::vector<uint8_t> tail(whole);
  zipfmt::EndRecord rec;
  if (lseek(Input(), recordPos, SEEK_SET) != recordPos ||
      ReadUpTo(Input(), tail.data(), zipfmt::kEndRecordSize) < zipfmt::kEndRecordSize ||
      !zipfmt::ParseEndRecord(tail.data(), zipfmt::kEndRecordSize, rec))
    throw EZipArchiver::CreateFromId(kZipInputSeekError, true);
  // The record lands on the part that has room for it with its comment.
  const int32_t diskNr = host_.SpanDisk().diskNr;
  const bool toNext = part_ && partBytes_ > 0 && roomLeft_ < whole;
  rec.thisDisk = static_cast<uint16_t>(toNext ? diskNr + 1 : diskNr);
  rec.centralDisk = static_cast<uint16_t>(copy.centralDisk);
  rec.centralOffset = copy.centralOffset;
  rec.commentLength = static_cast<uint16_t>(commentLen);
  PutEndRecord(tail.data(), rec);
  if (ReadUpTo(Input(), tail.data() + zipfmt::kEndRecordSize, commentLen) < commentLen)
    throw EZipArchiver::CreateFromId(kZipArchiveCommentReadError, true);
  Write(tail.data(), whole, whole);
}

// ---- The end of a write -------------------------------------------------------------------------

QString TSpanWriter::DropUnfinishedPart() {
  const bool begun = part_ || !written_.empty();
  part_.reset();
  return begun ? KeptText() : QString();
}

QString TSpanWriter::KeptText() {
  QString text;
  if (holdParts_) {
    // Nothing of the new set is left: the files of its names are the earlier ones.
    const bool compat = host_.SpanSettingsNow().options.Contains(spCompatName);
    const QString there = host_.SpanText(kZipFileExistsOverwrite).section(u'\n', 0, 0);
    for (int32_t part = 0; part < host_.SpanMaxParts(); ++part) {
      const QString name = TZipArchiver::SpanPartName(target_, part, false, compat);
      if (!Exists(name)) break;
      text += u'\n' + FormatZipText(there, {name});
    }
    if (compat && Exists(target_)) text += u'\n' + FormatZipText(there, {target_});
  } else {
    // Parts written disk by disk stay on their disks: the user is told which.
    for (size_t i = 0; i < written_.size(); ++i)
      text += QStringLiteral("\nDisk volume %1: %2").arg(i + 1).arg(written_[i].name);
  }
  return text;
}

bool TSpanWriter::KeepsTargetOfCompatSet() {
  if (!Exists(target_)) return false;
  TZipDiskAction action = zdaOk;
  if (host_.SpanStatusDisk(host_.SpanDisk().diskNr + 1, target_, TZipDiskStatus{zdsSameFileName}, action))
    return action != zdaOk;
  const QString question = FormatZipText(host_.SpanText(kZipFileExistsOverwrite), {target_});
  const int r = Ui().questionBox(question, host_.SpanText(kZipConfirm), MsgButtons::YesNo, MsgIcon::Warning, mrNo);
  if (r == mrNone) host_.SpanShowMessage(kZipMsgBoxNoMemory, QString());
  return r != mrYes;
}

int32_t TSpanWriter::PlaceSet() {
  const QString part = written_.back().name;
  const bool compat = host_.SpanSettingsNow().options.Contains(spCompatName);
  const bool keep = compat && KeepsTargetOfCompatSet();
  const bool toTarget = compat && !keep;
  if (!CommitParts(toTarget ? target_ : part)) {
    host_.SpanShowError(EZipArchiver::CreateFromId(kZipOutputWriteError, true), u'\n' + DiskErrorText(failedErrno_),
                        failedErrno_);
    return -7;
  }
  if (keep) {
    try {
      host_.SpanEvent(ZIPCB_MESSAGE, kZipOutputWriteError, 0, QStringLiteral("Last part left as : ") + part);
    } catch (const EZipArchiver&) {
    }
  }
  return 0;
}

// ---- The set's commit ---------------------------------------------------------------------------

QStringList TSpanWriter::PartsBeyond(const QString& lastName) {
  // An earlier set of more parts would leave its later ones beside the new set: a
  // numbered set is then read up to the earlier last part, and ".zNN" parts are
  // stale pieces beside it. The run of the set's numbering that follows the new
  // set's last number goes with it; the run ends at the first name that is not a
  // plain file, and nothing else in the folder is touched.
  const bool compat = host_.SpanSettingsNow().options.Contains(spCompatName);
  int32_t next = static_cast<int32_t>(written_.size());
  // The last part under the target's name leaves its own ".zNN" number free.
  if (compat && lastName == target_) --next;
  QStringList names;
  for (int32_t part = next; part < host_.SpanMaxParts(); ++part) {
    const QString name = TZipArchiver::SpanPartName(target_, part, false, compat);
    struct stat st {};
    if (name == lastName || lstat(QFile::encodeName(name).constData(), &st) != 0 || !S_ISREG(st.st_mode)) break;
    names << name;
  }
  return names;
}

bool TSpanWriter::CommitParts(const QString& lastName) {
  if (!holdParts_) {
    // On removable disks every part is in place already; only the last one may
    // take another name.
    const QString part = written_.back().name;
    if (lastName == part || !Exists(part)) return true;
    if (filecore::MoveIntoPlace(QFile::encodeName(part).toStdString(), QFile::encodeName(lastName).toStdString(),
                                filecore::AtTarget::kReplace))
      return true;
    failedErrno_ = errno;
    return false;
  }
  // The held parts take their names as one change: after a failure, or a kill at
  // any point (settled by the next write or span read in that folder), the names
  // hold the earlier set whole or the new one whole.
  std::vector<filecore::SetMember> set;
  QString folder;
  for (size_t i = 0; i < written_.size(); ++i) {
    Part& p = written_[i];
    if (!p.held) continue;
    if (i + 1 == written_.size()) p.name = lastName;
    const QString target = i + 1 == written_.size() ? lastName : p.held->Target();
    folder = QFileInfo(target).absolutePath();
    set.push_back({QFile::encodeName(QFileInfo(p.held->TempPath()).fileName()).toStdString(),
                   QFile::encodeName(QFileInfo(target).fileName()).toStdString()});
  }
  for (const QString& name : PartsBeyond(lastName))
    set.push_back({std::string(), QFile::encodeName(QFileInfo(name).fileName()).toStdString()});
  const filecore::Fd dir = filecore::OpenFolder(QFile::encodeName(folder).toStdString());
  const bool placed = dir && filecore::CommitSet(dir.get(), set);
  failedErrno_ = placed ? 0 : errno;
  // Renamed, or to be dropped: either way no longer the writers' own.
  for (Part& p : written_) p.held.reset();
  return placed;
}
