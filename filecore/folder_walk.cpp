#include "filecore/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filecore/fd.h"

namespace filecore {

bool ForEachEntry(int dirfd, const std::function<bool(const char*, unsigned char)>& visit) {
  // A walk of its own: readdir's position belongs to the descriptor, so the
  // caller's is left alone.
  Fd own(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = own ? fdopendir(own.get()) : nullptr;
  if (!dir) return false;
  own.Release();
  errno = 0;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!visit(e->d_name, e->d_type)) break;
  }
  const int err = errno;
  closedir(dir);
  errno = err;
  return err == 0;
}

bool ForEachEntry(const std::string& folder, const std::function<bool(const char*, unsigned char)>& visit) {
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ForEachEntry(dir.get(), visit);
}

}  // namespace filecore
