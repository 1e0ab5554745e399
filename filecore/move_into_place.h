#pragma once
// A finished file put at its name, with one rule for a file already there. Within
// one file system a single rename; across file systems (EXDEV) a copy made through
// SafeFile beside the name (the source's mode bits and times, synced) and renamed
// into place by the same rule, then the source removed and its folder synced. The
// name itself is what is replaced or kept: a symbolic link there is a file there.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace filecore {

enum class AtTarget {
  kReplace,       // a file at the name is replaced in one step
  kNeverReplace,  // a file at the name stays, and the move fails with EEXIST
};

// Moves from to to by rule. copied (when given) hears the bytes copied so far on
// the road across file systems. False with errno set: from is then where it was,
// and to as it was; except when only removing from after a copy failed, which
// leaves the file at both names.
bool MoveIntoPlace(const std::string& from, const std::string& to, AtTarget rule,
                   const std::function<void(uint64_t)>& copied = {});

// The copy road on its own: the open regular file in (st its stat) copied through
// SafeFile into the folder open on dirfd as leaf, with its mode bits and times,
// synced and named by rule; in stays.
bool CopyIntoFolder(int in, const struct stat& st, int dirfd, const std::string& leaf, AtTarget rule,
                    const std::function<void(uint64_t)>& copied = {});

}  // namespace filecore
