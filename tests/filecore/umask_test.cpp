// The process's umask read without flipping it: the value is the mask, the mask
// is left alone, and files made on other threads meanwhile never get bits the
// mask takes away (a flip to 0 and back would give them 0666 now and then).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "filecore/process_umask.h"
#include "platform/atomic_file.h"
#include "support/temp_dir.h"

namespace {

TEST(ProcessUmask, ReadsEachMaskAndLeavesIt) {
  const mode_t old = umask(022);
  for (mode_t mask : {mode_t(0), mode_t(002), mode_t(022), mode_t(027), mode_t(077), mode_t(0777)}) {
    umask(mask);
    EXPECT_EQ(filecore::ProcessUmask(), mask);
    EXPECT_EQ(umask(mask), mask) << "the mask changed";
  }
  umask(old);
}

TEST(ProcessUmask, FilesMadeMeanwhileOnAnotherThreadKeepTheMask) {
  TempDir dir("umaskrace");
  const mode_t old = umask(077);
  std::atomic<bool> stop{false};
  std::atomic<int> loose{0};
  std::thread maker([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string path = dir.file("f" + std::to_string(i % 64));
      unlink(path.c_str());
      const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      if (fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ++loose;
      close(fd);
    }
  });
  for (int i = 0; i < 20000; ++i) (void)filecore::ProcessUmask();
  // The program's writer asks for it too, for each new file it makes.
  for (int i = 0; i < 200; ++i) WriteFileAtomically(QString::fromStdString(dir.file("w")), "w");
  stop = true;
  maker.join();
  umask(old);
  EXPECT_EQ(loose.load(), 0);
}

}  // namespace
