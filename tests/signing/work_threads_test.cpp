// The engine's worker threads: whatever their number, the text, the digest's
// bytes and the payload's bytes come out exactly as one thread makes them.
#include "signing/work_threads.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "container_fixture.h"
#include "signing/base64.h"
#include "signing/container.h"

namespace {

std::string OneThreadText(const std::vector<uint8_t>& data) {
  QByteArray text;
  MemorySource source(data.data(), data.size());
  ByteArraySink sink(text);
  MimeEncodeStream(source, sink);
  return text.toStdString();
}

// Sizes around the lines, the 2304-byte blocks and the encoders' pieces, where
// a text could gain or lose a CR LF.
TEST(ParallelMimeEncode, GivesTheStreamEncodersTextForEveryCount) {
  const size_t p = kParallelEncodePiece;
  const std::vector<uint8_t> data = TestRandomBytes(5 * p + 5000, 3);
  for (size_t n : {size_t(0), size_t(1), size_t(47), size_t(48), size_t(2303), size_t(2304), size_t(2305), p - 1, p,
                   p + 1, p + 2304, 3 * p, 3 * p + 48, 5 * p + 5000}) {
    const std::vector<uint8_t> in(data.begin(), data.begin() + ptrdiff_t(n));
    const std::string expected = OneThreadText(in);
    for (unsigned encoders : {0u, 1u, 3u, 8u}) {
      SCOPED_TRACE("size " + std::to_string(n) + ", encoders " + std::to_string(encoders));
      MemorySource source(in.data(), in.size());
      std::string text;
      size_t pieces = 0;
      ParallelMimeEncode(
          source,
          [&](const TTextPiece& piece) {
            text.append(piece->data(), piece->size());
            ++pieces;
          },
          encoders);
      EXPECT_TRUE(text == expected);
      EXPECT_EQ(pieces, n / p + 1);
    }
  }
}

// A source that fails part way: the failure reaches the caller after the
// encoders have stopped, with the text of the pieces before it handed over.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(size_t failAt) : failAt_(failAt) {}
  size_t Read(void* buffer, size_t max) override {
    if (done_ >= failAt_) throw EReadError();
    const size_t k = std::min(max, failAt_ - done_);
    std::memset(buffer, 'x', k);
    done_ += k;
    return k;
  }

 private:
  size_t failAt_, done_ = 0;
};

TEST(ParallelMimeEncode, ASourceFailureReachesTheCaller) {
  for (unsigned encoders : {0u, 4u}) {
    FailingSource source(3 * kParallelEncodePiece + 100);
    size_t handed = 0;
    EXPECT_THROW(ParallelMimeEncode(
                     source, [&](const TTextPiece& piece) { handed += piece->size(); }, encoders),
                 EReadError);
    EXPECT_LE(handed, MimeEncodedPieceLength(3 * kParallelEncodePiece));
  }
}

TEST(TSerialWorker, RunsInOrderAndRethrowsTheFirstFailure) {
  for (bool threaded : {false, true}) {
    TSerialWorker w(threaded, 2);
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i) w.Post([&seen, i] { seen.push_back(i); });
    w.Finish();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[size_t(i)], i);
  }
  TSerialWorker w(true);
  std::atomic<int> after{0};
  w.Post([] { throw std::runtime_error("first"); });
  w.Post([&] { ++after; });
  EXPECT_THROW(w.Finish(), std::runtime_error);
  EXPECT_EQ(after.load(), 0);  // the jobs after a failure are dropped
  w.Finish();                  // and the failure is told once
}

// Blocks come back for the next Take once their last holder lets go, on any
// thread; the spares beyond the count kept, and a block let go after the pool's
// owner is gone, are freed (the sanitizer trees catch a use after free or a leak).
TEST(TRecycled, GivesBackWhatTheLastHolderLetGo) {
  auto pool = std::make_unique<TRecycled<std::vector<uint8_t>>>(2);
  std::shared_ptr<std::vector<uint8_t>> a = pool->Take(), b = pool->Take(), c = pool->Take();
  a->assign(size_t(1) << 20, 1);
  const uint8_t* const aBytes = a->data();
  std::shared_ptr<std::vector<uint8_t>> alsoA = a;
  a.reset();
  EXPECT_NE(pool->Take().get(), alsoA.get());  // still held
  {
    TSerialWorker w(true);
    w.Post([held = std::move(alsoA)] {});
    w.Finish();
  }
  std::shared_ptr<std::vector<uint8_t>> again = pool->Take();
  EXPECT_EQ(again->data(), aBytes);  // the same memory, as its last holder left it
  EXPECT_EQ(again->size(), size_t(1) << 20);
  b.reset();
  c.reset();  // the third spare is over the count kept: freed
  pool.reset();
  again.reset();  // outlived its pool's owner
}

// Collects what the reader hands over.
struct Collect : SgnSink {
  std::string range, payload;
  void rangeBytes(const uint8_t* d, size_t n) override { range.append(reinterpret_cast<const char*>(d), n); }
  void payloadBytes(const uint8_t* d, size_t n) override { payload.append(reinterpret_cast<const char*>(d), n); }
};

// The reader's small blocks split the payload in every way against the pieces.
TEST(TSplitSgnSink, HandsEachSinkItsBytesInTheReadersOrder) {
  for (size_t payload : {size_t(0), size_t(100), size_t(3) << 20}) {
    const std::string text = TestPlainContainer(payload, 2).text();
    for (size_t block : {size_t(4096), size_t(65537), size_t(1) << 20}) {
      SCOPED_TRACE("payload " + std::to_string(payload) + ", block " + std::to_string(block));
      SgnReadOptions options;
      options.blockSize = block;
      Collect direct;
      SgnLayout expected;
      SgnMemorySource a(text);
      ASSERT_TRUE(ReadSignedContainer(a, expected, &direct, options));
      for (bool threaded : {false, true}) {
        Collect range, pay;
        TSplitSgnSink split(range, pay, threaded);
        SgnLayout layout;
        SgnMemorySource b(text);
        ASSERT_TRUE(ReadSignedContainer(b, layout, &split, options));
        split.Finish();
        EXPECT_TRUE(range.range == direct.range);
        EXPECT_TRUE(pay.payload == direct.payload);
        EXPECT_TRUE(range.payload.empty() && pay.range.empty());
      }
    }
  }
}

// What one reading of a container gives: its verdict and every byte the sinks saw.
struct SplitReading {
  bool wellFormed = false;
  SgnFault fault = SgnFault::None;
  int64_t faultOffset = -1;
  size_t signers = 0;
  std::string range, payload;
  bool operator==(const SplitReading&) const = default;
};

SplitReading ReadThrough(const std::string& text, size_t block, int split) {
  SgnReadOptions options;
  options.blockSize = block;
  SgnLayout layout;
  SgnMemorySource source(text);
  SplitReading r;
  Collect range, pay;
  if (split < 0) {
    r.wellFormed = ReadSignedContainer(source, layout, &range, options);
    pay.payload = range.payload;
  } else {
    TSplitSgnSink sink(range, pay, split > 0);
    r.wellFormed = ReadSignedContainer(source, layout, &sink, options);
    sink.Finish();
  }
  r.fault = layout.fault;
  r.faultOffset = layout.faultOffset;
  r.signers = layout.signers.size();
  r.range = range.range;
  r.payload = pay.payload;
  return r;
}

// Malformed files as well as sound ones: the fuzz seeds, every malformed case the
// tests know, and large containers broken deep inside their payload (past the
// slices a worker copies the bytes in) or cut short there. Through the split,
// threaded or not, the reader names the same fault at the same place, and each
// sink gets the same bytes as without it.
TEST(TSplitSgnSink, KeepsTheReadersVerdictAndBytesForMalformedFiles) {
  std::vector<std::pair<std::string, std::string>> files;
  const QDir corpus(QStringLiteral(TARVI_SOURCE_DIR "/tests/signing/fuzz/corpus"));
  for (const QString& name : corpus.entryList(QDir::Files)) {
    QFile f(corpus.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    files.emplace_back(name.toStdString(), f.readAll().toStdString());
  }
  ASSERT_FALSE(files.empty());
  for (const MalformedContainer& m : MalformedContainerCases()) files.emplace_back(m.name, m.text);
  const std::string large = TestPlainContainer(size_t(3) << 20, 2).text();
  const size_t payloadAt = large.find("<![CDATA[");
  ASSERT_NE(payloadAt, std::string::npos);
  for (size_t at : {payloadAt + 70000, payloadAt + (size_t(1) << 20) + 5, large.size() / 2}) {
    std::string bad = large;
    bad[at] = '*';
    files.emplace_back("bad byte at " + std::to_string(at), bad);
    std::string noLf = large;
    noLf.erase(noLf.find("\r\n", at) + 1, 1);
    files.emplace_back("CR without LF after " + std::to_string(at), noLf);
    files.emplace_back("cut at " + std::to_string(at), large.substr(0, at));
  }
  files.emplace_back("sound", large);
  for (const auto& [name, text] : files) {
    for (size_t block : {size_t(4096), size_t(1) << 20}) {
      SCOPED_TRACE(name + ", block " + std::to_string(block));
      const SplitReading direct = ReadThrough(text, block, -1);
      EXPECT_TRUE(ReadThrough(text, block, 0) == direct);
      EXPECT_TRUE(ReadThrough(text, block, 1) == direct);
    }
  }
}

}  // namespace
