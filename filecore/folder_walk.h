#pragma once
// The one walk over a folder's entries: each name once, "." and ".." left out,
// with the entry's type as the folder reports it (DT_UNKNOWN on file systems that
// do not; the caller then asks fstatat).
#include <functional>
#include <string>

namespace filecore {

// Calls visit(name, type) for each entry of the folder open on dirfd, which stays
// open and the caller's; visit returns false to stop the walk. False with errno
// when the folder cannot be read.
bool ForEachEntry(int dirfd, const std::function<bool(const char* name, unsigned char type)>& visit);
// The same for the folder at path.
bool ForEachEntry(const std::string& folder, const std::function<bool(const char* name, unsigned char type)>& visit);

}  // namespace filecore
