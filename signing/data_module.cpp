/*
 * Sets fixed options on TdmCollector's ZipArchiver1 at construction, and clears the global
 * dmCollector pointer when that instance is destroyed. TSaveDialog converts a filter of the form
 * "description|patterns|description|patterns" into the ";;"-separated form that Ui().saveFileName
 * takes. It then stores the chosen path, with DefaultExt added when the name has no suffix.
 */
#include "signing/data_module.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "platform/ui_services.h"

TdmCollector::TdmCollector() {
  ZipArchiver1.SetAddCompLevel(9);
  ZipArchiver1.SetAddOptions({});
  ZipArchiver1.SetExtrOptions({});
  ZipArchiver1.SetUnattended(false);
  ZipArchiver1.SetVerbose(false);
  ZipArchiver1.SetTrace(false);
  ZipArchiver1.SetVersionInfo("1.73");
  ZipArchiver1.SetAddStoreSuffixes(
      {assGIF, assPNG, assZ, assZIP, assZOO, assARC, assLZH, assARJ, assTAZ, assTGZ, assLHA});
  ZipArchiver1.SetSpanOptions({});
  ZipArchiver1.SetKeepFreeOnDisk1(0);
  ZipArchiver1.SetKeepFreeOnAllDisks(0);
  ZipArchiver1.SetSFXCaption("Self-extracting Archive");
  ZipArchiver1.SetSFXOverWriteMode(OvrConfirm);
  ZipArchiver1.SetSFXPath("ZaSFX.bin");
}

TdmCollector::~TdmCollector() {
  // The global is cleared only when it points at this instance, so destroying any other instance
  // leaves it untouched.
  if (dmCollector == this) dmCollector = nullptr;
}

QString TSaveDialog::DialogFilter(const QString& filter) {
  // Parts are taken in description/pattern pairs, and an unpaired last part is dropped. For "Text
  // (*.txt)|*.txt;*.log|All|*.*", the result is "Text (*.txt *.log);;All (*)".
  const QStringList parts = filter.split('|');
  QStringList out;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString desc = parts[i].trimmed();
    // The description usually repeats its patterns in parentheses; the dialog
    // takes them from there, so they are written once, in its own form.
    const int open = desc.lastIndexOf('(');
    if (open > 0 && desc.endsWith(')')) desc = desc.left(open).trimmed();
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(';', Qt::SkipEmptyParts))
      patterns << (p.trimmed() == "*.*" ? QStringLiteral("*") : p.trimmed());
    // A pair whose pattern text is empty still offers a "*" filter.
    if (patterns.isEmpty()) patterns << "*";
    out << desc + " (" + patterns.join(' ') + ")";
  }
  return out.join(";;");
}

bool TSaveDialog::Execute() {
  QString suggested = FileName;
  // InitialDir is joined only to a relative FileName; an absolute one is suggested unchanged.
  if (!InitialDir.isEmpty() && !QFileInfo(FileName).isAbsolute()) suggested = QDir(InitialDir).filePath(FileName);
  QString chosen = Ui().saveFileName(Title, suggested, DialogFilter(Filter));
  // An empty result means the dialog was cancelled, and FileName keeps its old value.
  if (chosen.isEmpty()) return false;
  // "report" with DefaultExt "txt" becomes "report.txt", while "report." is kept as it is.
  if (!DefaultExt.isEmpty() && QFileInfo(chosen).suffix().isEmpty() && !chosen.endsWith('.'))
    chosen += "." + DefaultExt;
  FileName = chosen;
  return true;
}
