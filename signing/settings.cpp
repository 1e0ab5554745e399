/*
 * Reads the program's settings from the registry into TPostavkeRada and sets up the run-wide
 * globals that the rest of the engine reaches through ProgramGlobals(). SetUpProgramGlobals fills
 * SettingsKey and InstallPath; every read and write here names SettingsKey, so it runs before the
 * settings object is made. RemoveStaleTempFilesInKnownFolders then draws on both the settings'
 * folders and InstallPath.
 */
#include "signing/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "card/version_info.h"
#include "platform/library.h"
#include "platform/temp_beside.h"
#include "signing/activity_log.h"
#include "signing/file_utils.h"

// A function-local static: made on the first call, one object for the whole run.
TProgramGlobals& ProgramGlobals() {
  static TProgramGlobals globals;
  return globals;
}

namespace {

enum class Roots { UserOnly, MachineOnly, UserThenMachine };

// The value from the first root that has it, or nothing.
bool ReadText(Roots roots, const char* name, QString& value) {
  const QString n = QLatin1String(name);
  // Only a result of 0 from RegReadValue counts as found; any other result falls through to the
  // next root.
  if (roots != Roots::MachineOnly && RegReadValue(RegRootCurrentUser, SettingsKey, n, value) == 0) return true;
  if (roots != Roots::UserOnly && RegReadValue(RegRootLocalMachine, SettingsKey, n, value) == 0) return true;
  return false;
}

bool ReadBool(Roots roots, const char* name, bool defaultValue) {
  QString value;
  if (!ReadText(roots, name, value)) return defaultValue;
  // Upper-casing makes the test case-insensitive: "yes" is on, and any other text, the empty one
  // included, is off.
  return value.toUpper() == QLatin1String("YES");
}

QString ReadFolder(Roots roots, const char* name, const QString& defaultValue) {
  QString value;
  // Unlike ReadCertFolder, a value that is present but empty stays empty rather than taking the
  // default.
  if (!ReadText(roots, name, value)) value = defaultValue;
  return IncludeTrailingBackslash(value);
}

// A certificate folder: an empty value takes the default too.
QString ReadCertFolder(const char* name, const QString& defaultValue) {
  QString value;
  if (!ReadText(Roots::UserThenMachine, name, value) || value.isEmpty()) value = defaultValue;
  return IncludeTrailingBackslash(value);
}

}  // namespace

TPostavkeRada::TPostavkeRada(const QString& installFolder) : InstallFolder(installFolder) {
  LogoutOnExit = ReadBool(Roots::UserOnly, kRegLogoutOnExit, false);
  UserCertDirectory = ReadCertFolder(kRegUserCertDirectory, InstallFolder + QStringLiteral("usercert/"));
  OutputPath = ReadFolder(Roots::UserThenMachine, kRegOutputPath, QString());
  LastPath = ReadFolder(Roots::UserOnly, kRegLastPath, QString());
  ShowSNCertAsDecimal = ReadBool(Roots::UserThenMachine, kRegShowSNCertAsDecimal, false);
  WorkWithMBR = ReadBool(Roots::UserThenMachine, kRegWorkWithMBR, false);
  // The key name is read only when WorkWithMBR is on; otherwise it stays empty.
  if (WorkWithMBR && !ReadText(Roots::MachineOnly, kRegKeyNameForMBR, RegKeyNameForMBR))
    RegKeyNameForMBR = SettingsKey + QStringLiteral("\\MBR");
  PackedNameWithDate = ReadBool(Roots::UserThenMachine, kRegPackedNameWithDate, false);
  CheckCertPath = true;
  CheckCertValidity = true;
  CaCertDirectory = ReadCertFolder(kRegCaCertDirectory, InstallFolder + QStringLiteral("cacert/"));
  PackedFileExt = QStringLiteral("enc");
  // The default is set first and the read's result is ignored, so a value found in either root,
  // even an empty one, replaces "enc".
  ReadText(Roots::UserThenMachine, kRegPackedFileExt, PackedFileExt);
  // Runs after both certificate folders are read; a failed mkpath is not reported.
  for (const QString& folder : {UserCertDirectory, CaCertDirectory})
    if (!QFileInfo(folder).isDir()) QDir().mkpath(folder);
}

QString SettingsKeyFor(const QString& programBaseName) {
  return QStringLiteral("SOFTWARE\\VodezOdir\\") + programBaseName;
}

void SetUpProgramGlobals(const QString& title) {
  // The link target of /proc/self/exe is the running program's own file.
  const QString programFile = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  VersionText = title + QLatin1Char(' ') + GetVersionString(programFile);
  ExeName = QFileInfo(programFile).fileName().toUpper();
  SettingsKey = SettingsKeyFor(QFile::decodeName(ProgramBaseName().c_str()));
  QString install;
  if (RegReadValue(RegRootLocalMachine, SettingsKey, QLatin1String(kRegInstallPath), install) != 0 || install.isEmpty())
    install = QFile::decodeName(ProgramFolder().c_str());
  InstallPath = IncludeTrailingBackslash(install);
}

long WriteSettingText(const QString& name, const QString& value) {
  return RegWriteValue(RegRootCurrentUser, SettingsKey, name, value, REG_SZ);
}

long WriteSettingBool(const QString& name, bool on) {
  return WriteSettingText(name, on ? QStringLiteral("YES") : QStringLiteral("NO"));
}

int RemoveStaleTempFilesInKnownFolders() {
  QStringList folders;
  if (Settings) {
    folders << Settings->LastPath << Settings->OutputPath << Settings->UserCertDirectory << Settings->CaCertDirectory;
  }
  if (!InstallPath.isEmpty()) folders << InstallPath << LogFolder(InstallPath);
  QStringList seen;
  int removed = 0;
  for (const QString& folder : folders) {
    // Folders are compared by absolute path, so one folder named twice (say, OutputPath equal to
    // LastPath) is cleaned once; empty names are skipped.
    const QString path = folder.isEmpty() ? QString() : QFileInfo(folder).absoluteFilePath();
    if (path.isEmpty() || seen.contains(path)) continue;
    seen << path;
    removed += RemoveStaleTempFiles(path);
  }
  return removed;
}
