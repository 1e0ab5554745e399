#pragma once
// The span joiner: reads a set spread over parts (files of a folder, or
// removable disks) and joins it into one archive for the extracting library.
// It owns the joined archive, written by the program's writer under a hidden
// name and put under its own name only when whole (never over a file of that
// name), so a failure or a cancel leaves nothing of it. It reaches the component
// only through ISpanHost.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <memory>

#include "interfaces/zip_headers.h"
#include "platform/replacement_file.h"
#include "zip/span_copy.h"
#include "zip/span_host.h"

class TSpanJoiner {
 public:
  explicit TSpanJoiner(ISpanHost& host) : host_(host) {}
  TSpanJoiner(const TSpanJoiner&) = delete;
  TSpanJoiner& operator=(const TSpanJoiner&) = delete;

  // Joins the set of which inFile names a part into one archive. outFile as the
  // caller gives it (empty or a folder: a temporary name; a file: erased first and
  // given ".zip") becomes the joined archive's name. 0 when it is whole; -7, -8,
  // -9 after a reported failure, or what locating the last part ended with.
  int32_t Run(const QString& inFile, QString& outFile);

  // The copy steps, also the component's own utilities: write length bytes to out
  // (a short write raises messageId), and copy length bytes from the disk's input
  // to out, moving to the next part where one ends (buffer holds at least
  // min(length, 10240) bytes). progress sends a code-2 event per piece.
  static void WriteChecked(ISpanHost& host, TReplacementFile* out, bool progress, const uint8_t* buffer,
                           uint32_t length, int messageId);
  static void CopyAcross(ISpanHost& host, TReplacementFile* out, bool progress, uint8_t* buffer, uint32_t length,
                         int messageId);

 private:
  // Finds the last part of the set named by the work file and reads its end
  // record; false when the user or the handler gave up (stopResult_ says how).
  bool FindLastPart(zipfmt::EndRecord& end);
  // The part of the set on the disk in the drive with the highest number.
  QString LastPartOnDisk(const QString& folder, const QString& stem) const;
  // The last of a numbered set on a fixed drive (empty: none).
  QString LastNumberedPart(const QString& base) const;
  bool FindEndOnAnotherDisk(bool numbered);
  void ChooseJoinName(const QString& inFile, QString& outFile);
  void CreateJoinedArchive(const QString& outFile);
  QByteArray OpenLastSpanPart(const QString& inFile, zipfmt::EndRecord& end);
  // Reads exactly n bytes across the end of a part.
  void ReadAcross(void* out, uint32_t n, int messageId);
  void ReadSpanCentral(zipspan::SpanCopy& copy);
  void JoinSpanEntries(zipspan::SpanCopy& copy);
  void JoinSpanEntry(zipspan::SpanCopy& copy, int i);
  void WriteJoinedDirectory(zipspan::SpanCopy& copy, const QByteArray& comment);
  void Join(const QString& inFile, QString& outFile);
  int32_t Input() const;

  ISpanHost& host_;
  // The joined archive, under its hidden name until it is whole.
  std::unique_ptr<TReplacementFile> joined_;
  bool showProgress_ = false;
  bool cursor_ = false;
  int32_t stopResult_ = 0;  // Run's result when the last part was not found
};
