#pragma once
// ASCII case folding for names the system compares without regard to case
// (library file names, stored-name suffixes): only A-Z change, every other byte
// (a UTF-8 or code page byte above 127 included) stays as it is, whatever the
// locale.
#include <string>

namespace filecore {

inline std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace filecore
