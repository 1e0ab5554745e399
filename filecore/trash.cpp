/*
 * Puts a file into the freedesktop trash of its own volume, and takes it back out. PutInTrash
 * resolves the path's folder and picks a trash with TrashFor: the home trash when it shares the
 * file's device, else a per-user folder at the volume's top. It writes the .trashinfo record
 * through WriteRecord first, then moves, links or copies the file under the same name in files; a
 * failed placement removes the record. RecordOf derives a record's path from an entry's path, so
 * restore and drop need only that one path.
 */
#include "filecore/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "filecore/fd.h"
#include "filecore/move_into_place.h"
#include "filecore/safe_file.h"

namespace filecore {

namespace {

// Walks up one parent at a time while the parent stays on the same device, which stops at the
// mount point. Empty when path itself cannot be stat'ed. Example: /mnt/usb/a on its own device
// stops at /mnt/usb, because / is on another device.
std::string DefaultTopFolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::string();
  std::string top = path;
  while (top != "/") {
    std::string parent, leaf;
    SplitFolder(top, parent, leaf);
    struct stat up {};
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    top = parent;
  }
  return top;
}

// Swapped atomically by SetTopFolderLookup and loaded once per TrashFor call.
std::atomic<TopFolderLookup> g_topFolder{&DefaultTopFolder};

// Sets errno and yields false in one expression, as in "ok || Fail(E)".
bool Fail(int err) {
  errno = err;
  return false;
}

// A folder of this user's trash, made when missing: a real folder (no link) that
// belongs to this user.
bool OwnFolder(const std::string& path) {
  // EEXIST passes on to the lstat check, so a symbolic link or another user's folder at that name
  // gives EACCES.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return Fail(EACCES);
  return true;
}

// Makes missing parents first by recursion, each with mode 0700; an existing non-folder on the way
// gives ENOTDIR. A bare name splits to ".", which exists and ends the recursion.
bool MakePath(const std::string& path) {
  if (path.empty() || path == "/") return true;
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || Fail(ENOTDIR);
  std::string parent, leaf;
  SplitFolder(path, parent, leaf);
  if (parent != path && !MakePath(parent)) return false;
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// Empty when neither variable holds an absolute path; TrashFor then skips the home trash.
std::string HomeData() {
  if (const char* x = getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  if (const char* h = getenv("HOME"); h && *h == '/') return std::string(h) + "/.local/share";
  return std::string();
}

// The trash for a file on device dev: its folder in *trash.
bool TrashFor(const std::string& absolute, dev_t dev, std::string* trash) {
  const std::string data = HomeData();
  struct stat st {};
  // The home trash is used only when its data folder is on the file's device, so the move can be a
  // rename.
  if (!data.empty() && MakePath(data) && stat(data.c_str(), &st) == 0 && st.st_dev == dev) {
    *trash = data + "/Trash";
    return OwnFolder(*trash);
  }
  const std::string top = g_topFolder.load()(absolute);
  if (top.empty()) return Fail(ENOENT);
  // A top of "/" gives an empty base, so the names start at "/.Trash".
  const std::string base = top == "/" ? std::string() : top;
  const std::string uid = std::to_string(geteuid());
  struct stat shared {};
  // The shared .Trash counts only when it is a real folder with the sticky bit and the per-uid
  // folder in it can be made and is owned; otherwise .Trash-uid is used.
  if (lstat((base + "/.Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX) &&
      OwnFolder(base + "/.Trash/" + uid)) {
    *trash = base + "/.Trash/" + uid;
  } else {
    *trash = base + "/.Trash-" + uid;
    if (!OwnFolder(*trash)) return false;
  }
  if (stat(trash->c_str(), &st) != 0) return false;
  // The chosen trash must be on the file's device, else EXDEV.
  return st.st_dev == dev || Fail(EXDEV);
}

// Keeps letters, digits and "/-_.~" and writes every other byte as %XX in uppercase. Example: a
// space becomes %20, and the byte 0xC3 becomes %C3.
std::string PercentEncode(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The record for absolute, under a name free in both "files" and "info", written
// whole: false (errno set, no record left) when any step fails.
bool WriteRecord(const std::string& absolute, const std::string& leaf, int filesFd, int infoFd, std::string* name) {
  char when[32];
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  const std::string text = "[Trash Info]\nPath=" + PercentEncode(absolute) + "\nDeletionDate=" + when + "\n";
  // Tries leaf, leaf.1, leaf.2 and so on up to leaf.9999. A name taken in files is skipped, and
  // one taken in info makes the non-replacing rename fail with EEXIST, so the next name is tried.
  for (int k = 0; k < 10000; ++k) {
    const std::string candidate = k == 0 ? leaf : leaf + "." + std::to_string(k);
    struct stat st {};
    if (fstatat(filesFd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    // Made whole under a hidden name and then named, never replacing a record: a
    // kill part-way leaves no empty record, only a hidden file the next write there removes.
    SafeFile record;
    if (!record.CreateIn(infoFd, 0600) || !record.Write(text.data(), text.size()) || !record.Sync()) return false;
    if (record.RenameTo(candidate + ".trashinfo", false)) {
      *name = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return Fail(EEXIST);
}

enum class How { kMove, kLink };

bool PutInTrash(const std::string& path, How how, std::string* inTrash) {
  std::string folder, leaf;
  SplitFolder(path, folder, leaf);
  // Only the folder is resolved, not the leaf, so a symbolic link at path goes to the trash itself
  // rather than its target.
  std::unique_ptr<char, decltype(&free)> real(realpath(folder.c_str(), nullptr), &free);
  if (!real || leaf.empty()) return false;
  const std::string realFolder = real.get();
  const std::string absolute = (realFolder == "/" ? std::string() : realFolder) + "/" + leaf;
  struct stat st {};
  if (lstat(absolute.c_str(), &st) != 0) return false;
  std::string trash;
  if (!TrashFor(absolute, st.st_dev, &trash)) return false;
  if (!OwnFolder(trash + "/files") || !OwnFolder(trash + "/info")) return false;
  const Fd source = OpenFolder(realFolder), files(OpenFolder(trash + "/files")), info(OpenFolder(trash + "/info"));
  if (source.get() < 0 || files.get() < 0 || info.get() < 0) return false;
  std::string name;
  // The record comes first, so the file never sits in files without one.
  if (!WriteRecord(absolute, leaf, files.get(), info.get(), &name)) return false;
  bool placed = false;
  if (how == How::kMove) {
    placed = DiskRename(source.get(), leaf, files.get(), name, false);
  } else if (linkat(source.get(), leaf.c_str(), files.get(), name.c_str(), 0) == 0) {
    placed = true;
  } else if (errno == EPERM || errno == EMLINK || errno == ENOTSUP || errno == EXDEV) {
    // No links here: a synced copy, by the move's own copy road.
    const Fd in(openat(source.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // The copy is made only for a regular file, and never over a name already in files.
    placed = in.get() >= 0 && S_ISREG(st.st_mode) &&
             CopyIntoFolder(in.get(), st, files.get(), name, AtTarget::kNeverReplace);
  }
  if (!placed) {
    // errno is saved before the unlink and the sync can change it; EIO when no step set one.
    const int err = errno ? errno : EIO;
    unlinkat(info.get(), (name + ".trashinfo").c_str(), 0);
    DiskSyncFolder(info.get());
    return Fail(err);
  }
  // Syncs files so that the new entry lasts; for a move, also the source folder, which lost its
  // entry.
  DiskSyncFolder(files.get());
  if (how == How::kMove) DiskSyncFolder(source.get());
  if (inTrash) *inTrash = trash + "/files/" + name;
  return true;
}

// Goes up two levels from the entry: trash/files/name gives trash/info/name.trashinfo.
std::string RecordOf(const std::string& inTrash) {
  std::string filesFolder, name;
  SplitFolder(inTrash, filesFolder, name);
  std::string trash, files;
  SplitFolder(filesFolder, trash, files);
  return trash + "/info/" + name + ".trashinfo";
}

}  // namespace

bool MoveToTrash(const std::string& path, std::string* inTrash) { return PutInTrash(path, How::kMove, inTrash); }

bool LinkToTrash(const std::string& path, std::string* inTrash) { return PutInTrash(path, How::kLink, inTrash); }

bool RestoreFromTrash(const std::string& inTrash, const std::string& path) {
  // The record is removed only after the file is back, so a failed restore leaves entry and record
  // together.
  if (!MoveIntoPlace(inTrash, path, AtTarget::kNeverReplace)) return false;
  unlink(RecordOf(inTrash).c_str());
  return true;
}

void DropFromTrash(const std::string& inTrash) {
  unlink(inTrash.c_str());
  unlink(RecordOf(inTrash).c_str());
}

TopFolderLookup SetTopFolderLookup(TopFolderLookup lookup) {
  // A null lookup brings back DefaultTopFolder; the lookup it replaces is returned.
  return g_topFolder.exchange(lookup ? lookup : &DefaultTopFolder);
}

}  // namespace filecore
