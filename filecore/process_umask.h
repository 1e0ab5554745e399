#pragma once
// The process's file-creation mask, read without changing it: umask(2) can only
// be read by setting it, and a mask flipped to 0 for a moment gives a file that a
// worker thread creates meanwhile the wrong bits.
#include <sys/types.h>

namespace filecore {

// From /proc/self/status ("Umask:"); where that cannot be read, by a flip and
// back, under a lock that every such flip in the process shares.
mode_t ProcessUmask();

}  // namespace filecore
