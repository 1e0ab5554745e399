#pragma once
// The disk in the drive while the component reads or spreads a set: the drive
// (the archive's folder, with a trailing "/"), its figures, the current part and
// the archive open on it. The directory reader, the disk questions and the two
// span classes share it; what only the writer or the joiner needs is theirs.
#include <unistd.h>

#include <QString>
#include <cstdint>
#include <memory>

#include "platform/replacement_file.h"

struct ZipDiskState {
  QString drive;
  bool driveFixed = true;
  QString volumeLabel;
  int64_t sizeOfDisk = -1;
  int64_t freeOnDisk = -1;
  int32_t diskNr = 0;      // current part, 0-based; -1 while the last is unknown
  int32_t totalDisks = 0;  // number of parts, 0-based like diskNr
  int64_t fileSize = 0;    // size of the archive being spread
  bool newDisk = false;
  // The archive (or part) being read; closed only by CloseInput.
  int inFile = -1;
  // The target of the copy utilities (WriteChecked, CopyFromSpan) and whether
  // they send progress.
  std::unique_ptr<TReplacementFile> joined;
  bool showProgress = false;
  QString setName;  // the set's name without part number, while reading

  void CloseInput() {
    if (inFile >= 0) ::close(inFile);
    inFile = -1;
  }
};
