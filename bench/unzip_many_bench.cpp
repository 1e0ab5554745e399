// Extracting an archive of many small files with the ZIP component and
// libunzlib.so against `unzip -q` followed by `sync`: every file we extract is
// synced before it appears under its name, so the peer syncs too.
//
//   unzip_many_bench [files, default 20000] [bytes each, default 1024] [rounds, default 5]
//                    [work folder, default $TMPDIR or /tmp] [files a folder, default 100]
//   (build the targets unzip_many_bench and unzlib)
//
// The archive is made by `zip -r -q` from a folder of that many files of random
// bytes. Each round extracts it once with ours and once with the peer, each into
// a new folder after a sync, and removes both; the medians of ours, of the peer
// and of the rounds' ratios are printed (target: a ratio of at most 2), with the
// peak resident memory of the process. The extracted files are compared with the
// peer's in the first round.
#include <sys/resource.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/fake_ui_services.h"
#include "zip/zip_archiver.h"

using bench::Seconds;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double TimeShell(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (!bench::Sh(cmd)) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return Seconds(t0);
}

void MakeFolder(const std::string& dir, long files, size_t bytes, long perFolder) {
  std::mt19937_64 gen(4242);
  std::string data(bytes, '\0');
  for (long i = 0; i < files; ++i) {
    const std::string sub = dir + "/d" + std::to_string(i / perFolder);
    if (i % perFolder == 0) std::filesystem::create_directories(sub);
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(sub + "/f" + std::to_string(i) + ".dat", std::ios::binary).write(data.data(), data.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const char* tmp = getenv("TMPDIR");
  const std::string base = argc > 4 && *argv[4] ? argv[4] : (tmp && *tmp ? tmp : "/tmp");
  const long perFolder = std::max(1L, argc > 5 ? std::strtol(argv[5], nullptr, 10) : 100);
  const std::string work = base + "/tarvi-unzip-many-" + std::to_string(getpid());
  const std::string archive = work + "/many.zip";
  std::filesystem::create_directories(work + "/src");
  MakeFolder(work + "/src", files, bytes, perFolder);
  TimeShell("cd '" + work + "/src' && zip -r -q ../many.zip .");
  std::printf("%ld files of %zu bytes, %ld a folder, %d rounds\n", files, bytes, perFolder, rounds);
  FakeUiServices ui;

  std::vector<double> ours, peer, ratio;
  for (int r = 0; r < rounds; ++r) {
    const std::string outOurs = work + "/x-ours", outPeer = work + "/x-peer";
    std::filesystem::create_directories(outOurs);
    TimeShell("sync");
    TZipArchiver zip;
    zip.SetZipFileName(QString::fromStdString(archive));
    zip.SetExtrBaseDir(QString::fromStdString(outOurs));
    zip.SetExtrOptions({ExtrOverWrite, ExtrDirNames});
    auto t0 = std::chrono::steady_clock::now();
    const int32_t xr = zip.Extract();
    const double o = Seconds(t0);
    if (xr != 0 || zip.ProcessedCount() != files) {
      std::fprintf(stderr, "Extract failed: %d, %d files: %s\n", xr, zip.ProcessedCount(),
                   zip.Message().toStdString().c_str());
      return 1;
    }
    TimeShell("sync");
    const double p = TimeShell("unzip -q -o '" + archive + "' -d '" + outPeer + "' && sync");
    if (r == 0 && !bench::Sh("diff -r -q '" + outOurs + "' '" + outPeer + "'")) {
      std::fprintf(stderr, "the extracted files differ\n");
      return 1;
    }
    std::printf("round %d: ours %.2f s, unzip + sync %.2f s, ratio %.2f\n", r + 1, o, p, o / p);
    std::fflush(stdout);
    ours.push_back(o);
    peer.push_back(p);
    ratio.push_back(o / p);
    std::filesystem::remove_all(outOurs);
    std::filesystem::remove_all(outPeer);
  }
  std::printf("median: ours %.2f s, unzip + sync %.2f s, ratio %.2f (target 2)\n", Median(ours), Median(peer),
              Median(ratio));
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory of the program: %ld MiB\n", ru.ru_maxrss / 1024);
  std::filesystem::remove_all(work);
  return 0;
}
