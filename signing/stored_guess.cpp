#include "signing/stored_guess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstring>

#include "filecore/folder_walk.h"
#include "interfaces/zip_crc32.h"
#include "interfaces/zip_headers.h"
#include "signing/base64.h"

namespace {

using filecore::Fd;
using zipfmt::Crc32;
using zipfmt::Get16;
using zipfmt::Get32;
using zipfmt::Put16;
using zipfmt::Put32;
using zipfmt::ReadAt;

constexpr size_t kLocal = zipfmt::kLocalHeaderSize;
// How much of the data behind the packer's header must be the file's own bytes
// before the guess goes on: one block that deflating did not shrink.
constexpr size_t kFirstData = 65536;
constexpr size_t kPiece = size_t(1) << 20;
constexpr int64_t kWorthFrom = int64_t(8) << 20;
// The directory and end record of one entry: its name, extra field and comment
// take at most three times 64 KiB.
constexpr uint64_t kTrailerMost = uint64_t(4) << 16;
constexpr auto kPoll = std::chrono::milliseconds(2);
// Freed in steps of 4 MiB, and never the last 8 MiB written, which may still be
// on their way to the disk (freeing them would wait for that).
constexpr uint64_t kFreeStep = uint64_t(4) << 20, kFreeMargin = uint64_t(8) << 20, kPage = 4096;

constexpr uint16_t kMethodStored = 0, kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 1u << 0, kFlagDeflateOptions = 3u << 1, kFlagDescriptor = 1u << 3;
// A stored entry needs a reader of version 1.0.
constexpr uint16_t kStoredVersion = 10;

// Thrown through the job when the guess is given up.
struct Abandoned {};

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

Fd Open(const std::string& path, int mode = O_RDONLY) {
  return Fd(::open(path.c_str(), mode | O_CLOEXEC | O_NOFOLLOW));
}

int64_t FileSize(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

// The folder's one regular file, which the packer is writing under a name of its own.
Fd FindTheOneFile(const std::string& folder) {
  std::string name;
  int files = 0;
  filecore::ForEachEntry(folder, [&](const char* entry, unsigned char) {
    if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) return true;
    name = entry;
    return ++files < 2;
  });
  if (files != 1) return Fd();
  Fd fd = Open(folder + "/" + name, O_RDWR);
  if (fd && FileSize(fd.get()) < 0) fd.Reset();
  return fd;
}

}  // namespace

// The guessed archive, piece by piece: the stored entry's header, name and
// extra field; the file's bytes, read again and summed again; and, once the
// packing has ended with the archive guessed, the packer's directory.
class TStoredArchiveGuess::Source : public ByteSource {
 public:
  Source(TStoredArchiveGuess& guess, int in, uint32_t crc) : guess_(guess), crc_(crc), in_(in) {}
  size_t Read(void* buffer, size_t max) override {
    if (guess_.abandoned_.load(std::memory_order_relaxed)) throw Abandoned{};
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    // Bytes held in memory: the guessed header, then the directory.
    auto copy = [&](const std::vector<uint8_t>& from, size_t& at) {
      const size_t k = std::min(max - done, from.size() - at);
      std::memcpy(out + done, from.data() + at, k);
      at += k;
      done += k;
    };
    while (done < max) {
      if (headAt_ < guess_.guess_.size()) {
        copy(guess_.guess_, headAt_);
      } else if (dataAt_ < guess_.size_) {
        const size_t k = size_t(std::min<uint64_t>(std::min(max - done, kPiece), guess_.size_ - dataAt_));
        if (!ReadAt(in_, out + done, k, dataAt_)) throw Abandoned{};
        readCrc_ = Crc32(readCrc_, out + done, k);
        dataAt_ += k;
        done += k;
        guess_.FreeBehind();
      } else {
        if (!trailerRead_) ReadTrailer();
        if (trailerAt_ == trailer_.size()) break;
        copy(trailer_, trailerAt_);
      }
    }
    return done;
  }

 private:
  // The file read the second time must be the one summed the first time, and no
  // longer; then the directory comes from the packer's archive, once it is known
  // to begin as guessed.
  void ReadTrailer() {
    uint8_t more;
    if (readCrc_ != crc_ || ReadAt(in_, &more, 1, guess_.size_)) throw Abandoned{};
    std::string archive;
    {
      // The freeing goes on while the packing does.
      std::unique_lock<std::mutex> hold(guess_.mutex_);
      while (!guess_.changed_.wait_for(hold, kPoll, [this] { return guess_.ended_; })) {
        hold.unlock();
        guess_.FreeBehind();
        hold.lock();
      }
      archive = guess_.archive_;
    }
    if (archive.empty()) throw Abandoned{};
    const Fd fd = Open(archive);
    const uint64_t from = guess_.guess_.size() + guess_.size_;
    const int64_t size = fd ? FileSize(fd.get()) : -1;
    if (size < 0 || uint64_t(size) <= from || uint64_t(size) - from > kTrailerMost) throw Abandoned{};
    trailer_.resize(size_t(uint64_t(size) - from));
    if (!ReadAt(fd.get(), trailer_.data(), trailer_.size(), from)) throw Abandoned{};
    // The directory follows the data at once.
    if (trailer_.size() < 4 || Get32(trailer_.data()) != zipfmt::kSigCentral) throw Abandoned{};
    trailerRead_ = true;
  }

  TStoredArchiveGuess& guess_;
  const uint32_t crc_;
  const int in_;
  size_t headAt_ = 0;
  uint64_t dataAt_ = 0;
  uint32_t readCrc_ = 0;
  bool trailerRead_ = false;
  std::vector<uint8_t> trailer_;
  size_t trailerAt_ = 0;
};

TStoredArchiveGuess::TStoredArchiveGuess(const QString& input, int64_t size, RangeJob job)
    : input_(Native(input)), size_(uint64_t(std::max<int64_t>(size, 0))), job_(std::move(job)) {}

TStoredArchiveGuess::~TStoredArchiveGuess() {
  if (thread_.joinable()) Finish(QString());
}

bool TStoredArchiveGuess::Worthwhile(int64_t size) {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return false;
  return size >= kWorthFrom && size <= int64_t(pages) * pageSize / 4;
}

void TStoredArchiveGuess::Start(const QString& folder) {
  if (thread_.joinable()) return;
  folder_ = Native(folder);
  thread_ = std::thread([this] { Run(); });
}

bool TStoredArchiveGuess::PackingEnded() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ended_;
}

void TStoredArchiveGuess::Run() {
  try {
    // The file, opened once for its three readings: it must still be as large
    // as the packer was told.
    const Fd in = Open(input_);
    if (!in || FileSize(in.get()) != int64_t(size_)) return;
    std::vector<uint8_t> start;
    uint32_t crc = 0;
    if (!WatchPacking(in.get(), start) || !CrcOfInput(in.get(), crc)) return;
    // The packer's header, made that of the stored entry it would end with.
    uint8_t* h = start.data();
    Put16(h + 4, kStoredVersion);
    Put16(h + 6, uint16_t(Get16(h + 6) & ~kFlagDeflateOptions));
    Put16(h + 8, kMethodStored);
    Put32(h + 14, crc);
    Put32(h + 18, uint32_t(size_));
    Put32(h + 22, uint32_t(size_));
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The usual way is as quick from here.
      if (ended_) return;
      guess_ = std::move(start);
      writing_ = true;
    }
    Source source(*this, in.get(), crc);
    job_(source);
    done_ = true;
  } catch (...) {
    // Whatever failed, the usual way writes the container again and meets it there.
  }
}

bool TStoredArchiveGuess::WatchPacking(int in, std::vector<uint8_t>& start) {
  if (size_ < kFirstData || size_ > UINT32_MAX) return false;
  std::vector<uint8_t> own(kFirstData), kept(kFirstData);
  if (!ReadAt(in, own.data(), own.size(), 0)) return false;
  Fd archive;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (changed_.wait_for(hold, kPoll, [this] { return ended_; })) return false;
    }
    if (!archive) archive = FindTheOneFile(folder_);
    if (!archive) continue;
    uint8_t h[kLocal];
    const int64_t size = FileSize(archive.get());
    if (size < int64_t(kLocal) || !ReadAt(archive.get(), h, kLocal, 0)) continue;
    const uint16_t flag = Get16(h + 6), method = Get16(h + 8);
    if (Get32(h) != zipfmt::kSigLocal || (flag & (kFlagEncrypted | kFlagDescriptor)) != 0 ||
        (method != kMethodStored && method != kMethodDeflated))
      return false;
    const size_t headSize = kLocal + Get16(h + 26) + Get16(h + 28);
    if (uint64_t(size) < headSize + kFirstData) continue;
    start.resize(headSize);
    if (!ReadAt(archive.get(), start.data(), headSize, 0) ||
        !ReadAt(archive.get(), kept.data(), kFirstData, headSize) || kept != own)
      return false;
    archiveFd_ = std::move(archive);
    dataStart_ = headSize;
    freedTo_ = (headSize + kPage - 1) / kPage * kPage;
    return true;
  }
}

bool TStoredArchiveGuess::CrcOfInput(int in, uint32_t& crc) {
  std::vector<uint8_t> piece(kPiece);
  crc = 0;
  for (uint64_t at = 0; at < size_;) {
    if (PackingEnded()) return false;
    const size_t k = size_t(std::min<uint64_t>(kPiece, size_ - at));
    if (!ReadAt(in, piece.data(), k, at)) return false;
    crc = Crc32(crc, piece.data(), k);
    at += k;
    FreeBehind();
  }
  return true;
}

void TStoredArchiveGuess::FreeBehind() {
  if (!archiveFd_) return;
  const int64_t size = FileSize(archiveFd_.get());
  if (size < 0 || uint64_t(size) < kFreeMargin) return;
  const uint64_t upTo = std::min(uint64_t(size) - kFreeMargin, dataStart_ + size_);
  while (freedTo_ + kFreeStep <= upTo) {
    punched_ = true;
    // A file system that cannot free a range keeps it all to the removal, as before.
    constexpr int kPunch = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE;
    if (fallocate(archiveFd_.get(), kPunch, off_t(freedTo_), off_t(kFreeStep)) != 0) {
      archiveFd_.Reset();
      return;
    }
    freedTo_ += kFreeStep;
  }
}

bool TStoredArchiveGuess::ArchiveBeginsAsGuessed(const std::string& path) const {
  const Fd fd = Open(path);
  const int64_t size = fd ? FileSize(fd.get()) : -1;
  if (size < 0 || uint64_t(size) <= guess_.size() + size_) return false;
  std::vector<uint8_t> head(guess_.size());
  return ReadAt(fd.get(), head.data(), head.size(), 0) && head == guess_;
}

bool TStoredArchiveGuess::Finish(const QString& archive) {
  if (!thread_.joinable()) return false;
  bool writing = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    writing = writing_;
  }
  // Once the job runs the guessed header no longer changes: it is read here
  // without the lock.
  const std::string path = Native(archive);
  const bool asGuessed = writing && !archive.isEmpty() && ArchiveBeginsAsGuessed(path);
  if (!asGuessed) abandoned_ = true;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ended_ = true;
    if (asGuessed) archive_ = path;
  }
  changed_.notify_all();
  thread_.join();
  archiveFd_.Reset();
  return asGuessed && done_;
}
