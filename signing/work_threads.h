#pragma once
// The engine's own worker threads, for the two passes over a large payload that
// would otherwise keep one core busy while the others wait: signing (the Base64
// text of the packed file, its digest and its writing) and adding a signer (the
// copy of the container, the digest of its signed range and the decoding of its
// payload). Each worker only computes on bytes handed to it in order, or copies a
// file; everything that talks to the user or a component (progress, messages,
// the card, the ZIP component) stays on the calling thread, and the bytes that
// come out are the same whichever thread made them and however many there are.
// TARVI_THREADS sets the count as it does for the libraries; with 1 the calling
// thread does every piece of work itself, in the same order.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "signing/base64.h"
#include "signing/container.h"

// TARVI_THREADS, or the machine's cores.
unsigned EngineThreadCount();

// Bytes that another core has just written are still in that core's cache; the
// SHA-1 reads them there at about two thirds of its speed (0.8 s of processor
// time for the signed range of a 700 MiB container instead of 0.55). Copied a
// slice at a time into a small buffer of the calling thread, they come from its
// own cache, and the copy costs far less than it saves. consume gets the slices
// in order.
void FromOwnCache(const uint8_t* d, size_t n, const std::function<void(const uint8_t*, size_t)>& consume);

// Runs jobs one after another, in the order they were posted, on a thread of its
// own; not threaded, each job runs inside Post. Post waits while maxQueued jobs
// are waiting, so the memory that jobs hold stays bounded. After a job has
// thrown, the jobs after it are dropped and Finish rethrows its exception.
class TSerialWorker {
 public:
  explicit TSerialWorker(bool threaded, size_t maxQueued = 4);
  ~TSerialWorker();
  TSerialWorker(const TSerialWorker&) = delete;
  TSerialWorker& operator=(const TSerialWorker&) = delete;
  void Post(std::function<void()> job);
  // Rethrows the failure of a job that has run, without waiting for the rest.
  void ThrowIfFailed();
  // Waits until every posted job has run; rethrows the first failure.
  void Finish();

 private:
  void Run();
  const size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool closing_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Blocks that one thread fills and workers let go of, used again: a fresh MiB for
// every block costs the filling thread a page fault per page, which made up a
// third of the reader's time in the pass of adding a signer. Take() gives a spare
// object as its last owner left it, or a new one; it comes back when its last
// owner lets it go, on whichever thread, and the spares outlive this pool while
// a worker still holds one.
template <typename T>
class TRecycled {
 public:
  explicit TRecycled(size_t keep) : pool_(std::make_shared<Pool>()) { pool_->keep = keep; }
  std::shared_ptr<T> Take() {
    std::unique_ptr<T> object;
    {
      std::lock_guard<std::mutex> hold(pool_->mutex);
      if (!pool_->spare.empty()) {
        object = std::move(pool_->spare.back());
        pool_->spare.pop_back();
      }
    }
    if (!object) object = std::make_unique<T>();
    return std::shared_ptr<T>(object.release(), [pool = pool_](T* p) {
      std::unique_ptr<T> back(p);
      std::lock_guard<std::mutex> hold(pool->mutex);
      if (pool->spare.size() < pool->keep) pool->spare.push_back(std::move(back));
    });
  }

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<T>> spare;
    size_t keep = 0;
  };
  std::shared_ptr<Pool> pool_;
};

// As many blocks as a worker's queue, the one it runs and the one being filled.
inline constexpr size_t kRecycledPerWorker = 6;

// Hands what the strict reader passes over to two sinks, each on a worker of its
// own: the signed range's bytes to one, the payload's to the other, each in the
// reader's order. The reader's thread only copies the bytes, about 1 MiB at a
// time. Finish() before the sinks' results are read.
class TSplitSgnSink : public SgnSink {
 public:
  TSplitSgnSink(SgnSink& range, SgnSink& payload, bool threaded);
  void rangeBytes(const uint8_t* d, size_t n) override;
  void payloadBytes(const uint8_t* d, size_t n) override;
  // Waits for both sinks; rethrows what one of them threw.
  void Finish();

 private:
  struct Piece {
    struct Run {
      bool payload;
      size_t at, n;
    };
    std::vector<uint8_t> bytes;
    std::vector<Run> runs;
  };
  std::shared_ptr<Piece> NewPiece();
  void Dispatch();
  SgnSink& range_;
  SgnSink& payload_;
  const bool threaded_;
  TRecycled<Piece> pieces_{2 * kRecycledPerWorker};
  std::shared_ptr<Piece> piece_;
  // The reader's last range run, which its payload bytes usually lie in.
  const uint8_t* lastRange_ = nullptr;
  size_t lastRangeN_ = 0, lastRangeAt_ = 0;
  TSerialWorker rangeWorker_, payloadWorker_;
};

// The input bytes of one piece that ParallelMimeEncode encodes apart: 114 blocks
// of 2304 bytes, a quarter of a MiB, 0.35 MiB of text.
inline constexpr size_t kParallelEncodePiece = size_t(2304) * 114;

// A piece of text, shared by the threads that still need it.
using TTextPiece = std::shared_ptr<const std::vector<char>>;

// The Base64 text of everything a source holds, exactly as MimeEncodeStream
// writes it, encoded piece by piece on encoders threads and handed to deliver in
// order on the calling thread (0 encoders: the calling thread encodes). Memory
// stays at a few pieces of about 0.7 MiB per encoder. Failures of the source or
// of deliver pass to the caller once the encoders stopped.
void ParallelMimeEncode(ByteSource& source, const std::function<void(const TTextPiece&)>& deliver, unsigned encoders);
