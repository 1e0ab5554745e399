/*
 * Adapts filecore::SafeFile to QString paths and the program's error reporting: each operation
 * forwards to file_. On a false result, Failed or Fail records the errno, the WriteStep and an
 * English text. Create comes first; the writes act on the open temporary file, and Finish or
 * Commit apply the mode through UseMode before handing over to the core.
 */
#include "platform/replacement_file.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "platform/disk_steps.h"

namespace {

std::string Native(const QString& path) { return QFile::encodeName(path).toStdString(); }

QString UnableToWrite(const QString& name) { return QStringLiteral("Unable to write %1").arg(name); }

WriteStep StepOf(filecore::SafeFile::Step step) {
  using S = filecore::SafeFile::Step;
  switch (step) {
    case S::kNone: break;
    case S::kCreate: return WriteStep::Create;
    case S::kWrite: return WriteStep::Write;
    case S::kSync: return WriteStep::Sync;
    case S::kClose: return WriteStep::Close;
    case S::kCheck: return WriteStep::Check;
    case S::kRename: return WriteStep::Rename;
  }
  return WriteStep::None;
}

}  // namespace

TReplacementFile::~TReplacementFile() = default;

bool TReplacementFile::Fail(WriteStep step, const QString& what, int err) {
  errno_ = err;
  step_ = step;
  error_ = what + ": " + DiskErrorText(errno_);
  return false;
}

bool TReplacementFile::Failed() {
  const WriteStep step = StepOf(file_.FailedStep());
  // A refused hard link takes precedence over the core's errno, giving the link-count text with
  // errno 0.
  if (file_.RefusedLinks() != 0) {
    // Not the system's refusal but the writer's: the text says why, no errno.
    errno_ = 0;
    step_ = step;
    error_ = kMsgHardLinkedFile.arg(target_).arg(qulonglong(file_.RefusedLinks()));
    return false;
  }
  // A failed write names the temporary file; every other step names the target.
  return Fail(step, UnableToWrite(step == WriteStep::Write ? tempPath_ : target_), file_.SystemError());
}

bool TReplacementFile::Create(const QString& target, HardLinks hardLinks) {
  // Drops any file left from an earlier Create on this object before the state is reset.
  Discard();
  errno_ = 0;
  step_ = WriteStep::None;
  target_ = QFileInfo(target).absoluteFilePath();
  file_.SetHardLinks(hardLinks == HardLinks::Refuse ? filecore::SafeFile::HardLinks::kRefuse
                                                    : filecore::SafeFile::HardLinks::kSplit);
  // Opened with O_EXCL and mode 0600: nobody else's file is ever written. The
  // name is the one every run leaves only when killed, so the next run finds it.
  const bool ok = file_.Create(Native(target_), 0600);
  // When the core reports a target, target_ takes it, so errors name the file it resolved rather
  // than the path given.
  if (!file_.Target().empty()) target_ = QFile::decodeName(QByteArray::fromStdString(file_.Target()));
  if (ok) {
    tempPath_ = QFile::decodeName(QByteArray::fromStdString(file_.TempPath()));
    return true;
  }
  if (file_.RefusedLinks() != 0) return Failed();
  return Fail(WriteStep::Create, QStringLiteral("Unable to create a file in %1").arg(QFileInfo(target_).absolutePath()),
              file_.SystemError());
}

bool TReplacementFile::WriteAt(int64_t offset, const void* data, size_t size) {
  // A file that is not open fails with EBADF; an open one given a negative offset fails with
  // EINVAL.
  if (!IsOpen() || offset < 0) return Fail(WriteStep::Write, UnableToWrite(tempPath_), IsOpen() ? EINVAL : EBADF);
  // Zero bytes succeed without calling the core; || calls Failed only when the core reports false.
  return size == 0 || file_.WriteAt(data, size, uint64_t(offset)) || Failed();
}

bool TReplacementFile::Write(const void* data, size_t size) {
  // A zero-byte append still goes through WriteAt so that a file that is not open fails with
  // EBADF.
  if (size == 0) return WriteAt(int64_t(file_.Size()), data, 0);
  return file_.Append(data, size) || Failed();
}

// A false result leaves error() and SystemError() unchanged.
bool TReplacementFile::CloneFrom(int from) { return file_.CloneFrom(from); }

int64_t TReplacementFile::ReadAt(int64_t offset, void* data, size_t size) {
  // A negative offset gives -1 without recording any error.
  return offset < 0 ? -1 : file_.ReadAt(uint64_t(offset), data, size);
}

bool TReplacementFile::Truncate(int64_t size) {
  if (size < 0) return Fail(WriteStep::Write, UnableToWrite(tempPath_), EINVAL);
  return file_.Truncate(uint64_t(size)) || Failed();
}

bool TReplacementFile::SetModificationTime(const struct timespec& mtime) {
  return file_.SetModificationTime(mtime) || Failed();
}

void TReplacementFile::UseMode() {
  // mode_ is non-negative only after SetMode, which masks it to 07777.
  if (mode_ >= 0)
    file_.SetMode(mode_t(mode_));
  else
    file_.KeepModeOfReplaced();
}

bool TReplacementFile::Finish(bool replace) {
  UseMode();
  return file_.Finish(replace) || Failed();
}

void TReplacementFile::Retarget(const QString& target) {
  target_ = QFileInfo(target).absoluteFilePath();
  file_.Retarget(Native(target_));
}

bool TReplacementFile::Commit(bool replace) {
  UseMode();
  return file_.Commit(replace) || Failed();
}

void TReplacementFile::Discard() {
  file_.Discard();
  // Clears tempPath_ so that TempPath() is empty once the new file is gone.
  tempPath_.clear();
}
