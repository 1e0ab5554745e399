#pragma once
// A stand-in for a program that the code under test starts (the desktop's opener,
// a program on an association's Exec line): a shell script in a private folder
// that appends each of its arguments, one per line, to a log and exits with a
// given code. With onPath its folder comes first on PATH while the object lives,
// so the code finds it by name.
#include <string>

#include "support/temp_dir.h"

class StandInProgram {
 public:
  explicit StandInProgram(const std::string& name, int exitCode = 0, bool onPath = true);
  ~StandInProgram();
  StandInProgram(const StandInProgram&) = delete;
  StandInProgram& operator=(const StandInProgram&) = delete;

  const std::string& path() const { return path_; }
  // Another exit code for the runs to come.
  void SetExitCode(int exitCode);
  // The arguments of every run so far, each followed by "\n"; forgotten by Forget.
  std::string Arguments() const;
  void Forget();

 private:
  TempDir dir_{"stand-in"};
  std::string path_, log_;
  bool onPath_;
  std::string oldPath_;
};
