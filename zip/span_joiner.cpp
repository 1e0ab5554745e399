/*
 * Joins a set spread over parts into one archive. Run clears the host's state, calls Join, and
 * turns each failure into a result code; a scope exit then drops any uncommitted joined file and
 * closes the disk's input. Join finds the last part and its end record, then reads the central
 * directory from the part that record names. It then goes back to part 0 and copies each local
 * header, its data and its descriptor in stored order, reading across part ends. Central headers
 * are rewritten with each entry's new offset, followed by an end record and the original comment.
 * All disk state sits in the host's ZipDiskState, shared with the directory reader.
 */
#include "zip/span_joiner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

#include "platform/scope_exit.h"
#include "zip/zip_archiver.h"
#include "zip/zip_disk_state.h"
#include "zip/zip_message_ids.h"

using namespace zipspan;

namespace {

// Unlike the spreading side, the joiner gives failures to read a header's name or extra field
// their own messages.
constexpr HeaderMessages kJoinLocal{kZipLocalHeaderReadError, kZipLocalSignatureWrong, kZipLocalNameReadError,
                                    kZipLocalExtraReadError};
constexpr HeaderMessages kJoinCentral{kZipCentralHeaderReadError, kZipCentralSignatureWrong, kZipCentralNameReadError,
                                      kZipCentralExtraReadError};

// Ends a join without a further report: the reason has been given already.
struct SpanStop {};

}  // namespace

// ---- Copy steps -------------------------------------------------------------------------

void TSpanJoiner::WriteChecked(ISpanHost& host, TReplacementFile* out, bool progress, const uint8_t* buffer,
                               uint32_t length, int messageId) {
  // A null out counts as a failed write; the progress event carries the byte count written.
  if (!out || !out->Write(buffer, length)) throw EZipArchiver::CreateFromId(messageId, true);
  if (progress) host.SpanEvent(ZIPCB_PROGRESS, 0, length, QString());
}

// The data is copied in pieces of at most kChunk bytes. When a part ends cleanly mid-piece, the
// bytes already read are written, the next part is opened, and the loop goes on with what remains.
void TSpanJoiner::CopyAcross(ISpanHost& host, TReplacementFile* out, bool progress, uint8_t* buffer, uint32_t length,
                             int messageId) {
  ZipDiskState& disk = host.SpanDisk();
  while (length > 0) {
    uint32_t n = std::min(length, kChunk);
    uint32_t got = static_cast<uint32_t>(ReadUpTo(disk.inFile, buffer, n));
    if (got < n) {
      // A refused read names its cause; a part may end inside a record: the rest
      // is on the next one.
      if (const int err = errno) throw EZipArchiver::CreateFromIdErrno(messageId, err);
      if (AtEnd(disk.inFile))
        host.SpanOpenPart(disk.diskNr + 1);
      else
        throw EZipArchiver::CreateFromId(messageId, true);
    }
    if (got > 0) WriteChecked(host, out, progress, buffer, got, messageId);
    length -= got;
  }
}

// ---- Locating the last part -------------------------------------------------------------

QString TSpanJoiner::LastPartOnDisk(const QString& folder, const QString& stem) const {
  // Numbered, else with ".zNN". The highest number wins, not the last name:
  // ".z100" sorts before ".z99".
  const QStringList names = QDir(folder).entryList(QDir::Files);
  // The numbered pattern is tried first and the ".zNN" pattern only when no numbered name matches.
  // For example, "set001.zip" and "set002.zip" give "set002.zip".
  for (const QRegularExpression& pattern : {QRegularExpression(QStringLiteral("^(\\d{3,})\\.zip$")),
                                            QRegularExpression(QStringLiteral("^\\.z(\\d{2,})$"))}) {
    QString best;
    qint64 bestNumber = -1;
    for (const QString& name : names) {
      // The pattern is matched against the rest of the name after the stem.
      if (!name.startsWith(stem)) continue;
      const QRegularExpressionMatch m = pattern.match(QStringView(name).mid(stem.size()));
      if (m.hasMatch() && m.captured(1).toLongLong() > bestNumber) {
        bestNumber = m.captured(1).toLongLong();
        best = name;
      }
    }
    if (!best.isEmpty()) return TZipArchiver::PathConcat(folder, best);
  }
  return QString();
}

// Counts up from part 0 while each numbered name exists, up to SpanMaxParts. A missing part 0
// gives an empty result.
QString TSpanJoiner::LastNumberedPart(const QString& base) const {
  // The first of a set named ".z01" and on whose last part (the named file) is
  // missing cannot be read as a numbered set.
  if (Exists(base + QStringLiteral(".z01"))) throw EZipArchiver::CreateFromId(kZipFileNotOpened, true);
  const QString set = base + QStringLiteral(".zip");
  QString last;
  for (int32_t part = 0; part < host_.SpanMaxParts() && Exists(TZipArchiver::SpanPartName(set, part, false, false));
       ++part)
    last = TZipArchiver::SpanPartName(set, part, false, false);
  return last;
}

// When the work file is missing, the set is taken as numbered and the last part is looked for by
// number: on a fixed drive by counting names, otherwise by scanning the disk's folder.
bool TSpanJoiner::FindLastPart(zipfmt::EndRecord& end) {
  QString& work = host_.SpanWorkFile();
  const QFileInfo info(work);
  const QString folder = info.path();
  const QString stem = info.completeBaseName();
  bool numbered = false;
  if (!Exists(work)) {
    numbered = true;
    const QString last = host_.SpanDisk().driveFixed ? LastNumberedPart(TZipArchiver::PathConcat(folder, stem))
                                                     : LastPartOnDisk(folder, stem);
    if (last.isEmpty()) throw EZipArchiver::CreateFromId(kZipFileNotOpened, true);
    host_.SpanWorkFile() = last;
  }
  // Each failed end search asks for another disk; for a numbered set, the new disk's folder is
  // scanned again before the next try.
  while (!host_.SpanFindEnd(end)) {
    if (!FindEndOnAnotherDisk(numbered)) return false;
    if (numbered) {
      const QString next = LastPartOnDisk(folder, stem);
      if (next.isEmpty()) {
        host_.SpanShowMessage(kZipFileNotOpened, QString());
        // Run returns this -1 through the SpanStop that OpenLastSpanPart throws; the message has
        // been shown already.
        stopResult_ = -1;
        return false;
      }
      host_.SpanWorkFile() = next;
    }
  }
  return true;
}

// The input is closed first so the disk can change. A fixed drive has no other disk to offer, so
// the search ends with an error there.
bool TSpanJoiner::FindEndOnAnotherDisk(bool numbered) {
  ZipDiskState& disk = host_.SpanDisk();
  disk.CloseInput();
  if (disk.driveFixed) throw EZipArchiver::CreateFromId(numbered ? kZipFileNotOpened : kZipNotValidArchive, true);
  bool abort = false;
  if (host_.SpanAskLastDisk(abort)) {
    if (abort) {
      // A handler's abort ends the join with result 1 and no message.
      stopResult_ = 1;
      return false;
    }
  } else {
    disk.diskNr = -1;
    disk.newDisk = true;
    host_.SpanPromptForDisk(false);
  }
  return true;
}

// ---- The join -----------------------------------------------------------------------------

int32_t TSpanJoiner::Run(const QString& inFile, QString& outFile) {
  // 0 when whole, -7 for an archive error, -8 for no memory, -9 for any other exception, or
  // stopResult_ when the last part was not found.
  int32_t result = 0;
  host_.SpanStart(false);
  // Nothing half-joined is left for the extract.
  ScopeExit end([this] {
    showProgress_ = false;
    if (cursor_) host_.SpanWaitCursor(false);
    cursor_ = false;
    joined_.reset();  // uncommitted, its hidden file goes with it
    host_.SpanDisk().CloseInput();
  });
  try {
    Join(inFile, outFile);
  } catch (const SpanStop&) {
    result = stopResult_;
  } catch (const EZipArchiver& e) {
    host_.SpanShowError(e, QString(), 0);
    result = -7;
  } catch (const std::bad_alloc&) {
    host_.SpanShowMessage(kZipNoMemory, QString());
    result = -8;
  } catch (const std::exception& e) {
    host_.SpanShowMessage(kZipSpanUnknownError, QString::fromLocal8Bit(e.what()));
    result = -9;
  }
  return result;
}

// The central directory is read before any entry is copied because entries are matched to it by
// name and take their sizes from it.
void TSpanJoiner::Join(const QString& inFile, QString& outFile) {
  ChooseJoinName(inFile, outFile);
  host_.SpanWaitCursor(true);
  cursor_ = true;
  SpanCopy copy;
  const QByteArray comment = OpenLastSpanPart(inFile, copy.end);
  CreateJoinedArchive(outFile);
  ReadSpanCentral(copy);
  JoinSpanEntries(copy);
  WriteJoinedDirectory(copy, comment);
  // A file of that name made meanwhile is not replaced: the join then fails as
  // if it had been there from the start.
  if (!joined_->Commit(false))
    throw EZipArchiver::CreateFromId(
        joined_->SystemError() == EEXIST ? kZipOutputCreateFailed : kZipEndOfCentralWriteError, true);
}

int32_t TSpanJoiner::Input() const { return host_.SpanDisk().inFile; }

// lstat refuses any entry at that name, a dangling link included; the hidden file is created with
// owner-only access.
void TSpanJoiner::CreateJoinedArchive(const QString& outFile) {
  // Only a new file: an existing one of that name is refused, as before the join.
  struct stat st;
  joined_ = std::make_unique<TReplacementFile>();
  joined_->SetMode(0600);
  if (lstat(QFile::encodeName(outFile).constData(), &st) == 0 || !joined_->Create(outFile))
    throw EZipArchiver::CreateFromId(kZipOutputCreateFailed, true);
}

// A file name is erased as given, then ends in ".zip": for example "/tmp/out.dat" is erased and
// the archive becomes "/tmp/out.zip". A name equal to inFile is cleared, so the temporary name is
// made in the component's own place, while a folder keeps its path for SpanTempName.
void TSpanJoiner::ChooseJoinName(const QString& inFile, QString& outFile) {
  // A name that is the set's own part would be erased: a temporary name then.
  if (outFile.isEmpty() || outFile.endsWith(u'/') || QFileInfo(outFile).isDir() ||
      QFileInfo(outFile) == QFileInfo(inFile)) {
    if (!outFile.isEmpty() && !QFileInfo(outFile).isDir()) outFile.clear();
    outFile = host_.SpanTempName(outFile);
    if (outFile.isEmpty()) throw EZipArchiver::CreateFromId(kZipTempFileNotCreated, true);
  } else {
    host_.SpanErase(outFile);
    const QFileInfo info(outFile);
    outFile = TZipArchiver::PathConcat(info.path(), info.completeBaseName() + QStringLiteral(".zip"));
  }
}

// The drive is the folder of inFile with a trailing slash.
QByteArray TSpanJoiner::OpenLastSpanPart(const QString& inFile, zipfmt::EndRecord& end) {
  ZipDiskState& disk = host_.SpanDisk();
  disk.drive = TZipArchiver::AppendSlash(QFileInfo(inFile).absolutePath());
  disk.driveFixed = host_.SpanDriveFixed(disk.drive);
  host_.SpanDiskReady();
  disk.volumeLabel = host_.SpanReadLabel(disk.drive);
  host_.SpanWorkFile() = inFile;
  if (!FindLastPart(end)) throw SpanStop{};
  disk.diskNr = end.thisDisk;
  // Parts are numbered from 0, so the last part's number is the highest part number; ReadAcross
  // stops there.
  disk.totalDisks = end.thisDisk;
  QByteArray comment(end.commentLength, '\0');
  // The comment is read by position, just after the fixed-size end record of the last part.
  if (end.commentLength > 0 && !zipfmt::ReadAt(disk.inFile, comment.data(), end.commentLength,
                                               host_.SpanEndPlaceNow().recordPos + zipfmt::kEndRecordSize))
    throw EZipArchiver::CreateFromId(kZipArchiveCommentReadError, true);
  return comment;
}

// Reads fail when a short read did not reach end-of-file, or when the last part is used up. For
// example, with n = 46 and 30 bytes left in part 2, 30 bytes are taken and part 3 supplies the
// other 16.
void TSpanJoiner::ReadAcross(void* out, uint32_t n, int messageId) {
  // A part may end inside a structure: the rest is on the next one.
  ZipDiskState& disk = host_.SpanDisk();
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const size_t got = ReadUpTo(disk.inFile, p, n);
    p += got;
    n -= static_cast<uint32_t>(got);
    if (n == 0) break;
    if (const int err = errno) throw EZipArchiver::CreateFromIdErrno(messageId, err);
    if (!AtEnd(disk.inFile) || disk.diskNr >= disk.totalDisks) throw EZipArchiver::CreateFromId(messageId, true);
    host_.SpanOpenPart(disk.diskNr + 1);
  }
}

void TSpanJoiner::ReadSpanCentral(SpanCopy& copy) {
  const zipfmt::EndRecord& end = copy.end;
  // The central directory starts in the part the end record names, at an offset within that part.
  if (end.centralDisk != host_.SpanDisk().diskNr) host_.SpanOpenPart(end.centralDisk);
  if (lseek(Input(), end.centralOffset, SEEK_SET) != static_cast<off_t>(end.centralOffset))
    throw EZipArchiver::CreateFromId(kZipInputSeekError, true);
  copy.entries.resize(end.totalEntries);
  const ReadExactly read = [this](void* out, uint32_t n, int messageId) { ReadAcross(out, n, messageId); };
  // Each entry keeps its whole central header for rewriting, and its original disk and offset.
  for (SpanEntry& item : copy.entries) {
    item.central = ReadCentralHeader(read, kJoinCentral, item.header);
    item.name = StoredName(item.central, zipfmt::kCentralHeaderSize, item.header.nameLength);
    item.disk = item.header.diskStart;
    item.offset = item.header.localOffset;
  }
}

void TSpanJoiner::JoinSpanEntries(SpanCopy& copy) {
  host_.SpanOpenPart(0);
  uint8_t marker[4];
  // Part 0 must begin with the descriptor signature, which the span writer puts first. It is not
  // copied, so offsets in the joined file start at 0.
  if (ReadUpTo(Input(), marker, 4) < 4 || zipfmt::Get32(marker) != zipfmt::kSigDescriptor)
    throw EZipArchiver::CreateFromId(kZipExtLocalSignatureError, true);
  showProgress_ = true;
  host_.SpanEvent(ZIPCB_FILE_COUNT, 0, copy.end.totalEntries, QString());
  uint32_t total = 0;
  // The total announced is the sum of the central headers' compressed sizes.
  for (const SpanEntry& item : copy.entries) total += item.header.compressedSize;
  host_.SpanEvent(ZIPCB_TOTAL_SIZE, 0, total, QString());
  copy.outPos = 0;
  for (int i = 0; i < copy.Count(); ++i) JoinSpanEntry(copy, i);
}

void TSpanJoiner::JoinSpanEntry(SpanCopy& copy, int i) {
  const ReadExactly read = [this](void* out, uint32_t n, int messageId) { ReadAcross(out, n, messageId); };
  zipfmt::LocalHeader h;
  const std::vector<uint8_t> header = ReadLocalHeader(read, kJoinLocal, h);
  const QByteArray name = StoredName(header, zipfmt::kLocalHeaderSize, h.nameLength);
  // Local headers are read in stored order; IndexFor finds the matching central entry from the
  // position and the name.
  SpanEntry& item = copy.Item(copy.IndexFor(i, name));
  // The sizes come from the central header: a local one may be zero when a data
  // descriptor follows.
  const uint32_t compressed = item.header.compressedSize;
  const QString shown = ShownName(name);
  host_.SpanEvent(ZIPCB_MESSAGE, 0, 0, host_.SpanText(kZipCopying) + shown);
  host_.SpanEvent(ZIPCB_NEW_FILE, 0, static_cast<uint32_t>(header.size()) + compressed, shown);
  // The end record and central headers hold 32-bit offsets, so an entry that would start beyond
  // 0xFFFFFFFF is refused.
  if (copy.outPos > 0xFFFFFFFFu) throw EZipArchiver::CreateFromId(kZipLocalHeaderWriteError, true);
  item.newOffset = static_cast<uint32_t>(copy.outPos);
  if (!joined_->Write(header.data(), header.size())) throw EZipArchiver::CreateFromId(kZipLocalHeaderWriteError, true);
  copy.outPos += header.size();
  CopyAcross(host_, joined_.get(), showProgress_, copy.buffer.data(), compressed, kZipDataReadError);
  copy.outPos += compressed;
  if (h.flag & 8) {
    // The descriptor, with or without its signature.
    uint8_t d[16];
    // DescriptorLength reads the first four bytes to tell how many more belong to the descriptor.
    ReadAcross(d, 4, kZipDataDescriptorError);
    const uint32_t more = static_cast<uint32_t>(zipfmt::DescriptorLength(d)) - 4;
    ReadAcross(d + 4, more, kZipDataDescriptorError);
    if (!joined_->Write(d, 4 + more)) throw EZipArchiver::CreateFromId(kZipDataDescriptorError, true);
    copy.outPos += 4 + more;
  }
}

void TSpanJoiner::WriteJoinedDirectory(SpanCopy& copy, const QByteArray& comment) {
  const uint64_t centralPos = copy.outPos;
  uint64_t centralSize = 0;
  for (SpanEntry& item : copy.entries) {
    // The joined archive is one file, so every central header is rewritten to disk 0 at the offset
    // its entry took in the output.
    PutCentralPlace(item.central, 0, item.newOffset);
    if (!joined_->Write(item.central.data(), item.central.size()))
      throw EZipArchiver::CreateFromId(kZipCentralHeaderWriteError, true);
    centralSize += item.central.size();
  }
  // The central directory must end within 32 bits for its offset and size to fit the end record.
  if (centralPos + centralSize > 0xFFFFFFFFu) throw EZipArchiver::CreateFromId(kZipEndOfCentralWriteError, true);
  zipfmt::EndRecord end;
  end.entriesOnDisk = end.totalEntries = copy.end.totalEntries;
  end.centralSize = static_cast<uint32_t>(centralSize);
  end.centralOffset = static_cast<uint32_t>(centralPos);
  end.commentLength = copy.end.commentLength;
  uint8_t rec[zipfmt::kEndRecordSize];
  PutEndRecord(rec, end);
  if (!joined_->Write(rec, zipfmt::kEndRecordSize)) throw EZipArchiver::CreateFromId(kZipEndOfCentralWriteError, true);
  if (!joined_->Write(comment.constData(), static_cast<size_t>(comment.size())))
    throw EZipArchiver::CreateFromId(kZipArchiveCommentReadError, true);
}
