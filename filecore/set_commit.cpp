#include "filecore/set_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "filecore/fd.h"
#include "filecore/safe_file.h"

namespace filecore {

namespace {

constexpr std::string_view kSetPrefix = ".tarvi-set-";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kKeptSuffix = ".kept";
// A journal with names that go is of the second kind; one without them keeps the
// first, which the recovery has always read.
constexpr std::string_view kMagic = "tarvi-set 1";
constexpr std::string_view kMagicWithRemovals = "tarvi-set 2";

struct Entry {
  std::string hidden, final, kept;  // hidden empty: the name goes
  bool hadEarlier = false;
  unsigned long long dev = 0, ino = 0;  // the new file's; for a name that goes, the earlier one's
  bool Goes() const { return hidden.empty(); }
};

// Journals of this process being carried out: never settled from outside.
std::mutex g_activeMu;
std::set<std::string> g_active;

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string Unique() { return std::string(kSetPrefix) + std::to_string(getpid()) + "-" + RandomPart(); }

// Names may hold any byte but "/" and NUL: the few that would break a line are
// percent-encoded.
std::string Encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == '%' || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out.empty() ? "%" : out;
}

bool Decode(std::string_view s, std::string& out) {
  out.clear();
  if (s == "%") return true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const std::string hex(s.substr(i + 1, 2));
    char* end = nullptr;
    const long v = strtol(hex.c_str(), &end, 16);
    if (end != hex.c_str() + 2) return false;
    out += static_cast<char>(v);
    i += 2;
  }
  return true;
}

std::string JournalText(const std::vector<Entry>& entries) {
  const bool removals = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.Goes(); });
  std::string text = std::string(removals ? kMagicWithRemovals : kMagic) + "\n";
  for (const Entry& e : entries)
    text += std::to_string(e.hadEarlier) + " " + std::to_string(e.dev) + " " + std::to_string(e.ino) + " " +
            Encode(e.hidden) + " " + Encode(e.final) + " " + Encode(e.kept) + "\n";
  return text + "end\n";
}

bool ParseJournal(const std::string& text, std::vector<Entry>& entries) {
  entries.clear();
  size_t at = 0;
  bool first = true, ended = false, removals = false;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) return false;
    const std::string_view line(text.data() + at, nl - at);
    at = nl + 1;
    if (first) {
      if (line != kMagic && line != kMagicWithRemovals) return false;
      removals = line == kMagicWithRemovals;
      first = false;
      continue;
    }
    if (line == "end") {
      ended = true;
      break;
    }
    std::vector<std::string_view> f;
    for (size_t p = 0; p <= line.size();) {
      const size_t sp = line.find(' ', p);
      const size_t e = sp == std::string_view::npos ? line.size() : sp;
      f.push_back(line.substr(p, e - p));
      p = e + 1;
    }
    if (f.size() != 6) return false;
    Entry e;
    e.hadEarlier = f[0] == "1";
    e.dev = strtoull(std::string(f[1]).c_str(), nullptr, 10);
    e.ino = strtoull(std::string(f[2]).c_str(), nullptr, 10);
    if (!Decode(f[3], e.hidden) || !Decode(f[4], e.final) || !Decode(f[5], e.kept)) return false;
    if (e.Goes() && (!removals || e.kept.empty())) return false;
    entries.push_back(std::move(e));
  }
  return ended && !entries.empty();
}

bool ReadWhole(int dirfd, const std::string& name, std::string& text) {
  const Fd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  text.clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0 && text.size() < (size_t(1) << 24)) text.append(buf, size_t(n));
  return n == 0;
}

bool Exists(int dirfd, const std::string& name, struct stat* st = nullptr) {
  struct stat s {};
  const bool there = fstatat(dirfd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0;
  if (st) *st = s;
  return there;
}

// Whether the final name holds the file of the entry: the new one, or for a name
// that goes, the earlier one.
bool HoldsFile(int dirfd, const Entry& e) {
  struct stat st {};
  return Exists(dirfd, e.final, &st) && st.st_dev == e.dev && st.st_ino == e.ino;
}

// Whether the entry's step was taken: the new file at its name, or the name gone.
bool Done(int dirfd, const Entry& e) { return e.Goes() ? !HoldsFile(dirfd, e) : HoldsFile(dirfd, e); }

// Completes the set when every step was taken (each final name holds its new
// file, each name that goes no longer its earlier one), else undoes it; then
// removes the journal. True when nothing is left to do.
bool Settle(int dirfd, const std::string& journal, const std::vector<Entry>& entries) {
  bool complete = true;
  for (const Entry& e : entries) complete = complete && Done(dirfd, e);
  bool ok = true;
  if (!complete) {
    // Backwards, so that a reader never meets an earlier part beside a later new one.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const Entry& e = *it;
      if (!e.kept.empty() && Exists(dirfd, e.kept)) {
        // Where the kept file is a link of the one at the name, rename does nothing.
        if (renameat(dirfd, e.kept.c_str(), dirfd, e.final.c_str()) != 0) ok = false;
      } else if (!e.hadEarlier && HoldsFile(dirfd, e)) {
        if (unlinkat(dirfd, e.final.c_str(), 0) != 0) ok = false;
      }
    }
    DiskSyncFolder(dirfd);
  }
  for (const Entry& e : entries)
    if (!e.kept.empty() && Exists(dirfd, e.kept) && unlinkat(dirfd, e.kept.c_str(), 0) != 0) ok = false;
  DiskSyncFolder(dirfd);
  if (!ok) return false;  // the journal stays for the next attempt
  const bool removed = unlinkat(dirfd, journal.c_str(), 0) == 0 || errno == ENOENT;
  DiskSyncFolder(dirfd);
  return removed;
}

class Active {
 public:
  explicit Active(std::string name) : name_(std::move(name)) {
    std::lock_guard<std::mutex> lock(g_activeMu);
    g_active.insert(name_);
  }
  ~Active() {
    std::lock_guard<std::mutex> lock(g_activeMu);
    g_active.erase(name_);
  }

 private:
  std::string name_;
};

bool IsActive(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_activeMu);
  return g_active.count(name) != 0;
}

// The pid in a set name, 0 when it has none.
pid_t PidOf(std::string_view name) {
  if (name.substr(0, kSetPrefix.size()) != kSetPrefix) return 0;
  long long v = 0;
  size_t i = kSetPrefix.size();
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && i < kSetPrefix.size() + 10; ++i)
    v = v * 10 + (name[i] - '0');
  return i < name.size() && name[i] == '-' && v > 0 && v <= 0x7fffffff ? static_cast<pid_t>(v) : 0;
}

}  // namespace

bool IsSetName(std::string_view name) {
  return PidOf(name) != 0 && (EndsWith(name, kJournalSuffix) || EndsWith(name, kKeptSuffix));
}

bool CommitSet(int dirfd, const std::vector<SetMember>& members) {
  if (members.empty()) return true;
  const std::string id = Unique();
  const std::string journal = id + std::string(kJournalSuffix);
  std::vector<Entry> entries;
  for (size_t i = 0; i < members.size(); ++i) {
    Entry e;
    e.hidden = members[i].hidden;
    e.final = members[i].final;
    struct stat st {};
    if (e.Goes()) {
      // A name that holds nothing has nothing to give up.
      if (!Exists(dirfd, e.final, &st)) continue;
      e.hadEarlier = true;
    } else {
      if (!Exists(dirfd, e.hidden, &st)) return false;
      e.hadEarlier = Exists(dirfd, e.final);
    }
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    if (e.hadEarlier) e.kept = id + "-" + std::to_string(i) + std::string(kKeptSuffix);
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return true;
  const Active active(journal);
  {
    SafeFile j;
    const std::string text = JournalText(entries);
    if (!j.CreateIn(dirfd) || !j.Write(text.data(), text.size()) || !j.Sync() || !j.RenameTo(journal, false))
      return false;
  }
  auto undo = [&] {
    const int err = errno;
    Settle(dirfd, journal, entries);
    errno = err;
    return false;
  };
  // The earlier files stay reachable until the set is whole: a hard link keeps
  // the name taken too; a file system without links gives the file up for that span.
  for (const Entry& e : entries) {
    if (!e.hadEarlier || e.Goes()) continue;
    if (linkat(dirfd, e.final.c_str(), dirfd, e.kept.c_str(), 0) == 0) continue;
    if (errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EXDEV) return undo();
    if (!DiskRename(dirfd, e.final, e.kept, false)) return undo();
  }
  DiskSyncFolder(dirfd);
  // In order, so that a reader never meets a later part of the new set beside
  // earlier parts of the old one.
  for (const Entry& e : entries)
    if (!e.Goes() && !DiskRename(dirfd, e.hidden, e.final, true)) return undo();
  // The names that go, only once every new file is in place: each is renamed to
  // its kept name, from which an undo brings it back.
  for (const Entry& e : entries)
    if (e.Goes() && !DiskRename(dirfd, e.final, e.kept, false)) return undo();
  DiskSyncFolder(dirfd);
  Settle(dirfd, journal, entries);
  return true;
}

int RecoverSets(int dirfd) {
  // A descriptor of its own: a dup would share (and leave at the end) the
  // caller's read position in the folder.
  const int own = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own < 0 ? nullptr : fdopendir(own);
  if (!dir) {
    if (own >= 0) close(own);
    return 0;
  }
  std::vector<std::string> journals;
  while (dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    const pid_t pid = PidOf(name);
    if (pid == 0 || !EndsWith(name, kJournalSuffix)) continue;
    const bool ended = pid == getpid() ? !IsActive(e->d_name) : kill(pid, 0) != 0 && errno == ESRCH;
    if (ended) journals.emplace_back(name);
  }
  closedir(dir);
  int settled = 0;
  for (const std::string& journal : journals) {
    std::string text;
    std::vector<Entry> entries;
    struct stat st {};
    if (fstatat(dirfd, journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid() || !ReadWhole(dirfd, journal, text) || !ParseJournal(text, entries))
      continue;
    settled += Settle(dirfd, journal, entries);
  }
  return settled;
}

int RecoverSetsIn(const std::string& folder) {
  const Fd dir = OpenFolder(folder);
  return dir.get() < 0 ? 0 : RecoverSets(dir.get());
}

}  // namespace filecore
