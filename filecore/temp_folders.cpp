/*
 * Picks the root for work folders from TMPDIR, ignoring an empty or relative value, then makes a
 * new folder under it with mkdtemp, which fills in the six X's.
 */
#include "filecore/temp_folders.h"

#include <stdlib.h>

namespace filecore {

std::string TempRoot() {
  const char* env = getenv("TMPDIR");
  std::string root = env && *env == '/' ? env : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string MakePrivateFolder(const std::string& base, const std::string& prefix) {
  std::string pattern = base;
  if (!pattern.empty() && pattern.back() != '/') pattern += '/';
  pattern += prefix + "XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace filecore
