// Fuzz entry for the self-extractor stub's reader: the input is a stub's whole
// file (a program, the settings record and the archive behind it). It is read as
// the stub reads its own file and extracted into a fresh folder, with standard
// input ended (no question is answered yes) and the command line never run.
// Beyond the sanitizers, nothing may appear outside that folder and no link may
// be made.
//
// The stub is one program with its helpers in its own file: that file is taken in
// here whole, its main under another name, so the entry calls the same code.
#define main sfx_stub_main
#include "outside/sfxstub/sfx_stub.cpp"
#undef main

#include "fuzz_support.h"

namespace {

// No link, device or executable file anywhere under path.
void CheckOnlyPlainFiles(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  fuzzsupport::Require(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
  if (S_ISREG(st.st_mode)) {
    fuzzsupport::Require((st.st_mode & 07111) == 0);
    return;
  }
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      CheckOnlyPlainFiles(path + "/" + e->d_name);
    }
    closedir(d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    fuzzsupport::Require(std::freopen("/dev/null", "r", stdin) != nullptr);
    std::cout.setstate(std::ios::failbit);
    std::cerr.setstate(std::ios::failbit);
    return true;
  }();
  (void)quiet;
  const std::string& root = fuzzsupport::Root("sfx");
  const std::string self = root + "/stub.exe";
  const std::string out = root + "/out";
  fuzzsupport::WriteFile(self, data, size);
  const int fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  fuzzsupport::Require(fd >= 0);
  Directory dir;
  Settings s;
  std::string why;
  if (ReadCarriedArchive(fd, dir, s, why)) ExtractAll(fd, dir, s, out);
  close(fd);
  // The root holds the stub's file and the folder, nothing else.
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      fuzzsupport::Require(n == "." || n == ".." || n == "stub.exe" || n == "out");
    }
    closedir(d);
  }
  CheckOnlyPlainFiles(out);
  fuzzsupport::RemoveTree(out);
  return 0;
}
