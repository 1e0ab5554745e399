/*
 * Supports the ZIP libraries around the format. Callback fills one reused record per call to the
 * program and latches a cancel, so every later send returns false and Finish sends the single
 * "aborted" notice. CheckEntryName turns an entry name into path components or a refusal, and
 * WildcardMatch compares names with patterns. Smaller helpers cover text bounding, errno text,
 * path splitting, write-behind syncing, password wiping and moving files to the trash.
 */
#include "lib_support.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "filecore/safe_file.h"
#include "filecore/trash.h"
#include "interfaces/ziplib_errors.h"

namespace zipcommon {

void PutText(char* dst, size_t cap, std::string_view text) {
  // Keeps one byte for the NUL, so cap must be at least 1.
  size_t n = std::min(text.size(), cap - 1);
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

bool Callback::Send(int code, int32_t error, uint32_t size, std::string_view text, int sysError) {
  if (aborted_) return false;
  // Zeroing clears the previous answer, so slots not set here do not carry old values.
  std::memset(&rec_, 0, sizeof rec_);
  rec_.Instance = instance_;
  rec_.SysError = sysError;
  rec_.IsZip = isZip_ ? 1 : 0;
  rec_.Action = code;
  rec_.Error = error;
  rec_.Size = static_cast<int32_t>(size);
  PutText(rec_.Msg.Text, sizeof rec_.Msg.Text, text);
  // A cancel answer latches: later Sends return false without calling the program.
  if (fn_(&rec_) == ZIPABI_CANCEL) aborted_ = true;
  return !aborted_;
}

bool Callback::SendFilled(const ZipCallbackRec& filled) {
  if (aborted_) return false;
  // Instance and IsZip replace whatever the caller put there, so the record always names this
  // operation.
  rec_ = filled;
  rec_.Instance = instance_;
  rec_.IsZip = isZip_ ? 1 : 0;
  if (fn_(&rec_) == ZIPABI_CANCEL) aborted_ = true;
  return !aborted_;
}

void Callback::Finish() {
  // Sends the notice at most once, and only after an abort.
  if (!aborted_ || finished_) return;
  finished_ = true;
  std::memset(&rec_, 0, sizeof rec_);
  rec_.Instance = instance_;
  rec_.IsZip = isZip_ ? 1 : 0;
  rec_.Action = ZIPCB_MESSAGE;
  rec_.Error = ZIPERR_ABORTED;
  PutText(rec_.Msg.Text, sizeof rec_.Msg.Text, "Operation aborted");
  (void)fn_(&rec_);
}

void WriteBehind::Written(int fd, uint64_t end) {
  constexpr uint64_t kStep = uint64_t(16) << 20;
  // For example, with from_ at 0, end 10 MiB returns at once; end 20 MiB starts write-out of bytes
  // 0 to 20 MiB, and from_ moves to 20 MiB.
  if (end < from_ + kStep) return;
  sync_file_range(fd, static_cast<off_t>(from_), static_cast<off_t>(end - from_), SYNC_FILE_RANGE_WRITE);
  from_ = end;
}

void WipeString(std::string& s) {
  // Writes through volatile so the compiler cannot drop the stores before the clear.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

std::string ErrnoText(int err) {
  char buf[256];
  // The char* result may point into buf or to a static string; it is copied before buf goes out of
  // scope.
  return strerror_r(err, buf, sizeof buf);
}

void SplitPath(const std::string& path, std::string& folder, std::string& leaf) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    leaf = path;
  } else {
    // "/a" gives folder "/" and leaf "a"; "a/" gives an empty leaf.
    folder = slash == 0 ? "/" : path.substr(0, slash);
    leaf = path.substr(slash + 1);
  }
}

SafeName CheckEntryName(std::string_view name) {
  SafeName out;
  if (name.empty()) {
    out.refusal = "empty entry name";
    return out;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    // C2 80 to C2 9F are the UTF-8 forms of the C1 controls U+0080 to U+009F.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      out.refusal = "control character in the entry name";
      return out;
    }
  }
  if (name[0] == '/' || name[0] == '\\') {
    out.refusal = "absolute entry name";
    return out;
  }
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    out.refusal = "drive letter in the entry name";
    return out;
  }
  std::string_view rest = name;
  // Only one trailing separator is removed, so "a//" still ends in an empty part and is refused.
  if (rest.back() == '/' || rest.back() == '\\') {
    out.isFolder = true;
    rest.remove_suffix(1);
  }
  size_t start = 0;
  while (true) {
    size_t sep = rest.find_first_of("/\\", start);
    std::string_view part = rest.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (part.empty()) {
      out.refusal = "empty folder name in the entry name";
      out.parts.clear();
      return out;
    }
    if (part == "." || part == "..") {
      out.refusal = "\".\" or \"..\" in the entry name";
      out.parts.clear();
      return out;
    }
    out.parts.emplace_back(part);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

namespace {
size_t Utf8Len(unsigned char c) {
  // A stray continuation byte or an invalid lead byte counts as one byte.
  return c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
}
}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative matcher with one backtrack point: linear in practice, never
  // exponential on hostile patterns.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += std::min(Utf8Len(static_cast<unsigned char>(name[n])), name.size() - n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      // After a mismatch, the last '*' takes one more whole character of the name and matching
      // restarts just after it.
      p = starP + 1;
      starN += std::min(Utf8Len(static_cast<unsigned char>(name[starN])), name.size() - starN);
      n = starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace zipcommon

namespace zipcommon {

bool MoveToTrash(const std::string& path, std::string& why) {
  if (filecore::MoveToTrash(path)) return true;
  // The reason is the text of errno as the failed trash move left it.
  why = ErrnoText(errno);
  return false;
}

}  // namespace zipcommon
