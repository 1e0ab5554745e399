/*
 * Helpers shared by the span writer and joiner. They cover raw POSIX reads and file checks, and
 * name lookup in the entry list. Headers are read whole (the fixed part, then the name, then what
 * follows) through a caller-given exact reader that raises the caller's messages. Other helpers
 * write part numbers and offsets into copied central headers and the end record.
 */
#include "zip/span_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <stdexcept>

#include "zip/ezip_archiver.h"
#include "zip/zip_message_ids.h"

namespace zipspan {

namespace {

// Where a part number and an offset go in a central header passed on.
constexpr size_t kCentralDiskStartAt = 34;
// These offsets follow the ZIP central directory header layout: the disk number start is at 34 and
// the relative offset of the local header is at 42.
constexpr size_t kCentralLocalOffsetAt = 42;

}  // namespace

// A single read may return fewer bytes than asked, so this loops; EINTR is retried rather than
// treated as failure.
size_t ReadUpTo(int fd, void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, p + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    // On error, the bytes read so far are returned with errno left set by read.
    if (n < 0) return got;  // errno tells why
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A short count with errno 0 means end of file; a short count with errno set means a read error.
  errno = 0;  // the file only ended (or everything was read)
  return got;
}

// Returns false when lseek or fstat fails, so an unreadable position never counts as the end.
bool AtEnd(int fd) {
  struct stat st;
  off_t pos = lseek(fd, 0, SEEK_CUR);
  return pos >= 0 && fstat(fd, &st) == 0 && pos >= st.st_size;
}

bool Exists(const QString& name) {
  struct stat st;
  return stat(QFile::encodeName(name).constData(), &st) == 0;
}

int64_t FileTime(const QString& name) {
  struct stat st;
  if (stat(QFile::encodeName(name).constData(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtime);
}

// Pads with zeros but never cuts: Digits(7, 3) gives "007", while Digits(1234, 3) gives "1234".
QString Digits(int32_t n, int width) { return QStringLiteral("%1").arg(n, width, 10, QChar(u'0')); }

SpanEntry& SpanCopy::Item(int i) {
  if (i < 0 || i >= Count())
    throw std::out_of_range(QStringLiteral("Index (%1) outside range 1..%2").arg(i).arg(Count() - 1).toStdString());
  return entries[static_cast<size_t>(i)];
}

int SpanCopy::IndexOf(const QByteArray& name) const {
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return static_cast<int>(i);
  const QString wanted = QString::fromLatin1(name);
  for (size_t i = 0; i < entries.size(); ++i)
    if (QString::fromLatin1(entries[i].name).compare(wanted, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  throw EZipArchiver::CreateFromId(kZipLocalHeaderNotFound, true);
}

// The name and extra lengths are known only after the fixed part is parsed. The buffer is then
// grown, keeping the fixed bytes, and the rest is read after them.
std::vector<uint8_t> ReadLocalHeader(const ReadExactly& read, const HeaderMessages& ids, zipfmt::LocalHeader& h) {
  std::vector<uint8_t> bytes(zipfmt::kLocalHeaderSize);
  read(bytes.data(), zipfmt::kLocalHeaderSize, ids.fixed);
  if (!zipfmt::ParseLocalHeader(bytes.data(), bytes.size(), h)) throw EZipArchiver::CreateFromId(ids.signature, true);
  bytes.resize(h.TotalSize());
  read(bytes.data() + zipfmt::kLocalHeaderSize, h.nameLength, ids.name);
  read(bytes.data() + zipfmt::kLocalHeaderSize + h.nameLength, h.extraLength, ids.rest);
  return bytes;
}

std::vector<uint8_t> ReadCentralHeader(const ReadExactly& read, const HeaderMessages& ids, zipfmt::CentralHeader& h) {
  std::vector<uint8_t> bytes(zipfmt::kCentralHeaderSize);
  read(bytes.data(), zipfmt::kCentralHeaderSize, ids.fixed);
  if (!zipfmt::ParseCentralHeader(bytes.data(), bytes.size(), h)) throw EZipArchiver::CreateFromId(ids.signature, true);
  bytes.resize(h.TotalSize());
  read(bytes.data() + zipfmt::kCentralHeaderSize, h.nameLength, ids.name);
  // The sum is widened to 32 bits so 65535 + 1 gives 65536 instead of wrapping to 0.
  read(bytes.data() + zipfmt::kCentralHeaderSize + h.nameLength, static_cast<uint32_t>(h.extraLength) + h.commentLength,
       ids.rest);
  return bytes;
}

// The name starts right after the fixed part, so fixedSize must match the header's kind.
QByteArray StoredName(const std::vector<uint8_t>& header, size_t fixedSize, uint16_t length) {
  return QByteArray(reinterpret_cast<const char*>(header.data() + fixedSize), length);
}

QString ShownName(const QByteArray& name) {
  QString shown = QString::fromUtf8(name);
  shown.replace(u'/', u'\\');
  return shown;
}

void PutCentralPlace(std::vector<uint8_t>& header, int32_t disk, uint32_t offset) {
  // The part number is narrowed to the 16-bit field.
  zipfmt::Put16(header.data() + kCentralDiskStartAt, static_cast<uint16_t>(disk));
  zipfmt::Put32(header.data() + kCentralLocalOffsetAt, offset);
}

// Writes only the 22-byte fixed record; p needs that much room, and the comment bytes are not
// written.
void PutEndRecord(uint8_t* p, const zipfmt::EndRecord& r) {
  zipfmt::Put32(p, zipfmt::kSigEnd);
  zipfmt::Put16(p + 4, r.thisDisk);
  zipfmt::Put16(p + 6, r.centralDisk);
  zipfmt::Put16(p + 8, r.entriesOnDisk);
  zipfmt::Put16(p + 10, r.totalEntries);
  zipfmt::Put32(p + 12, r.centralSize);
  zipfmt::Put32(p + 16, r.centralOffset);
  zipfmt::Put16(p + 20, r.commentLength);
}

}  // namespace zipspan
