/*
 * Gives the file core's checked disk steps and its fault-injection seam the program's names. Each
 * Disk* function forwards to its filecore counterpart, adding only a negative-offset check and the
 * opening of a folder by path. SetDiskFaultHook wraps the caller's hook so that the core's step
 * kinds arrive as DiskStep values. It keeps the unwrapped hook in a function-local static so that
 * the next call can hand it back. DiskErrorText and FileErrorText turn errno values into the
 * program's own texts, FileErrorText first filling in the errno that Qt leaves at 0 when it
 * refuses a folder.
 */
#include "platform/disk_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFileDevice>
#include <QFileInfo>
#include <cerrno>
#include <utility>

#include "filecore/fd.h"
#include "filecore/safe_file.h"

namespace {

// Maps a core step to the program's step; kWrite breaks out to the final return, which also
// answers Write for any value outside the four enumerators.
DiskStep PlatformStep(filecore::DiskStep step) {
  switch (step) {
    case filecore::DiskStep::kWrite: break;
    case filecore::DiskStep::kClose: return DiskStep::Close;
    case filecore::DiskStep::kSync: return DiskStep::Sync;
    case filecore::DiskStep::kRename: return DiskStep::Rename;
  }
  return DiskStep::Write;
}

// The program's copy of the core answers to the hook alone: TARVI_DISK_FAULT is
// for the libraries a test loads into the program and for the stub.
[[maybe_unused]] const bool kHookAlone = (filecore::ReadDiskFaultVariable(false), true);

// The hook as the program's callers gave it, to hand back when replaced.
DiskFaultHook& GivenHook() {
  // Built on first use and empty until the first SetDiskFaultHook, so the first call returns an
  // empty hook.
  static DiskFaultHook hook;
  return hook;
}

}  // namespace

bool DiskWrite(int fd, const void* data, size_t n) { return filecore::DiskWrite(fd, data, n); }

bool DiskWriteAt(int fd, const void* data, size_t n, int64_t offset) {
  // A negative offset is refused before the cast, where -1 would otherwise become 2^64-1; the
  // comma expression sets errno and yields false.
  if (offset < 0) return errno = EINVAL, false;
  return filecore::DiskWriteAt(fd, data, n, uint64_t(offset));
}

bool DiskClose(int fd) { return filecore::DiskClose(fd); }

bool DiskSync(int fd) { return filecore::DiskSync(fd); }

bool DiskRename(const char* from, const char* to, bool replace) {
  // AT_FDCWD resolves relative names against the current working folder, as rename(2) would.
  return filecore::DiskRename(AT_FDCWD, from, to, replace);
}

void DiskSyncFolder(const char* folder) {
  // O_DIRECTORY makes a path that is not a folder fail to open; on any open failure d tests false
  // and the sync is skipped without a report.
  const filecore::Fd d(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) filecore::DiskSyncFolder(d.get());
}

QString DiskErrorText(int err) {
  // The program speaks Croatian whatever the system's locale (a fresh machine
  // runs C.UTF-8, whose C library texts are English), so the reasons are its own.
  switch (err) {
    case 0: return QStringLiteral("Nema pogreške");
    case EPERM: return QStringLiteral("Operacija nije dopuštena");
    case ENOENT: return QStringLiteral("Nema takve datoteke ili mape");
    case ESRCH: return QStringLiteral("Nema takvog procesa");
    case EINTR: return QStringLiteral("Sistemski poziv je prekinut");
    case EIO: return QStringLiteral("Ulazno-izlazna pogreška");
    case ENXIO: return QStringLiteral("Nema takvog uređaja ili adrese");
    case E2BIG: return QStringLiteral("Popis argumenata je predugačak");
    case ENOEXEC: return QStringLiteral("Neispravan format izvršne datoteke");
    case EBADF: return QStringLiteral("Neispravan opisnik datoteke");
    case EAGAIN: return QStringLiteral("Resurs trenutačno nije dostupan");
    case ENOMEM: return QStringLiteral("Nema dovoljno memorije");
    case EACCES: return QStringLiteral("Pristup nije dopušten");
    case EFAULT: return QStringLiteral("Neispravna adresa");
    case EBUSY: return QStringLiteral("Uređaj ili resurs je zauzet");
    case EEXIST: return QStringLiteral("Datoteka već postoji");
    case EXDEV: return QStringLiteral("Veza između različitih uređaja nije moguća");
    case ENODEV: return QStringLiteral("Nema takvog uređaja");
    case ENOTDIR: return QStringLiteral("Nije mapa");
    case EISDIR: return QStringLiteral("To je mapa");
    case EINVAL: return QStringLiteral("Neispravan argument");
    case ENFILE: return QStringLiteral("Previše otvorenih datoteka u sustavu");
    case EMFILE: return QStringLiteral("Previše otvorenih datoteka");
    case ETXTBSY: return QStringLiteral("Izvršna datoteka je zauzeta");
    case EFBIG: return QStringLiteral("Datoteka je prevelika");
    case ENOSPC: return QStringLiteral("Nema više mjesta na uređaju");
    case ESPIPE: return QStringLiteral("Nedopušteno pozicioniranje");
    case EROFS: return QStringLiteral("Datotečni sustav je samo za čitanje");
    case EMLINK: return QStringLiteral("Previše veza");
    case EPIPE: return QStringLiteral("Prekinuta cijev");
    case EDEADLK: return QStringLiteral("Izbjegnuto međusobno blokiranje resursa");
    case ENAMETOOLONG: return QStringLiteral("Naziv datoteke je predugačak");
    case ENOLCK: return QStringLiteral("Nema slobodnih zaključavanja");
    case ENOSYS: return QStringLiteral("Funkcija nije ostvarena");
    case ENOTEMPTY: return QStringLiteral("Mapa nije prazna");
    case ELOOP: return QStringLiteral("Previše razina simboličkih veza");
    case EOVERFLOW: return QStringLiteral("Vrijednost je prevelika za svoj tip podataka");
    case EILSEQ: return QStringLiteral("Neispravan ili nepotpun višebajtni znak");
    case ENOBUFS: return QStringLiteral("Nema slobodnog međuspremnika");
    case EOPNOTSUPP: return QStringLiteral("Operacija nije podržana");
    case ETIMEDOUT: return QStringLiteral("Isteklo je vrijeme čekanja");
    case ECONNREFUSED: return QStringLiteral("Veza je odbijena");
    case ESTALE: return QStringLiteral("Zastarjeli opisnik datoteke");
    case EDQUOT: return QStringLiteral("Kvota diska je premašena");
    case ENOMEDIUM: return QStringLiteral("Nema medija u uređaju");
    case ECANCELED: return QStringLiteral("Operacija je otkazana");
    // Any errno outside the list gets a fixed prefix followed by the number, e.g. err 200 ends in
    // 200.
    default: return QStringLiteral("Nepoznata pogreška ") + QString::number(err);
  }
}

QString FileErrorText(const QFileDevice& file, int err) {
  // Only an open failure with no errno is guessed at: a folder gives EISDIR, an empty file name
  // ENOENT, anything else EIO; e.g. a QFile on /tmp with err 0 yields EISDIR's text.
  if (err == 0 && file.error() == QFileDevice::OpenError) {
    // Qt opens a folder and then refuses it in English, leaving errno alone.
    err = QFileInfo(file.fileName()).isDir() ? EISDIR : file.fileName().isEmpty() ? ENOENT : EIO;
  }
  // An err still 0 here, such as a failed read that left errno unset, is reported as EIO, so the
  // text is never the no-error one.
  return DiskErrorText(err != 0 ? err : EIO);
}

DiskFaultHook SetDiskFaultHook(DiskFaultHook hook) {
  // The core's one seam, in the program's own names of the steps.
  filecore::DiskFaultHook core;
  // The lambda holds its own copy of hook; an empty hook leaves core empty, which ends the core's
  // injection.
  if (hook) core = [hook](filecore::DiskStep step) { return hook(PlatformStep(step)); };
  filecore::SetDiskFaultHook(std::move(core));
  // std::exchange stores the new hook and returns the one given before it, not the core's wrapped
  // form.
  return std::exchange(GivenHook(), std::move(hook));
}
