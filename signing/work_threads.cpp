/*
 * Runs the engine's work on threads of its own. TSerialWorker runs posted jobs one at a time on
 * its own thread, with a bounded queue, and keeps the first exception a job throws. TSplitSgnSink
 * copies the reader's range and payload bytes into pieces of about 1 MiB and posts each full piece
 * to two serial workers, one feeding the range sink and one the payload sink. ParallelMimeEncode
 * reads a source in fixed pieces, encodes them on a pool of threads and delivers the text in read
 * order. Pieces and buffers come from TRecycled pools, so they return for reuse when the last
 * worker lets them go.
 */
#include "signing/work_threads.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "interfaces/worker_threads.h"

unsigned EngineThreadCount() { return outside_threads::WorkerCount(); }

void FromOwnCache(const uint8_t* d, size_t n, const std::function<void(const uint8_t*, size_t)>& consume) {
  // stage is per thread and is overwritten by the next slice, so consume must be done with a slice
  // before it returns. For example, n = 40 KiB gives slices of 16, 16 and 8 KiB.
  constexpr size_t kSlice = size_t(16) << 10;
  alignas(64) thread_local uint8_t stage[kSlice];
  while (n > 0) {
    const size_t k = std::min(n, kSlice);
    std::memcpy(stage, d, k);
    consume(stage, k);
    d += k;
    n -= k;
  }
}

// A limit of 0 would make Post wait forever, since the queue size can never be below 0.
TSerialWorker::TSerialWorker(bool threaded, size_t maxQueued) : maxQueued_(std::max<size_t>(maxQueued, 1)) {
  if (threaded) thread_ = std::thread([this] { Run(); });
}

TSerialWorker::~TSerialWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Run returns only once the queue is empty, so jobs posted before destruction still run (or
    // are skipped after a failure) before the join.
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TSerialWorker::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [this] { return !jobs_.empty() || closing_; });
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // After a failure, jobs are still taken off the queue but not run, so Post and Finish do not
    // block on them.
    const bool skip = bool(failure_);
    hold.unlock();
    std::exception_ptr failed;
    if (!skip) {
      try {
        job();
      } catch (...) {
        failed = std::current_exception();
      }
    }
    job = nullptr;  // what the job holds goes before the queue takes more
    hold.lock();
    // Only the first exception is kept; later ones are dropped.
    if (failed && !failure_) failure_ = failed;
    busy_ = false;
    changed_.notify_all();
  }
}

void TSerialWorker::Post(std::function<void()> job) {
  if (!thread_.joinable()) {
    job();
    return;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  // Woken by the notify after each job the worker finishes.
  changed_.wait(hold, [this] { return jobs_.size() < maxQueued_; });
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

void TSerialWorker::ThrowIfFailed() {
  if (!thread_.joinable()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  // exchange clears the failure, so the same exception is rethrown only once.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void TSerialWorker::Finish() {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> hold(mutex_);
  // The job being run counts too, through busy_, not only the queue.
  changed_.wait(hold, [this] { return jobs_.empty() && !busy_; });
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

namespace {

constexpr size_t kSplitPiece = size_t(1) << 20;
// The payload's decoding is left as it is: its work-file writes would shrink to
// a slice each, which costs more than it saves.
void StagedRangeBytes(SgnSink& sink, const uint8_t* d, size_t n) {
  FromOwnCache(d, n, [&sink](const uint8_t* slice, size_t k) { sink.rangeBytes(slice, k); });
}

}  // namespace

TSplitSgnSink::TSplitSgnSink(SgnSink& range, SgnSink& payload, bool threaded)
    : range_(range), payload_(payload), threaded_(threaded), rangeWorker_(threaded), payloadWorker_(threaded) {}

void TSplitSgnSink::rangeBytes(const uint8_t* d, size_t n) {
  if (!threaded_) {
    range_.rangeBytes(d, n);
    return;
  }
  // A full piece goes before a new run starts, so the payload bytes that follow
  // find their run in the same piece.
  if (piece_ && piece_->bytes.size() >= kSplitPiece) Dispatch();
  if (!piece_) piece_ = NewPiece();
  lastRange_ = d;
  lastRangeN_ = n;
  lastRangeAt_ = piece_->bytes.size();
  // The piece keeps its own copy because the workers read it after this call has returned.
  piece_->bytes.insert(piece_->bytes.end(), d, d + n);
  piece_->runs.push_back({false, lastRangeAt_, n});
}

void TSplitSgnSink::payloadBytes(const uint8_t* d, size_t n) {
  if (!threaded_) {
    payload_.payloadBytes(d, n);
    return;
  }
  if (!piece_) {
    piece_ = NewPiece();
    lastRange_ = nullptr;
  }
  // Payload bytes are range bytes the reader has just passed: mostly a part of
  // its last run, kept once.
  if (lastRange_ && d >= lastRange_ && d + n <= lastRange_ + lastRangeN_) {
    // For example, with the last range run at piece offset 1000, payload bytes at lastRange_ + 10
    // with n = 5 become a run at offset 1010, and nothing is copied.
    piece_->runs.push_back({true, lastRangeAt_ + size_t(d - lastRange_), n});
  } else {
    piece_->runs.push_back({true, piece_->bytes.size(), n});
    piece_->bytes.insert(piece_->bytes.end(), d, d + n);
  }
}

std::shared_ptr<TSplitSgnSink::Piece> TSplitSgnSink::NewPiece() {
  std::shared_ptr<Piece> piece = pieces_.Take();
  piece->bytes.clear();
  piece->runs.clear();
  // The extra MiB leaves room for the run that pushes a piece past kSplitPiece, since the dispatch
  // happens only on the next range call.
  piece->bytes.reserve(kSplitPiece + (size_t(1) << 20));
  return piece;
}

void TSplitSgnSink::Dispatch() {
  if (!piece_) return;
  std::shared_ptr<const Piece> piece = std::move(piece_);
  // Offsets into the dispatched piece do not hold in the next piece, so the payload match against
  // the last range run starts over.
  piece_.reset();
  lastRange_ = nullptr;
  // Both jobs share the piece; it returns to the pool when the later of the two lets it go.
  rangeWorker_.Post([this, piece] {
    for (const Piece::Run& r : piece->runs)
      if (!r.payload) StagedRangeBytes(range_, piece->bytes.data() + r.at, r.n);
  });
  payloadWorker_.Post([this, piece] {
    for (const Piece::Run& r : piece->runs)
      if (r.payload) payload_.payloadBytes(piece->bytes.data() + r.at, r.n);
  });
}

void TSplitSgnSink::Finish() {
  if (!threaded_) return;
  Dispatch();
  std::exception_ptr failed;
  // Waits for both workers even when the first throws, so neither is left running on a sink; the
  // first failure wins.
  for (TSerialWorker* w : {&rangeWorker_, &payloadWorker_}) {
    try {
      w->Finish();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

namespace {

constexpr size_t kEncodePiece = kParallelEncodePiece;

// Reads until the buffer is full or the source ends.
size_t ReadPiece(ByteSource& source, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const size_t k = source.Read(p + got, n - got);
    // Read may give fewer bytes than asked for; only 0 ends the loop.
    if (k == 0) break;
    got += k;
  }
  return got;
}

struct EncodeJob {
  std::shared_ptr<std::vector<uint8_t>> in;
  std::shared_ptr<std::vector<char>> text;
  bool done = false;
};

// The pieces' buffers, used again: fresh ones cost a page fault per page and
// their zeroing, for every byte of the payload.
struct EncodeBuffers {
  explicit EncodeBuffers(size_t inFlight) : in(inFlight + 1), text(inFlight + 2 * kRecycledPerWorker) {}
  TRecycled<std::vector<uint8_t>> in;
  TRecycled<std::vector<char>> text;
};

void Encode(EncodeJob& job) {
  job.text->resize(MimeEncodedPieceLength(job.in->size()) + 2);
  // Sized first to the bound for the piece, then trimmed to the length written. Releasing the
  // input returns its buffer to the pool as soon as it has been encoded.
  job.text->resize(MimeEncodePiece(job.in->data(), job.in->size(), job.text->data()));
  job.in.reset();
}

// Encoder threads that take the pieces in turn; the caller waits for each in order.
class EncoderPool {
 public:
  explicit EncoderPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~EncoderPool() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void Submit(const std::shared_ptr<EncodeJob>& job) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      waiting_.push_back(job);
    }
    changed_.notify_all();
  }
  void Await(const EncodeJob& job) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return job.done; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      changed_.wait(hold, [this] { return !waiting_.empty() || closing_; });
      // On closing, threads still encode whatever is waiting before they stop.
      if (waiting_.empty()) return;
      std::shared_ptr<EncodeJob> job = std::move(waiting_.front());
      waiting_.pop_front();
      hold.unlock();
      Encode(*job);
      hold.lock();
      // done is set under the same mutex that Await waits on, so its wake-up cannot be missed.
      job->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<EncodeJob>> waiting_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// The next piece of the source; the last one is shorter than a whole piece.
std::shared_ptr<EncodeJob> ReadJob(ByteSource& source, EncodeBuffers& buffers) {
  auto job = std::make_shared<EncodeJob>();
  job->in = buffers.in.Take();
  job->text = buffers.text.Take();
  job->in->resize(kEncodePiece);
  // A short piece marks the end. A source that ends exactly on a piece boundary gives one last
  // empty piece.
  job->in->resize(ReadPiece(source, job->in->data(), kEncodePiece));
  return job;
}

}  // namespace

void ParallelMimeEncode(ByteSource& source, const std::function<void(const TTextPiece&)>& deliver, unsigned encoders) {
  // Pieces in flight: enough for every encoder to have one more waiting.
  const size_t inFlight = size_t(encoders) + 2;
  EncodeBuffers buffers(inFlight);
  if (encoders == 0) {
    for (bool ended = false; !ended;) {
      const std::shared_ptr<EncodeJob> job = ReadJob(source, buffers);
      ended = job->in->size() < kEncodePiece;
      Encode(*job);
      deliver(job->text);
    }
    return;
  }
  EncoderPool pool(encoders);
  std::deque<std::shared_ptr<EncodeJob>> order;
  bool ended = false;
  // Reads ahead until inFlight pieces are pending, then waits for the oldest, so deliver sees
  // pieces in read order whichever encoder finished first.
  while (!ended || !order.empty()) {
    while (!ended && order.size() < inFlight) {
      std::shared_ptr<EncodeJob> job = ReadJob(source, buffers);
      ended = job->in->size() < kEncodePiece;
      pool.Submit(job);
      order.push_back(std::move(job));
    }
    const std::shared_ptr<EncodeJob> next = std::move(order.front());
    order.pop_front();
    pool.Await(*next);
    deliver(next->text);
  }
}
