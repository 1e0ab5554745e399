#pragma once
// What the span writer and the span joiner share: the records a span copy
// passes on, the reading of local and central headers with the messages of
// each side, and small file helpers.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "interfaces/zip_headers.h"

namespace zipspan {

// The copy buffer of both sides.
inline constexpr uint32_t kChunk = 10240;

// Reads until count bytes came, the file ended or an error occurred.
size_t ReadUpTo(int fd, void* buffer, size_t count);
// Whether the file's position is at (or beyond) its end.
bool AtEnd(int fd);
bool Exists(const QString& name);
// The file's modification time in seconds, -1 when it cannot be read.
int64_t FileTime(const QString& name);
// n with at least width digits.
QString Digits(int32_t n, int width);

// One entry of the archive being copied: its stored name, the part and offset of
// its local header, and (when joining) its central header and new offset.
struct SpanEntry {
  QByteArray name;
  int32_t disk = 0;
  uint32_t offset = 0;
  std::vector<uint8_t> central;  // the central header with its name, extra field and comment
  zipfmt::CentralHeader header;
  uint32_t newOffset = 0;
};

// One spread or join: the end record, the entries, the central directory's place, the buffer.
struct SpanCopy {
  zipfmt::EndRecord end;
  std::vector<SpanEntry> entries;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kChunk);
  int64_t centralStart = 0;  // where the central directory of the archive being spread starts
  int32_t centralDisk = 0;   // the part and offset where the copy's central directory starts
  uint32_t centralOffset = 0;
  uint64_t outPos = 0;  // the joined archive's size so far

  int Count() const { return static_cast<int>(entries.size()); }
  // Raises "Index (i) outside range 1..count-1" for an index not below the count.
  SpanEntry& Item(int i);
  // Headers come in the order of the entries; the name is looked up only when
  // they do not, so two entries of one name keep their own places.
  int IndexFor(int i, const QByteArray& name) { return Item(i).name == name ? i : IndexOf(name); }
  // The first record with that name (compared without regard to case; 11026 when
  // none). The stored bytes are tried as they stand first: two names that differ
  // only in case are two entries.
  int IndexOf(const QByteArray& name) const;
};

// Reads exactly n bytes or raises the message given.
using ReadExactly = std::function<void(void* out, uint32_t n, int messageId)>;

// The messages for a header too short, without its signature, and cut in its
// name or in what follows the name.
struct HeaderMessages {
  int fixed, signature, name, rest;
};

// A local header with its name and extra field.
std::vector<uint8_t> ReadLocalHeader(const ReadExactly& read, const HeaderMessages& ids, zipfmt::LocalHeader& h);
// A central header with its name, extra field and comment.
std::vector<uint8_t> ReadCentralHeader(const ReadExactly& read, const HeaderMessages& ids, zipfmt::CentralHeader& h);

QByteArray StoredName(const std::vector<uint8_t>& header, size_t fixedSize, uint16_t length);
// The name as the events show it.
QString ShownName(const QByteArray& name);
// The part and offset of a central header's local header.
void PutCentralPlace(std::vector<uint8_t>& header, int32_t disk, uint32_t offset);
void PutEndRecord(uint8_t* p, const zipfmt::EndRecord& r);

}  // namespace zipspan
