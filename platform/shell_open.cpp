#include "platform/shell_open.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>

namespace {

int g_running = 0;

}  // namespace

int OpenerExitError(int exitCode) {
  switch (exitCode) {
    case 0: return 0;
    case 1: return EINVAL;
    case 2: return ENOENT;
    case 3: return EOPNOTSUPP;
    case 5: return EACCES;
    default: return EIO;
  }
}

int DesktopOpenersRunning() { return g_running; }

bool OpenWithDesktop(const QString& path, OpenFailureReport report) {
  const QString opener = QStandardPaths::findExecutable(QString::fromLatin1(kDesktopOpener));
  if (opener.isEmpty()) {
    errno = ENOENT;
    return false;
  }
  // Owned by the application, so that it outlives this call and goes with the
  // program at the latest.
  auto* process = new QProcess(QCoreApplication::instance());
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  // An absolute path never reads as one of the opener's options.
  process->start(opener, {QFileInfo(path).absoluteFilePath()});
  if (!process->waitForStarted(-1)) {
    delete process;
    errno = QFileInfo(opener).isExecutable() ? ENOEXEC : EACCES;
    return false;
  }
  ++g_running;
  QObject::connect(process, &QProcess::finished, process,
                   [process, report = std::move(report)](int exitCode, QProcess::ExitStatus status) {
                     --g_running;
                     const int err = status == QProcess::NormalExit ? OpenerExitError(exitCode) : EIO;
                     // At the program's end the application kills what still runs
                     // (the opener that waits for a viewer): nothing to report then.
                     if (QCoreApplication::closingDown()) return;
                     process->deleteLater();
                     if (err != 0 && report) report(err);
                   });
  return true;
}
