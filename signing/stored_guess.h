#pragma once
// Signing a large file used to wait for the whole packing before it wrote a byte
// of the new container: the signed range begins with the archive's local header,
// whose CRC and sizes the packer knows only at its end, and a SHA-1 can only go
// from the first byte on. The packer stores a file that deflating does not
// shrink (random, compressed or encrypted data), and such an archive can be
// foreseen: the local header that the packer began with, made that of a stored
// entry with the file's own CRC and size, then the file's bytes, then the
// packer's directory. A guess encodes, digests and writes that archive's signed
// range on a thread of its own while the packing runs, and waits for the packing
// only for the directory at its end.
//
// What the guess wrote counts only when the archive came out as guessed: its
// header, name and extra field the same bytes, and the file's bytes, read twice
// by the guess, the same CRC both times as the packer's. Any other archive, a
// packing that failed, a file that changed or any failure of the guess's own
// leaves the container to be written again the usual way, so the container is
// the same byte for byte whichever way it was made.
//
// The file's bytes that the packer keeps in its archive are read by nobody when
// the guess comes true, so the guess frees them behind the packer's writing: the
// work folder's removal at the end then finds little left to free. When the
// guess does not come true after that, the archive is no longer whole, and the
// caller packs the file again (ArchiveWhole).
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filecore/fd.h"

class ByteSource;

class TStoredArchiveGuess {
 public:
  // Writes the signed range around the Base64 text of the archive that it reads
  // from the source given; runs on the guess's thread and throws what failed.
  using RangeJob = std::function<void(ByteSource& archive)>;

  // input: the file being packed, size bytes long.
  TStoredArchiveGuess(const QString& input, int64_t size, RangeJob job);
  // Gives the guess up, when Finish has not been called, and waits for its thread.
  ~TStoredArchiveGuess();
  TStoredArchiveGuess(const TStoredArchiveGuess&) = delete;
  TStoredArchiveGuess& operator=(const TStoredArchiveGuess&) = delete;

  // Whether a file of this size is worth guessing for: large enough to pay for
  // its second and third reading, and small enough to stay in the page cache
  // for them, so that the guess never makes the disk read it three times.
  static bool Worthwhile(int64_t size);

  // The packer is about to write its archive into folder, which holds nothing
  // else: the guess starts watching it.
  void Start(const QString& folder);
  // The packing has ended, with its archive at path (empty: it failed). Waits
  // for the guess's thread; true when the archive is the one guessed and the job
  // has run to its end, false when the job's output means nothing.
  bool Finish(const QString& archive);
  // After Finish: false when the guess freed bytes of the packer's archive.
  bool ArchiveWhole() const { return !punched_; }

 private:
  class Source;
  void Run();
  // The packer's local header, name and extra field into start, once the data
  // behind them begins with the file's own bytes (it keeps them while deflating
  // does not shrink them); false when that is not so or the packing ended first.
  bool WatchPacking(int in, std::vector<uint8_t>& start);
  // The CRC-32 of the file's size bytes; false when it could not be read whole
  // or the packing ended first.
  bool CrcOfInput(int in, uint32_t& crc);
  // Frees the file's bytes that the packer has written, well behind its writing.
  void FreeBehind();
  bool PackingEnded();
  bool ArchiveBeginsAsGuessed(const std::string& path) const;

  const std::string input_;
  const uint64_t size_;
  const RangeJob job_;
  std::string folder_;
  // The packer's archive while it is written, where its data begin, and how far
  // it is freed (the guess's thread alone).
  filecore::Fd archiveFd_;
  uint64_t dataStart_ = 0, freedTo_ = 0;
  bool punched_ = false;  // read after the join

  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;          // the packing has ended
  std::string archive_;         // its archive, when it begins as guessed
  bool writing_ = false;        // the job runs: guess_ no longer changes
  std::vector<uint8_t> guess_;  // the stored entry's header, name and extra field
  std::atomic<bool> abandoned_{false};
  bool done_ = false;  // the job ran to its end (read after the join)
  std::thread thread_;
};
