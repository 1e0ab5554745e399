// Property accessors that do more than store, and the component's utilities:
// wait cursor, temporary names, paths, deleting and disks.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filecore/fd.h"
#include "filecore/folder_walk.h"
#include "filecore/temp_folders.h"
#include "filecore/trash.h"
#include "platform/disk_steps.h"
#include "platform/temp_beside.h"
#include "platform/ui_services.h"
#include "zip/zip_archiver.h"
#include "zip/zip_message_ids.h"
#include "zip/zip_messages.h"

namespace {

// Semicolons, colons and commas all separate items in a suffix list; spaces do not.
bool IsSuffixSeparator(QChar c) { return c == u';' || c == u':' || c == u','; }

// The process-wide work folder that PrivateTempFolder makes once; it stays empty if that failed,
// and it is removed at exit by RemovePrivateTemp.
std::string g_privateTemp;

constexpr std::string_view kWorkPrefix = "tarvi-zip-";

// The folder under which work folders are made.
std::string WorkRoot() { return filecore::TempRoot(); }

// A new work folder "tarvi-zip-<pid>-XXXXXX" (mode 0700); empty on failure.
std::string MakeWorkFolder() {
  // The process id goes into the name so that RemoveStaleWorkFolders can later tell, through
  // WorkFolderPid, whether the owner still runs.
  return filecore::MakePrivateFolder(WorkRoot(), std::string(kWorkPrefix) + std::to_string(getpid()) + "-");
}

// A work folder holds only our own work files: it goes with all it holds. Links
// in it are removed, never followed.
void RemoveTree(const std::string& path) {
  // The error_code overload never throws: a failed removal is ignored and may leave part of the
  // tree behind.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The process that made a work folder of that name; 0 when the name is not one.
pid_t WorkFolderPid(std::string_view name) {
  // Only the exact shape "<prefix><digits>-<six chars>" yields a pid. For example,
  // "tarvi-zip-1234-ab12cd" gives 1234, while "tarvi-zip-12-abc" or "tarvi-zip--ab12cd" gives 0.
  if (!name.starts_with(kWorkPrefix)) return 0;
  name.remove_prefix(kWorkPrefix.size());
  const size_t dash = name.find('-');
  // At most nine digits are allowed, so the pid built below stays under 1,000,000,000 and cannot
  // overflow.
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() - dash - 1 != 6) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Registered with atexit, so it runs only on a normal process exit.
void RemovePrivateTemp() {
  if (!g_privateTemp.empty()) RemoveTree(g_privateTemp);
}

}  // namespace

// ---- Accessors ----------------------------------------------------------------------

void TZipArchiver::SetZipFileName(const QString& v) {
  zipFileName_ = v;
  // Setting the name reloads the listing at once.
  List();
}

void TZipArchiver::SetDLLDirectory(const QString& v) {
  // The equality check runs before trimming, so "dir/" after "dir" is still stored, as "dir".
  if (v == dllDirectory_) return;
  QString dir = v;
  // Only a trailing slash after some other text is dropped, so "/" stays "/".
  if (dir.size() > 1 && dir.endsWith(u'/')) dir.chop(1);
  dllDirectory_ = dir;
}

void TZipArchiver::SetPasswordReqCount(uint32_t v) {
  if (v == passwordReqCount_) return;
  // Values above 15 are clamped; for example, 20 is stored as 15.
  passwordReqCount_ = v > 15 ? 15 : v;
}

void TZipArchiver::SetExtAddStoreSuffixes(const QString& v) {
  // "DOC;pdf" -> ".doc:.pdf:", ".zip, .rar" -> ".zip:. .rar:". Empty items (a
  // leading separator, two in a row) are skipped.
  QString out;
  qsizetype i = 0;
  const qsizetype n = v.size();
  while (i < n) {
    if (IsSuffixSeparator(v[i])) {
      ++i;
      continue;
    }
    // An item that does not start with '.' gets one, so "pdf" becomes ".pdf".
    if (v[i] != u'.') out += u'.';
    while (i < n) {
      QChar c = v[i++];
      if (IsSuffixSeparator(c)) {
        out += u':';
        break;
      }
      out += c;
    }
  }
  // The last item has no separator after it, so it gets its closing colon here; every item then
  // ends in ':'.
  if (!out.isEmpty() && !out.endsWith(u':')) out += u':';
  // The whole list is lowercased, so "DOC" is kept as ".doc".
  extAddStoreSuffixes_ = out.toLower();
  // The assEXT flag follows whether any suffix is left.
  if (extAddStoreSuffixes_.isEmpty())
    addStoreSuffixes_.Exclude(assEXT);
  else
    addStoreSuffixes_.Include(assEXT);
}

// ---- Wait cursor ----------------------------------------------------------------------

void TZipArchiver::StartWaitCursor() {
  // Calls nest: only the outermost one saves the cursor, and only the matching last StopWaitCursor
  // restores it.
  if (waitCursorCount_ == 0) {
    savedCursor_ = Ui().waitCursor();
    Ui().setWaitCursor(true);
  }
  ++waitCursorCount_;
}

void TZipArchiver::StopWaitCursor() {
  // Extra stops at a count of zero are ignored.
  if (waitCursorCount_ <= 0) return;
  if (--waitCursorCount_ == 0) Ui().setWaitCursor(savedCursor_);
}

// ---- Temporary names and paths ----------------------------------------------------------

QString TZipArchiver::PrivateTempFolder() {
  static std::once_flag once;
  // Runs once per process, even across threads. A failed creation is not retried, so later calls
  // keep returning an empty string.
  std::call_once(once, [] {
    // Stale folders are cleared before our own is made. Our own pid is skipped anyway.
    RemoveStaleWorkFolders();
    g_privateTemp = MakeWorkFolder();
    if (!g_privateTemp.empty()) atexit(RemovePrivateTemp);
  });
  return g_privateTemp.empty() ? QString() : QFile::decodeName(g_privateTemp.c_str()) + u'/';
}

void TZipArchiver::RemoveStaleWorkFolders() {
  const std::string root = WorkRoot();
  const filecore::Fd d = filecore::OpenFolder(root);
  if (!d) return;
  const uid_t me = geteuid();
  std::vector<std::string> stale;
  // Names are only collected during the walk; removal happens afterwards, so the folder is not
  // changed while it is being read.
  filecore::ForEachEntry(d.get(), [&](const char* name, unsigned char) {
    const pid_t pid = WorkFolderPid(name);
    struct stat st;
    // Only a folder whose process is gone: a live one is in use.
    if (pid > 0 && pid != getpid() && fstatat(d.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == me && ProcessIsGone(pid))
      stale.push_back(root + "/" + name);
    return true;
  });
  for (const std::string& path : stale) RemoveTree(path);
}

void TZipArchiver::RemoveWorkFolder() {
  // Clearing the path lets MakeTempFileName make a fresh folder the next time it is needed.
  if (workFolder_.empty()) return;
  RemoveTree(workFolder_);
  workFolder_.clear();
}

QString TZipArchiver::MakeTempFileName(const QString& prefix, const QString& ext) {
  const QString pre = prefix.isEmpty() ? QStringLiteral("zip") : prefix;
  const QString extension = ext.isEmpty() ? QStringLiteral(".zip") : ext;
  QString folder;
  // The folder is chosen in this order: an explicit tempDir_ (stored back with its slash), then a
  // per-component work folder made on first use while workScopes_ is above zero, then the process
  // folder.
  if (!tempDir_.isEmpty()) {
    tempDir_ = AppendSlash(tempDir_);
    folder = tempDir_;
  } else if (workScopes_ > 0) {
    if (workFolder_.empty()) workFolder_ = MakeWorkFolder();
    if (!workFolder_.empty()) folder = QFile::decodeName(workFolder_.c_str()) + u'/';
  } else {
    folder = PrivateTempFolder();
  }
  if (folder.isEmpty()) return QString();
  // With no prefix or extension, this gives "<folder>zipXXXXXX.zip". mkstemps fills in the six X's
  // before the extension, whose encoded byte length is passed as the suffix length.
  QByteArray pattern = QFile::encodeName(folder + pre + QStringLiteral("XXXXXX") + extension);
  QByteArray suffix = QFile::encodeName(extension);
  // The name is made exclusively and given back unused: the caller creates the file.
  int fd = mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return QString();
  close(fd);
  // The reserved file is deleted again so that the caller can create it under this name.
  unlink(pattern.constData());
  return QFile::decodeName(pattern);
}

QString TZipArchiver::PathConcat(const QString& folder, const QString& name) {
  QString result = folder;
  // Exactly one slash ends up at the join: "a"+"b" and "a/"+"/b" both give "a/b". With either side
  // empty, the other is returned unchanged.
  if (!folder.isEmpty() && !name.isEmpty()) {
    bool folderSlash = folder.endsWith(u'/');
    bool nameSlash = name.startsWith(u'/');
    if (!folderSlash && !nameSlash)
      result += u'/';
    else if (folderSlash && nameSlash)
      result.chop(1);
  }
  return result + name;
}

QString TZipArchiver::AppendSlash(const QString& path) {
  // An empty path stays empty rather than becoming "/".
  if (path.isEmpty() || path.endsWith(u'/')) return path;
  return path + u'/';
}

int TZipArchiver::EraseFile(const QString& name, DeleteOpts how) {
  // Relative names are resolved against the current directory.
  const QString path = QFileInfo(name).isRelative() ? QDir::current().absoluteFilePath(name) : name;
  const QByteArray native = QFile::encodeName(path);
  struct stat st;
  // lstat makes a dangling link still count as present. A missing name returns -1, trash failure
  // returns 1, an unlink failure returns its errno, and success returns 0.
  if (lstat(native.constData(), &st) != 0) return -1;
  if (how == htdAllowUndo) {
    QString inTrash;
    return MoveToTrash(path, &inTrash) ? 0 : 1;
  }
  return unlink(native.constData()) == 0 ? 0 : errno;
}

bool TZipArchiver::MoveToTrash(const QString& path, QString* inTrash) {
  std::string where;
  if (!filecore::MoveToTrash(QFile::encodeName(path).toStdString(), &where)) return false;
  if (inTrash) *inTrash = QFile::decodeName(QByteArray::fromStdString(where));
  return true;
}

// ---- Disks ------------------------------------------------------------------------------------

bool TZipArchiver::IsFixedDrive(const QString&) { return true; }

// Bit 1 of which updates freeOnDisk and bit 2 updates sizeOfDisk; each becomes -1 when statvfs
// fails. For example, f_bavail 1000 with f_frsize 4096 gives 4,096,000 bytes.
void TZipArchiver::DiskFreeAndSize(int which) {
  int64_t freeSpace = -1;
  int64_t size = -1;
  struct statvfs st;
  if (!disk_.drive.isEmpty() && statvfs(QFile::encodeName(disk_.drive).constData(), &st) == 0) {
    freeSpace = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    size = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  }
  if (which & 1) disk_.freeOnDisk = freeSpace;
  if (which & 2) disk_.sizeOfDisk = size;
}

bool TZipArchiver::DiskIsReady() {
  // The figures are reset first. A fixed drive skips the statvfs check and is ready exactly when
  // its size can be read.
  disk_.volumeLabel.clear();
  disk_.sizeOfDisk = 0;
  disk_.freeOnDisk = 0;
  // There are no drive letters to check: the drive is the folder of the archive.
  if (!disk_.driveFixed) {
    struct statvfs st;
    if (disk_.drive.isEmpty() || statvfs(QFile::encodeName(disk_.drive).constData(), &st) != 0) return false;
  }
  DiskFreeAndSize(3);
  return disk_.sizeOfDisk != -1;
}

void TZipArchiver::PromptForDisk(bool writing) {
  disk_.driveFixed = IsFixedDrive(disk_.drive);
  if (disk_.driveFixed) {
    disk_.newDisk = false;
    return;
  }
  DispatchEvent(ZIPCB_TICK, 0, 0, QString());
  int answer = mrOk;
  for (;;) {
    // The loop leaves once no new disk is pending and either the user answered with something
    // other than OK or the disk is ready.
    if (!disk_.newDisk && (answer != mrOk || DiskIsReady())) break;
    if (unattended_) throw EZipArchiver::CreateFromId(kZipUnattendedSpanning, true);
    QString text;
    // A negative diskNr asks for the last disk of the set.
    if (disk_.diskNr < 0) {
      text = LoadZipStringDef(kZipInsertLastDisk, QStringLiteral("Please insert last disk in set"));
    } else if (writing) {
      int64_t room = disk_.sizeOfDisk - static_cast<int64_t>(keepFreeOnAllDisks_);
      if (maxVolumeSize_ > 0 && room > maxVolumeSize_) room = maxVolumeSize_;
      if (room > 0) {
        // totalDisks holds the zero-based last index. With fileSize 3,000,000, no space kept free
        // and room 1,440,000, needed is 3,000,004/1,440,000 = 2, so the text reads "of 3".
        int64_t needed = (disk_.fileSize + 4 + keepFreeOnDisk1_) / room;
        if (needed > disk_.totalDisks) disk_.totalDisks = static_cast<int32_t>(needed);
        text = FormatZipText(LoadZipString(kZipInsertDiskOf),
                             {QString::number(disk_.diskNr + 1), QString::number(disk_.totalDisks + 1)});
      } else {
        text = FormatZipText(LoadZipString(kZipInsertDisk), {QString::number(disk_.diskNr + 1)});
      }
    } else {
      text = FormatZipText(LoadZipString(kZipInsertDiskOf),
                           {QString::number(disk_.diskNr + 1), QString::number(disk_.totalDisks + 1)});
    }
    text += FormatZipText(LoadZipString(kZipInDrive), {disk_.drive});
    // The first disk, when already ready for writing, is used without a prompt.
    if (writing && disk_.diskNr == 0 && DiskIsReady()) {
      disk_.newDisk = false;
      continue;
    }
    if (OnGetNextDisk) {
      bool abort = false;
      // The handler gets one-based numbers and only the first character of the drive.
      OnGetNextDisk(*this, disk_.diskNr + 1, disk_.totalDisks + 1, disk_.drive.left(1), abort);
      answer = abort ? mrCancel : mrOk;
    } else {
      // The stop icon only when the last disk is asked for.
      answer = Ui().questionBox(text, QString(), MsgButtons::OkCancel, disk_.diskNr < 0 ? MsgIcon::Stop : MsgIcon::None,
                                mrOk);
    }
    disk_.newDisk = false;
  }
  // mrNone is read as the message box itself having failed.
  if (answer == mrNone) throw EZipArchiver::CreateFromId(kZipMsgBoxNoMemory, true);
  if (answer != mrOk) throw EZipArchiver::CreateFromId(kZipUserCancelled, false);
}

QByteArray TZipArchiver::BufferToText(const uint8_t* buffer, uint32_t length) {
  // The bytes are copied as they are, with no text decoding, and any zero bytes are kept.
  return QByteArray(reinterpret_cast<const char*>(buffer), static_cast<qsizetype>(length));
}

void TZipArchiver::MakePartFileName(QString& name, bool replace) {
  const bool compat = spanOptions_.Contains(spCompatName);
  // A part name is turned back into its set name with no known number, so three digits are cut;
  // the part becomes the last one when diskNr equals totalDisks.
  const QString set = replace ? SpanSetName(name, -1, compat) : name;
  name = SpanPartName(set, disk_.diskNr, disk_.diskNr == disk_.totalDisks, compat);
}
