#include "support/stand_in_program.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

StandInProgram::StandInProgram(const std::string& name, int exitCode, bool onPath)
    : path_(dir_.file(name)), log_(dir_.file("arguments")), onPath_(onPath) {
  SetExitCode(exitCode);
  if (onPath_) {
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
}

StandInProgram::~StandInProgram() {
  if (onPath_) setenv("PATH", oldPath_.c_str(), 1);
}

void StandInProgram::SetExitCode(int exitCode) {
  // Written whole under another name and renamed: a run that starts meanwhile
  // finds the old script or the new one, never a part.
  const std::string next = path_ + ".new";
  WriteAll(next, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log_ + "'\nexit " + std::to_string(exitCode) + "\n");
  if (Run("chmod +x '" + next + "'") != 0 || std::rename(next.c_str(), path_.c_str()) != 0)
    throw std::runtime_error("cannot make the stand-in " + path_);
}

std::string StandInProgram::Arguments() const { return ReadText(log_); }

void StandInProgram::Forget() { std::remove(log_.c_str()); }
