#pragma once
// The kill point of the core's one test seam: where a test ends the process as a
// kill would leave the disk, at a step of its choosing.
#include "filecore/safe_file.h"

namespace filecore {

// Test seam: the environment variable TARVI_DISK_KILL="<step>:<nth>" (step write,
// close, sync, rename, or any for every step; nth counted from 1 over this
// process's steps since the variable last changed) ends the process with _exit(
// kKilledAtStep) at that step, before it is tried. InjectedFault asks it first.
inline constexpr int kKilledAtStep = 77;

// Ends the process when step is the kill point; returns otherwise.
void EndHereIfAsked(DiskStep step);

}  // namespace filecore
