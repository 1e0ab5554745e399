#include "app/file_associations.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <utility>

#include "card/registry.h"
#include "platform/atomic_file.h"
#include "platform/codepage.h"
#include "platform/library.h"
#include "platform/registry_store.h"
#include "platform/ui_services.h"
#include "signing/settings.h"

namespace {

const QString kCustomerExtension = QStringLiteral("QVD");

bool KeyExists(const QString& key) {
  return regstore::KeyExists(regstore::Hive::ClassesRoot, ToCp1250Std(key)) == regstore::kSuccess;
}

// Writes a key's default value only when the key is missing.
bool WriteMissingKey(const QString& key, const QString& value) {
  if (KeyExists(key)) return true;
  return RegWriteValue(HKEY_CLASSES_ROOT, key, QString(), value) == 0;
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default under the home folder.
QString XdgHome(const char* variable, const char* fallback) {
  const QString env = qEnvironmentVariable(variable);
  if (!env.isEmpty() && QDir::isAbsolutePath(env)) return env;
  return QDir::homePath() + fallback;
}

QString DataHome() { return XdgHome("XDG_DATA_HOME", "/.local/share"); }
QString ConfigHome() { return XdgHome("XDG_CONFIG_HOME", "/.config"); }

QString& ProgramPathOverride() {
  static QString path;
  return path;
}

// A token for file names and the MIME type: an extension from the settings may
// hold anything, so every character outside [a-z0-9_+-] becomes %XX.
QString ExtensionToken(const QString& extension) {
  QString token;
  for (unsigned char b : extension.toLower().toUtf8()) {
    if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '+' || b == '-')
      token += QChar(b);
    else
      token += QStringLiteral("%%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
  }
  return token;
}

QString MimeType(const QString& extension) { return "application/x-tarvisealdesk-" + ExtensionToken(extension); }

// The desktop's name for our entry of an extension: its file name.
QString DesktopId(const QString& extension) { return QFileInfo(DesktopEntryPath(extension)).fileName(); }

// The root element of the container a file type holds: the signed one for "sgn",
// the encrypted one for the packed extension (and the customer edition's "QVD").
QString ContainerRoot(const QString& extension) {
  return extension.compare(QLatin1String("sgn"), Qt::CaseInsensitive) == 0 ? QStringLiteral("FileUpload")
                                                                           : QStringLiteral("EncodedFile");
}

QString XmlEscaped(const QString& text) { return text.toHtmlEscaped(); }

// One argument of a desktop entry's Exec key, before the key file's own escapes:
// "%" doubled so it is not taken for a field code, and quoted only when it holds a
// character the format reserves. A plain path stays unquoted: xdg-open without a
// desktop environment takes the Exec key's first word as it stands, quotes and all.
QString ExecArgument(const QString& arg) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
  bool quote = arg.isEmpty();
  for (QChar c : arg) quote = quote || reserved.contains(c);
  QString out = quote ? QStringLiteral("\"") : QString();
  for (QChar c : arg) {
    // Inside quotes these four are escaped; outside, none of them can occur.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return quote ? out + '"' : out;
}

// The value of a desktop entry key: one line, with backslash escapes.
QString EntryValue(const QString& text) {
  QString out;
  for (QChar c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// Writes a file only when it does not exist yet.
bool WriteMissingFile(const QString& path, const QByteArray& data, bool* written) {
  if (QFileInfo::exists(path)) return true;
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  if (!WriteFileAtomically(path, data)) return false;
  *written = true;
  return true;
}

// What a registration changed, so that the desktop's caches are made again only
// when needed.
struct DesktopChanges {
  bool mime = false;          // a MIME package
  bool applications = false;  // a desktop entry
};

// Runs one of the desktop's cache tools on a folder, where the tool is installed;
// its result is not the program's to judge (the files are what count).
void RunDesktopTool(const char* tool, const QString& folder) {
  const QString path = QStandardPaths::findExecutable(QString::fromLatin1(tool));
  if (path.isEmpty()) return;
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start(path, {folder});
  p.waitForFinished(30000);
}

void UpdateDesktopCaches(const DesktopChanges& changes) {
  if (changes.mime) RunDesktopTool("update-mime-database", DataHome() + "/mime");
  // The MIME cache of the desktop entries (mimeinfo.cache), which lists our entry
  // among the programs that can open the type.
  if (changes.applications) RunDesktopTool("update-desktop-database", DataHome() + "/applications");
}

// ---- the user's default applications (mimeapps.list) ------------------------------

const QString kDefaultsGroup = QStringLiteral("[Default Applications]");

QString MimeAppsListPath() { return ConfigHome() + "/mimeapps.list"; }

// The file's lines; false when it exists but cannot be read.
bool ReadLines(const QString& path, QStringList& lines) {
  lines.clear();
  QFile f(path);
  if (!f.exists()) return true;
  if (!f.open(QIODevice::ReadOnly)) return false;
  lines = QString::fromUtf8(f.readAll()).split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return true;
}

bool WriteLines(const QString& path, const QStringList& lines) {
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  return WriteFileAtomically(path, (lines.join('\n') + '\n').toUtf8());
}

// The lines [first, end) of the default applications' group; first is -1 when the
// file has no such group.
std::pair<qsizetype, qsizetype> DefaultsGroup(const QStringList& lines) {
  qsizetype first = -1;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = lines[i].trimmed();
    if (first < 0) {
      if (line == kDefaultsGroup) first = i + 1;
    } else if (line.startsWith('[')) {
      return {first, i};
    }
  }
  return {first, lines.size()};
}

// The key of a "key=value" line, trimmed; empty for any other line.
QString KeyOf(const QString& line) {
  const qsizetype eq = line.indexOf('=');
  return eq > 0 && !line.trimmed().startsWith('#') ? line.left(eq).trimmed() : QString();
}

// Records our entry as the default application of the type, unless the user's
// list already names one for it (another program's choice is never changed).
bool RecordDefaultApplication(const QString& type, const QString& desktopId) {
  const QString path = MimeAppsListPath();
  QStringList lines;
  if (!ReadLines(path, lines)) return false;
  auto [first, end] = DefaultsGroup(lines);
  if (first >= 0) {
    for (qsizetype i = first; i < end; ++i)
      if (KeyOf(lines[i]) == type) return true;
  } else {
    if (!lines.isEmpty() && !lines.last().trimmed().isEmpty()) lines << QString();
    lines << kDefaultsGroup;
    first = end = lines.size();
  }
  // After the group's last entry, before the blank lines that part it from the next.
  while (end > first && lines[end - 1].trimmed().isEmpty()) --end;
  lines.insert(end, type + "=" + desktopId + ";");
  return WriteLines(path, lines);
}

// Takes our entry out of the type's default applications; a default that names
// other programs keeps them.
void ForgetDefaultApplication(const QString& type, const QString& desktopId) {
  const QString path = MimeAppsListPath();
  QStringList lines;
  if (!ReadLines(path, lines)) return;
  const auto [first, end] = DefaultsGroup(lines);
  if (first < 0) return;
  for (qsizetype i = end - 1; i >= first; --i) {
    if (KeyOf(lines[i]) != type) continue;
    const QString value = lines[i].mid(lines[i].indexOf('=') + 1);
    QStringList ids = value.split(';', Qt::SkipEmptyParts);
    for (QString& id : ids) id = id.trimmed();
    if (!ids.contains(desktopId)) continue;
    ids.removeAll(desktopId);
    if (ids.isEmpty())
      lines.removeAt(i);
    else
      lines[i] = type + "=" + ids.join(';') + ";";
    WriteLines(path, lines);
    return;
  }
}

// ---- one extension ------------------------------------------------------------------

QString MimePackage(const QString& ext, const QString& description) {
  // Our containers are XML-shaped: the type is a kind of XML, so that a desktop
  // that sniffs the content first still lands on it, and the magic of its own
  // (the XML head, then the container's document type) outranks the generic XML
  // one wherever content is weighed against the name.
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
             "  <mime-type type=\"%1\">\n"
             "    <comment>%2</comment>\n"
             "    <sub-class-of type=\"application/xml\"/>\n"
             "    <glob pattern=\"*.%3\"/>\n"
             "    <magic priority=\"80\">\n"
             "      <match type=\"string\" value=\"&lt;?xml\" offset=\"0\">\n"
             "        <match type=\"string\" value=\"&lt;!DOCTYPE %4 \" offset=\"0:256\"/>\n"
             "      </match>\n"
             "    </magic>\n"
             "  </mime-type>\n"
             "</mime-info>\n")
      .arg(MimeType(ext), XmlEscaped(description), XmlEscaped(ext.toLower()), ContainerRoot(ext));
}

QString DesktopEntry(const QString& ext, const QString& description, const QString& verb) {
  const QString program = AssociationProgramPath();
  const QString name = QCoreApplication::applicationName().isEmpty() ? QFileInfo(program).fileName()
                                                                     : QCoreApplication::applicationName();
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=%1\n"
             "GenericName=%2\n"
             "Comment=%3\n"
             "Exec=%4 %f\n"
             "MimeType=%5;\n"
             "NoDisplay=true\n"
             "Terminal=false\n")
      .arg(EntryValue(name), EntryValue(verb), EntryValue(description), EntryValue(ExecArgument(program)),
           MimeType(ext));
}

bool RegisterOne(const QString& ext, const QString& description, const QString& verb, DesktopChanges& changes) {
  // An empty extension would name the hive's root and "." itself.
  if (ext.isEmpty()) return false;
  const QString program = AssociationProgramPath();
  bool ok = WriteMissingKey("." + ext.toLower(), ext);
  ok = ok && WriteMissingKey(ext, description);
  ok = ok && WriteMissingKey(ext + "\\DefaultIcon", program + ",0");
  ok = ok && WriteMissingKey(ext + "\\Shell", "Open");
  ok = ok && WriteMissingKey(ext + "\\Shell\\Open", verb);
  ok = ok && WriteMissingKey(ext + "\\Shell\\Open\\command", program + " \"%1\"");
  ok = ok && WriteMissingFile(MimePackagePath(ext), MimePackage(ext, description).toUtf8(), &changes.mime);
  ok = ok &&
       WriteMissingFile(DesktopEntryPath(ext), DesktopEntry(ext, description, verb).toUtf8(), &changes.applications);
  // The desktop opens a type with its default application: without one recorded,
  // the entry alone opens nothing.
  return ok && RecordDefaultApplication(MimeType(ext), DesktopId(ext));
}

void UnregisterOne(const QString& ext, DesktopChanges& changes) {
  if (ext.isEmpty()) return;  // nothing of ours has an empty name
  regstore::DeleteKeyTree(regstore::Hive::ClassesRoot, ToCp1250Std("." + ext.toLower()));
  regstore::DeleteKeyTree(regstore::Hive::ClassesRoot, ToCp1250Std(ext));
  ForgetDefaultApplication(MimeType(ext), DesktopId(ext));
  if (QFile::remove(MimePackagePath(ext))) changes.mime = true;
  if (QFile::remove(DesktopEntryPath(ext))) changes.applications = true;
}

}  // namespace

bool IsCustomerEdition() {
  // The program's name: its file name without a final ".exe" (any case), which is
  // only there on some systems.
  QString name = ExeName.toUpper();
  if (name.endsWith(QLatin1String(".EXE"))) name.chop(4);
  return name == QLatin1String("QVDQUILLMARK");
}

QString AssociationProgramPath() {
  if (!ProgramPathOverride().isEmpty()) return ProgramPathOverride();
  const QString path = QCoreApplication::applicationFilePath();
  return path.isEmpty() ? QString::fromStdString(ProgramBaseName()) : path;
}

QString SetAssociationProgramPath(const QString& path) { return std::exchange(ProgramPathOverride(), path); }

QString MimePackagePath(const QString& extension) {
  return DataHome() + "/mime/packages/tarvisealdesk-" + ExtensionToken(extension) + ".xml";
}

QString DesktopEntryPath(const QString& extension) {
  return DataHome() + "/applications/tarvisealdesk-" + ExtensionToken(extension) + ".desktop";
}

bool FileTypeRegistered(const QString& extension) { return KeyExists("." + extension.toLower()); }

bool RegisterFileType(const QString& extension, const QString& description, const QString& verb) {
  DesktopChanges changes;
  bool ok = RegisterOne(extension, description, verb, changes);
  if (ok && IsCustomerEdition()) ok = RegisterOne(kCustomerExtension, kEncryptedFileDescription, verb, changes);
  UpdateDesktopCaches(changes);
  if (!ok) Ui().messageBox(MsgKind::Error, kMsgAssociationRights);
  return ok;
}

void UnregisterFileType(const QString& extension) {
  DesktopChanges changes;
  UnregisterOne(extension, changes);
  if (IsCustomerEdition()) UnregisterOne(kCustomerExtension, changes);
  UpdateDesktopCaches(changes);
}
