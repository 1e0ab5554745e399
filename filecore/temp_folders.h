#pragma once
// Private work folders: a new folder, mode 0700, under a name nobody could plant
// beforehand, for work files that are never renamed into a user's folder.
#include <string>

namespace filecore {

// The folder under which work folders are made: $TMPDIR when it is an absolute
// path, else /tmp; without a trailing slash.
std::string TempRoot();

// Makes base + "/" + prefix + six random characters (mode 0700) and returns its
// path; empty, errno set, when it cannot be made.
std::string MakePrivateFolder(const std::string& base, const std::string& prefix);

}  // namespace filecore
