#pragma once
// Two more ways in for a test, asked by InjectedFault before the variable
// TARVI_DISK_FAULT: a hook installed in this process (the program's own seam
// forwards to it, so one injector counts and fails the core's steps and its own),
// and a point at which the process ends as a killed one would.
#include "filecore/safe_file.h"

namespace filecore {

// Test seam: a non-zero result is the errno with which the step fails, untried.
// Returns the hook it replaces; nullptr ends the injection.
using FaultHook = int (*)(DiskStep);
FaultHook SetFaultHook(FaultHook hook);

// Test seam: the environment variable TARVI_DISK_KILL="<step>:<nth>" (step write,
// close, sync, rename, or any for every step; nth counted from 1 over this
// process's steps since the variable last changed) ends the process with _exit(
// kKilledAtStep) at that step, before it is tried, as a kill would leave the disk.
inline constexpr int kKilledAtStep = 77;

// The hook's errno, after ending the process at the kill point: 0 to go on.
int HookedFault(DiskStep step);

}  // namespace filecore
