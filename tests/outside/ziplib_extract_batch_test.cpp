// Many small files extracted by libunzlib.so, which writes them ahead in batches
// and syncs each batch together: the program must see what it sees when each file
// is written alone. At every callback each earlier file is under its name, whole,
// and no later one is; a cancel, a "no" to an overwrite question or a failing disk
// step in the middle of a batch leaves the earlier files whole, that file and (on
// a cancel) the later ones absent, and no hidden file; with one thread or many.
#include <algorithm>
#include <filesystem>

#include "outside/disk_fault_seam.h"
#include "outside_test_support.h"
#include "support/temp_dir.h"
#include "ziplib_harness.h"

using namespace ziptest;

namespace {

constexpr int kFiles = 40;

// f00..f19 in "a/", a folder entry "b/", then f20..f39 in "b/": the folder
// entry ends a batch, the files of "b/" start the next.
std::string NameOf(int i) { return std::string(i < 20 ? "a/f" : "b/f") + (i < 10 ? "0" : "") + std::to_string(i); }
std::string DataOf(int i) { return outsidetest::Random(500 + 37 * static_cast<size_t>(i), 900 + i); }

std::string ManyFiles() {
  std::vector<BuildEntry> entries;
  for (int i = 0; i < kFiles; ++i) {
    if (i == 20) entries.push_back({"b/", "", 0});
    entries.push_back({NameOf(i), DataOf(i), static_cast<uint16_t>(i % 3 == 0 ? 0 : 8)});
  }
  return BuildZip(entries).bytes;
}

// The index of the file a callback text names, -1 for none.
int IndexOf(const std::string& text) {
  for (int i = 0; i < kFiles; ++i)
    if (text == NameOf(i)) return i;
  return -1;
}

class ZipLibExtractBatch : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Libs().Loaded()) << dlerror();
    setenv("TARVI_THREADS", GetParam(), 1);
    archive_ = dir_.file("many.zip");
    WriteAll(archive_, ManyFiles());
    out_ = dir_.file("out");
    std::filesystem::create_directories(out_);
    job_.archive = archive_;
    job_.base = out_;
  }
  void TearDown() override { unsetenv("TARVI_THREADS"); }

  bool Whole(int i) const {
    const std::string p = out_ + "/" + NameOf(i);
    return std::filesystem::exists(p) && ReadText(p) == DataOf(i);
  }
  bool Absent(int i) const { return !std::filesystem::exists(out_ + "/" + NameOf(i)); }
  // Files before `from` whole, from `from` on absent except those in `kept`.
  void ExpectOnDisk(int from, const std::vector<int>& kept = {}) const {
    for (int i = 0; i < kFiles; ++i) {
      const bool keep = i < from || std::find(kept.begin(), kept.end(), i) != kept.end();
      EXPECT_TRUE(keep ? Whole(i) : Absent(i)) << NameOf(i);
    }
    for (const char* sub : {"", "/a", "/b"})
      if (std::filesystem::exists(out_ + sub)) {
        EXPECT_EQ(HiddenLeft(out_ + sub), std::vector<std::string>{}) << sub;
      }
  }

  TempDir dir_{"ziplibbatch"};
  std::string archive_, out_;
  ExtractJob job_;
};

TEST_P(ZipLibExtractBatch, EachFileIsInPlaceWholeBeforeTheNextOneIsAnnounced) {
  std::vector<std::string> wrong;
  Recorder r;
  r.onCall = [&](ZipCallbackRec& rec) {
    const std::string text(rec.Msg.Text, strnlen(rec.Msg.Text, sizeof rec.Msg.Text));
    int current = -1;
    if ((rec.Action & 0xFF) == ZIPCB_NEW_FILE) current = IndexOf(text);
    if ((rec.Action & 0xFF) == ZIPCB_MESSAGE && text.rfind("Extracted: ", 0) == 0)
      current = IndexOf(text.substr(11)) + 1;
    if (current < 0) return 0;
    for (int i = 0; i < kFiles; ++i)
      if (i < current ? !Whole(i) : !Absent(i)) wrong.push_back(text + ": " + NameOf(i));
    return 0;
  };
  ExtractJob verbose = job_;
  verbose.verbose = true;
  EXPECT_EQ(verbose.Run(r), kFiles) << r.Dump();
  EXPECT_EQ(wrong, std::vector<std::string>{});
  // Per file: announced, its bytes, extracted; then the end of the batch.
  std::vector<std::string> expected, seen;
  for (int i = 0; i < kFiles; ++i) {
    expected.push_back("1 " + NameOf(i) + " " + std::to_string(DataOf(i).size()));
    expected.push_back("2  " + std::to_string(DataOf(i).size()));
    expected.push_back("4 Extracted: " + NameOf(i) + " 0");
  }
  expected.push_back("3  0");
  for (const Event& e : r.events)
    if (e.code == ZIPCB_NEW_FILE || e.code == ZIPCB_PROGRESS || e.code == ZIPCB_MESSAGE || e.code == ZIPCB_END_BATCH)
      seen.push_back(std::to_string(e.code) + " " + e.text + " " + std::to_string(e.size));
  EXPECT_EQ(seen, expected);
  ExpectOnDisk(kFiles);
}

// A cancel at a file's announcement or its bytes, at the first file, in the
// middle of a batch, at a batch's first file and at the last.
TEST_P(ZipLibExtractBatch, ACancelLeavesTheEarlierFilesAndNothingElse) {
  for (const int code : {ZIPCB_NEW_FILE, ZIPCB_PROGRESS}) {
    for (const int at : {0, 7, 20, kFiles - 1}) {
      SCOPED_TRACE(std::to_string(code) + " at " + NameOf(at));
      std::filesystem::remove_all(out_);
      std::filesystem::create_directories(out_);
      int current = -1;
      Recorder r;
      r.onCall = [&](ZipCallbackRec& rec) {
        if ((rec.Action & 0xFF) == ZIPCB_NEW_FILE) current = IndexOf(rec.Msg.Text);
        return (rec.Action & 0xFF) == code && current == at ? -1 : 0;
      };
      EXPECT_EQ(job_.Run(r), at) << r.Dump();
      EXPECT_TRUE(r.Of(ZIPCB_END_BATCH).empty()) << r.Dump();
      ExpectOnDisk(at);
    }
  }
}

TEST_P(ZipLibExtractBatch, AnOverwriteQuestionInABatchIsAnsweredInItsTurn) {
  for (const int32_t answer : {0, 1, -1}) {  // no, yes, cancel
    SCOPED_TRACE(answer);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_ + "/a");
    WriteAll(out_ + "/" + NameOf(9), "the earlier file");
    ExtractJob ask = job_;
    ask.overwrite = false;
    Recorder r;
    r.onCall = [&](ZipCallbackRec& rec) {
      if ((rec.Action & 0xFF) != ZIPCB_OVERWRITE) return 0;
      // Asked when the files before it are in place and the later ones are not.
      EXPECT_TRUE(Whole(8) && Absent(10));
      if (answer < 0) return -1;
      rec.Size = answer;
      return 0;
    };
    const int32_t done = ask.Run(r);
    ASSERT_EQ(r.Of(ZIPCB_OVERWRITE).size(), 1u) << r.Dump();
    EXPECT_EQ(r.Of(ZIPCB_OVERWRITE)[0].text, NameOf(9));
    if (answer < 0) {
      EXPECT_EQ(done, 9);
      EXPECT_EQ(ReadText(out_ + "/" + NameOf(9)), "the earlier file");
      std::filesystem::remove(out_ + "/" + NameOf(9));
      ExpectOnDisk(9);
    } else if (answer == 0) {
      EXPECT_EQ(done, kFiles - 1);
      EXPECT_EQ(ReadText(out_ + "/" + NameOf(9)), "the earlier file");
      ASSERT_EQ(r.Of(ZIPCB_SKIPPED).size(), 1u) << r.Dump();
      for (int i = 0; i < kFiles; ++i)
        if (i != 9) {
          EXPECT_TRUE(Whole(i)) << NameOf(i);
        }
    } else {
      EXPECT_EQ(done, kFiles);
      ExpectOnDisk(kFiles);
    }
    if (answer >= 0) {
      EXPECT_EQ(HiddenLeft(out_ + "/a"), std::vector<std::string>{});
    }
  }
}

// A step of the writer fails for the sixth file, in the middle of the first
// batch, or for the 25th, in the second: that file is reported in its turn with
// the disk's error and is absent; every other file is whole.
TEST_P(ZipLibExtractBatch, AFailingDiskStepFailsItsFileInItsTurn) {
  for (const char* step : {"write", "close", "sync", "rename"}) {
    for (const int nth : {6, 25}) {
      const DiskFault f{step, nth, EIO};
      SCOPED_TRACE(f.Name());
      std::filesystem::remove_all(out_);
      std::filesystem::create_directories(out_);
      // Each file takes one step of each kind, so the nth step is the nth file's.
      const int failing = nth - 1;
      Recorder r;
      int32_t done = 0;
      {
        ScopedDiskFault fault(f);
        done = job_.Run(r);
      }
      EXPECT_EQ(done, kFiles - 1) << r.Dump();
      ASSERT_EQ(r.Of(ZIPCB_SKIPPED).size(), 1u) << r.Dump();
      EXPECT_EQ(r.Of(ZIPCB_SKIPPED)[0].text, NameOf(failing)) << r.Dump();
      // Reported before the next file is announced.
      size_t skipped = 0, next = 0;
      for (size_t i = 0; i < r.events.size(); ++i) {
        if (r.events[i].code == ZIPCB_SKIPPED) skipped = i;
        if (r.events[i].code == ZIPCB_NEW_FILE && r.events[i].text == NameOf(failing + 1)) next = i;
      }
      EXPECT_LT(skipped, next) << r.Dump();
      bool named = false;
      for (const Event& e : r.Of(ZIPCB_MESSAGE))
        named = named || (e.error == ZIPERR_WRITE && e.text.find(NameOf(failing)) != std::string::npos &&
                          e.text.find(strerrordesc_np(EIO)) != std::string::npos);
      EXPECT_TRUE(named) << r.Dump();
      std::vector<int> kept;
      for (int i = failing + 1; i < kFiles; ++i) kept.push_back(i);
      ExpectOnDisk(failing, kept);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ZipLibExtractBatch, ::testing::Values("1", "8"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string("T") + i.param; });

}  // namespace
