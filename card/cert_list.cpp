#include "card/cert_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "card/tarvirsa_api.h"
#include "platform/atomic_file.h"
#include "platform/codepage.h"
#include "platform/ui_services.h"

namespace {

const QString kRootDescriptionFile = QStringLiteral("rcertdesc.txt");
const QString kUserDescriptionFile = QStringLiteral("ucertdesc.txt");

// The folder texts come from the settings with or without a final separator.
QString InFolder(const QString& folder, const QString& name) {
  if (folder.isEmpty() || folder.endsWith(QLatin1Char('/'))) return folder + name;
  return folder + QLatin1Char('/') + name;
}

bool IsRegularFile(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Description files were written on Windows: split as its string lists did.
QStringList ReadDescriptionFile(const QString& path) {
  QStringList lines;
  if (!IsRegularFile(path)) return lines;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return lines;
  const QByteArray data = f.readAll();
  qsizetype start = 0;
  const qsizetype n = data.size();
  while (start < n) {
    qsizetype i = start;
    while (i < n && data[i] != '\r' && data[i] != '\n') ++i;
    lines.append(FromCp1250(data.constData() + start, static_cast<size_t>(i - start)));
    if (i < n && data[i] == '\r' && i + 1 < n && data[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

// Hidden files (dot-files) and folders are skipped; the order is the names' own, so
// that which duplicate wins and the order of saved lines never depend on the file
// system.
QStringList CertificateFileNames(const QString& folder, const QString& suffix) {
  QStringList names;
  if (!folder.isEmpty() && !QFileInfo(folder).isDir()) return names;
  const QDir dir(folder.isEmpty() ? QStringLiteral(".") : folder);
  for (const QString& name : dir.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort)) {
    if (name.startsWith(QLatin1Char('.'))) continue;
    if (!name.endsWith(suffix, Qt::CaseInsensitive)) continue;
    if (!IsRegularFile(InFolder(folder, name))) continue;
    names.append(name);
  }
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    const int c = a.compare(b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : a < b;
  });
  return names;
}

// A line belongs to the certificate whose key name is its whole first field.
bool LineIsFor(const QString& line, const QString& keyName) {
  return line.size() > keyName.size() && line.startsWith(keyName) && line[keyName.size()] == QLatin1Char(';');
}

using CertVector = std::vector<std::unique_ptr<TCertifikat>>;

bool Exists(const CertVector& list, const TCertifikat& cert) {
  return std::any_of(list.begin(), list.end(),
                     [&](const auto& c) { return SameCertificate(c->DerBytes(), cert.DerBytes()); });
}

// Key names are not unique: a CA without a CN gives every certificate it issues the
// bare serial as key name, and serials like 00 or 01 repeat across CAs. Two listed
// certificates with one key name each get a line of their own under the key name
// followed by "#" and the SHA-1 of the certificate's DER as 40 lower-case digits;
// a certificate whose key name is its own keeps the bare key name, so the files
// that exist stay as they are.
QString DistinctKeyName(const TCertifikat& cert) {
  TR_SHA_CTX ctx{};
  const uint8_t* digest = nullptr;
  const std::span<const uint8_t> der = cert.DerBytes();
  if (tarvirsa::SHAInit(&ctx) == 0 && tarvirsa::SHAUpdate(&ctx, der.data(), static_cast<uint32_t>(der.size())) == 0)
    digest = tarvirsa::SHAFinal(&ctx);
  if (!digest) return QString();  // no line can be told apart for it
  return cert.KeyName + QLatin1Char('#') + SerialHexText(digest, 20).toLower();
}

bool SharesKeyName(const CertVector& list, const TCertifikat& cert) {
  return std::any_of(list.begin(), list.end(), [&](const auto& c) {
    return c.get() != &cert && c->KeyName == cert.KeyName && !SameCertificate(c->DerBytes(), cert.DerBytes());
  });
}

// The key of cert's line when the list is saved.
QString SavedKeyName(const CertVector& list, const TCertifikat& cert) {
  if (!SharesKeyName(list, cert)) return cert.KeyName;
  const QString distinct = DistinctKeyName(cert);
  return distinct.isEmpty() ? cert.KeyName : distinct;
}

qsizetype LineIndexFor(const QStringList& lines, const QString& key) {
  for (qsizetype i = 0; i < lines.size(); ++i)
    if (LineIsFor(lines[i], key)) return i;
  return -1;
}

// The line under cert's distinct key name; -1 when none.
qsizetype DistinctLineIndex(const QStringList& lines, const TCertifikat& cert) {
  const QString key = DistinctKeyName(cert);
  return key.isEmpty() ? -1 : LineIndexFor(lines, key);
}

bool HasDistinctLine(const TCertifikat& cert, const QStringList& rootLines, const QStringList& userLines) {
  return DistinctLineIndex(rootLines, cert) >= 0 || DistinctLineIndex(userLines, cert) >= 0;
}

// A line under a bare key name that several certificates of list share belongs to
// the first of them (in list order) without a line of its own, as it did when only
// that one was listed. cert, when not listed, comes after every listed one.
bool BareLineHeldByAnother(const CertVector& list, const TCertifikat& cert, const QStringList& rootLines,
                           const QStringList& userLines) {
  for (const auto& c : list) {
    if (c.get() == &cert) return false;
    if (c->KeyName != cert.KeyName || SameCertificate(c->DerBytes(), cert.DerBytes())) continue;
    if (!HasDistinctLine(*c, rootLines, userLines)) return true;
  }
  return false;
}

void Clear(CertVector& list, QStringList& lines) {
  while (!list.empty()) list.pop_back();
  lines.clear();
}

// The line of lines (one list's own) that describes cert, listed in list; -1 when none.
qsizetype OwnLineIndex(const CertVector& list, const QStringList& lines, const QStringList& rootLines,
                       const QStringList& userLines, const TCertifikat& cert) {
  const qsizetype distinct = DistinctLineIndex(lines, cert);
  if (distinct >= 0) return distinct;
  if (HasDistinctLine(cert, rootLines, userLines) || BareLineHeldByAnother(list, cert, rootLines, userLines)) return -1;
  return LineIndexFor(lines, cert.KeyName);
}

bool Delete(CertVector& list, QStringList& lines, const QStringList& rootLines, const QStringList& userLines,
            const QString& folder, TCertifikat* cert) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.get() == cert; });
  if (it == list.end()) return false;
  const QByteArray path = QFile::encodeName(InFolder(folder, cert->FileName));
  if (cert->FileName.isEmpty() || ::unlink(path.constData()) != 0) {
    Ui().messageBox(MsgKind::Error, QStringLiteral("Neuspješno brisanje certifikata"));
    return false;
  }
  const qsizetype line = OwnLineIndex(list, lines, rootLines, userLines, *cert);
  list.erase(it);
  if (line >= 0) lines.removeAt(line);
  return true;
}

bool Save(const CertVector& list, QStringList& lines, const QString& folder, const QString& fileName) {
  for (const auto& c : list) {
    // The key name comes from the issuer's name, which could hold the separator too.
    if (!TCertList::DescriptionTextAllowed(c->KeyName) || !TCertList::DescriptionTextAllowed(c->DisplayName) ||
        !TCertList::DescriptionTextAllowed(c->EMail)) {
      Ui().messageBox(MsgKind::Error, TCertList::DescriptionTextRefused() + QStringLiteral(" [") +
                                          (c->DisplayName.isEmpty() ? c->SubjectText : c->DisplayName) +
                                          QStringLiteral("]"));
      return false;
    }
  }
  lines.clear();
  QByteArray data;
  for (const auto& c : list) {
    const QString line =
        SavedKeyName(list, *c) + QLatin1Char(';') + c->DisplayName + QLatin1Char(';') + c->EMail + QLatin1Char(';');
    lines.append(line);
    data += ToCp1250(line);
    data += "\r\n";
  }
  const QString path = InFolder(folder, fileName);
  QString why;
  if (!WriteFileAtomically(path, data, &why)) {
    Ui().messageBox(MsgKind::Error, QStringLiteral("Neuspješno spremanje opisa certifikata u datoteku \"") + path +
                                        QStringLiteral("\". [") + why + QStringLiteral("]"));
    return false;
  }
  return true;
}

}  // namespace

TCertList::TCertList() = default;

TCertList::~TCertList() {
  ClearRoots();
  ClearUsers();
}

void TCertList::LoadAll() {
  Ui().setWaitCursor(true);
  LoadRoots(RootFolder);
  LoadUsers(UserFolder);
  Ui().setWaitCursor(false);
}

void TCertList::LoadRoots(const QString& folder) {
  ClearRoots();
  RootFolder = folder;
  RootDescriptions = ReadDescriptionFile(InFolder(folder, kRootDescriptionFile));
  for (const QString& name : CertificateFileNames(folder, QStringLiteral(".p7c"))) {
    auto cert = std::make_unique<TCertifikat>();
    QString error;
    if (!cert->LoadFromPkcs7File(InFolder(folder, name), false, error)) continue;
    cert->RootCheck = 0;
    FindDescription(*cert);
    if (!RootExists(*cert)) RootCertificates.push_back(std::move(cert));
  }
}

void TCertList::LoadUsers(const QString& folder) {
  ClearUsers();
  UserFolder = folder;
  UserDescriptions = ReadDescriptionFile(InFolder(folder, kUserDescriptionFile));
  for (const QString& name : CertificateFileNames(folder, QStringLiteral(".crt"))) {
    auto cert = std::make_unique<TCertifikat>();
    QString error;
    if (!cert->LoadFromCrtFile(InFolder(folder, name), false, error)) continue;
    CheckAgainstRoots(*cert);
    FindDescription(*cert);
    if (!UserExists(*cert)) UserCertificates.push_back(std::move(cert));
  }
}

void TCertList::CheckAgainstRoots(TCertifikat& cert) const {
  cert.RootCheck = 1;
  for (const auto& ca : RootCertificates) {
    if (tarvirsa::X509CheckCert(cert.Der, static_cast<uint32_t>(cert.DerLength), &ca->PublicKey) == 0) {
      cert.RootCheck = 0;
      return;
    }
  }
}

void TCertList::FindDescription(TCertifikat& cert) const {
  auto take = [&](const QString& line) {
    cert.DisplayName = GetDescriptionField(1, line);
    cert.EMail = GetDescriptionField(2, line);
  };
  for (const QStringList* lines : {&RootDescriptions, &UserDescriptions}) {
    const qsizetype i = DistinctLineIndex(*lines, cert);
    if (i >= 0) return take((*lines)[i]);
  }
  const std::pair<const CertVector*, const QStringList*> sides[] = {{&RootCertificates, &RootDescriptions},
                                                                    {&UserCertificates, &UserDescriptions}};
  for (const auto& [list, lines] : sides) {
    if (BareLineHeldByAnother(*list, cert, RootDescriptions, UserDescriptions)) continue;
    const qsizetype i = LineIndexFor(*lines, cert.KeyName);
    if (i >= 0) return take((*lines)[i]);
  }
}

bool TCertList::RootExists(const TCertifikat& cert) const { return Exists(RootCertificates, cert); }
bool TCertList::UserExists(const TCertifikat& cert) const { return Exists(UserCertificates, cert); }

const TCertifikat* TCertList::FindUser(std::span<const uint8_t> certificate) const {
  for (const auto& c : UserCertificates)
    if (SameCertificate(c->DerBytes(), certificate)) return c.get();
  return nullptr;
}

QString TCertList::GetUserDisplayName(std::span<const uint8_t> certificate, const QString& subject) const {
  const TCertifikat* contact = FindUser(certificate);
  return contact && !contact->DisplayName.trimmed().isEmpty() ? contact->DisplayName : subject;
}

QString TCertList::GetUserEMail(const QString& subject) const {
  for (const auto& c : UserCertificates)
    if (c->SubjectText == subject) return c->EMail;
  return QString();
}

QString TCertList::GetUserDisplayName(const QString& subject) const {
  for (const auto& c : UserCertificates) {
    if (c->SubjectText == subject) return c->DisplayName.trimmed().isEmpty() ? subject : c->DisplayName;
  }
  return subject;
}

bool TCertList::DeleteRoot(TCertifikat* cert) {
  return Delete(RootCertificates, RootDescriptions, RootDescriptions, UserDescriptions, RootFolder, cert);
}
bool TCertList::DeleteUser(TCertifikat* cert) {
  return Delete(UserCertificates, UserDescriptions, RootDescriptions, UserDescriptions, UserFolder, cert);
}

bool TCertList::SaveRootDescriptions() {
  return Save(RootCertificates, RootDescriptions, RootFolder, kRootDescriptionFile);
}
bool TCertList::SaveUserDescriptions() {
  return Save(UserCertificates, UserDescriptions, UserFolder, kUserDescriptionFile);
}

void TCertList::ClearRoots() { Clear(RootCertificates, RootDescriptions); }
void TCertList::ClearUsers() { Clear(UserCertificates, UserDescriptions); }

bool TCertList::DescriptionTextAllowed(const QString& text) {
  return !text.contains(QLatin1Char(';')) && !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n'));
}

QString TCertList::DescriptionTextRefused() {
  return QStringLiteral("Naziv i e-mail ne smiju sadržavati znak \";\" ni prijelom retka.");
}

QString GetDescriptionField(int index, const QString& line) {
  if (index < 0) return QString();
  qsizetype start = 0;
  for (int i = 0;; ++i) {
    const qsizetype sep = line.indexOf(QLatin1Char(';'), start);
    if (sep < 0) return QString();
    if (i == index) return line.mid(start, sep - start);
    start = sep + 1;
  }
}
