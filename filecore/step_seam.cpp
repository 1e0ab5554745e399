/*
 * Reads the kill point from TARVI_DISK_KILL and ends the process with kKilledAtStep at the nth
 * disk step that matches it. The parsed spec and the running count sit in one mutex-guarded
 * static, and are parsed and counted afresh whenever the variable's text changes.
 */
#include "filecore/step_seam.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace filecore {

namespace {

struct KillPoint {
  std::mutex mu;
  std::string spec;
  int step = -1;  // -1: any step
  long nth = 0;   // 0: none
  long count = 0;
};

KillPoint& Kill() {
  static KillPoint k;
  return k;
}

void Parse(KillPoint& k, const char* text) {
  k.spec = text;
  k.nth = 0;
  k.count = 0;
  static constexpr const char* kNames[] = {"write", "close", "sync", "rename"};
  const char* colon = strchr(text, ':');
  if (!colon) return;
  const std::string name(text, colon);
  // An unknown step name stays -2 and returns with nth still 0, so the seam stays off.
  k.step = -2;
  if (name == "any") k.step = -1;
  for (int i = 0; i < 4; ++i)
    if (name == kNames[i]) k.step = i;
  if (k.step == -2) return;
  char* end = nullptr;
  const long nth = strtol(colon + 1, &end, 10);
  if (end != colon + 1 && *end == '\0' && nth > 0) k.nth = nth;
}

}  // namespace

void EndHereIfAsked(DiskStep step) {
  const char* text = getenv("TARVI_DISK_KILL");
  if (!text) return;
  KillPoint& k = Kill();
  std::lock_guard<std::mutex> lock(k.mu);
  if (k.spec != text) Parse(k, text);
  if (k.nth == 0 || (k.step >= 0 && k.step != static_cast<int>(step))) return;
  // Example: "sync:2" exits on the second sync across all threads; later steps never match again,
  // since count has passed nth.
  if (++k.count == k.nth) _exit(kKilledAtStep);
}

}  // namespace filecore
