#include "app/email.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <memory>

#include "platform/disk_steps.h"
#include "platform/mail.h"
#include "platform/ui_services.h"
#include "signing/file_streams.h"
#include "signing/file_utils.h"

namespace {

// The file as it is now, under its own name in a folder of its own in the
// program's private temporary folder. The composer returns at once and the mail
// client may read the attachment only when the user sends, while the program may
// write the file anew meanwhile (a second recipient's encryption has the same
// name): each mail carries its own copy. The copies outlive the run, for the mail
// client; the next start removes the folder of a run that has ended. Empty, with
// the reason in *err (0 when none is known), when the copy cannot be made.
QString MailCopy(const QString& file, int* err) {
  *err = 0;
  errno = 0;
  const QString folder = CreatePrivateWorkFolder(QStringLiteral("Mail"));
  if (folder.isEmpty()) {
    *err = errno;
    return QString();
  }
  try {
    CopyFileWithProgress(file, folder);
  } catch (const EFileError& e) {
    *err = e.SystemError();
    QDir(folder).removeRecursively();
    return QString();
  }
  return folder + "/" + QFileInfo(file).fileName();
}

}  // namespace

int32_t SendMapiMail(const QString& subject, const QString& noteText, const QString& attachmentPath,
                     const QString& senderName, const QString& senderAddress, const QString& recipientName,
                     const QString& recipientAddress) {
  using namespace mapi;
  MapiMessage message;
  if (!subject.isEmpty()) message.lpszSubject = subject;
  if (!noteText.isEmpty()) message.lpszNoteText = noteText;

  MapiRecipDesc sender;
  if (!senderAddress.isEmpty()) {
    sender.ulRecipClass = MAPI_ORIG;
    sender.lpszName = senderName.isEmpty() ? senderAddress : senderName;
    sender.lpszAddress = QStringLiteral("SMTP:") + senderAddress;
    message.lpOriginator = &sender;
  }

  MapiRecipDesc recipient;
  if (!recipientAddress.isEmpty()) {
    recipient.ulRecipClass = MAPI_TO;
    recipient.lpszName = recipientName.isEmpty() ? recipientAddress : recipientName;
    recipient.lpszAddress = QStringLiteral("SMTP:") + recipientAddress;
    message.nRecipCount = 1;
    message.lpRecips = &recipient;
  }

  MapiFileDesc file;
  if (!attachmentPath.isEmpty()) {
    file.nPosition = -1;
    file.lpszPathName = attachmentPath;
    message.nFileCount = 1;
    message.lpFiles = &file;
  }

  // Loaded for this message only, released when it goes out of scope.
  std::unique_ptr<MailLibrary> library = MailLibrary::Load(QStringLiteral("MAPI32.DLL"));
  if (!library) return -1;
  LPMAPISENDMAIL send = library->Function("MAPISendMail");
  if (!send) return 1;
  return static_cast<int32_t>(send(0, 0, &message, MAPI_LOGON_UI | MAPI_DIALOG, 0));
}

QString MailNotSentText(const QString& displayName) {
  return QStringLiteral("e-mail za primatelja \"") + displayName + QStringLiteral("\" nije poslan!");
}

bool SendFileByMail(const QString& file, const QString& recipientAddress, const QString& displayName) {
  const QString name = QFileInfo(file).fileName();
  int err = 0;
  const QString copy = MailCopy(file, &err);
  if (!copy.isEmpty() && SendMapiMail(name, name, copy, QString(), QString(), QString(), recipientAddress) == 0)
    return true;
  // A mail that did not go takes its copy along; one without a copy says why.
  if (!copy.isEmpty()) QDir(QFileInfo(copy).path()).removeRecursively();
  Ui().messageBox(MsgKind::Warning,
                  MailNotSentText(displayName) + (err != 0 ? QStringLiteral("\r\n") + DiskErrorText(err) : QString()));
  return false;
}
