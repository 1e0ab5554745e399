/*
 * Gives QString forms of the file core's temporary-name rules: folders are opened by their encoded
 * path and handed to filecore as descriptors. Returned names are joined to the folder, with "."
 * standing for an empty one.
 */
#include "platform/temp_beside.h"

#include <unistd.h>

#include <QFile>
#include <string>

#include "filecore/fd.h"
#include "filecore/safe_file.h"

namespace {

// The core's opener takes an empty path as the current folder, as these do.
filecore::Fd OpenFolder(const QString& folder) { return filecore::OpenFolder(QFile::encodeName(folder).toStdString()); }

}  // namespace

bool IsTempBesideName(std::string_view name, pid_t* pid) { return filecore::IsTempName(name, pid); }

bool ProcessIsGone(pid_t pid) { return filecore::ProcessIsGone(pid); }

int RemoveStaleTempFiles(const QString& folder) {
  // An empty folder removes nothing here, even though OpenFolder would take it as the current
  // folder.
  if (folder.isEmpty()) return 0;
  const filecore::Fd dir = OpenFolder(folder);
  return dir ? filecore::RemoveStaleTempFiles(dir.get()) : 0;
}

QString TempBesideName(const QString& folder) {
  return (folder.isEmpty() ? QStringLiteral(".") : folder) + u'/' + QString::fromStdString(filecore::NewTempName());
}

int CreateTempBeside(const QString& folder, QString* path, mode_t mode) {
  const filecore::Fd dir = OpenFolder(folder);
  if (!dir) return -1;
  std::string name;
  const int fd = filecore::CreateTempFile(dir.get(), &name, mode);
  if (fd >= 0 && path) *path = (folder.isEmpty() ? QStringLiteral(".") : folder) + u'/' + QString::fromStdString(name);
  return fd;
}
