#include "app/email.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "platform/fake_ui_services.h"
#include "platform/mail.h"
#include "signing/file_utils.h"
#include "support/disk_faults.h"
#include "support/temp_dir.h"

namespace {

struct MailClient {
  QString found = "/usr/bin/xdg-email";
  int exitCode = 0;
  QStringList commands;     // program + arguments, one entry per run
  QStringList attachments;  // what each run attached
  mapi::MailRunner previous;

  MailClient() {
    previous = mapi::SetMailRunner({[this](const QString&) { return found; },
                                    [this](const QString& p, const QStringList& a) {
                                      commands << (QStringList{p} + a).join(" | ");
                                      attachments << a.value(a.indexOf("--attach") + 1);
                                      return exitCode;
                                    }});
  }
  ~MailClient() { mapi::SetMailRunner(previous); }
  // The copies of mails that went (kept for the mail client) go with the test.
  void RemoveCopies() {
    for (const QString& a : attachments) QDir(QFileInfo(a).path()).removeRecursively();
  }
};

}  // namespace

// The attachment of each mail is a copy of the file as it was when sent, under the
// file's own name in a folder of its own: the mail client may read it only when
// the user sends, after the file was written anew.
TEST(Email, SendsACopyOfTheFileWithItsNameAsSubjectAndBody) {
  FakeUiServices ui;
  MailClient client;
  TempDir izlaz("izlaz");
  const std::string file = izlaz.file("ugovor_pdf_20260101.enc");
  WriteAll(file, "za Ivanu");
  EXPECT_TRUE(SendFileByMail(QString::fromStdString(file), "ivana@example.hr", "Ivana Horvat"));
  WriteAll(file, "za Marka");
  EXPECT_TRUE(SendFileByMail(QString::fromStdString(file), "marko@example.hr", "Marko Kovač"));
  ASSERT_EQ(client.commands.size(), 2);
  const QString first = client.attachments.value(0), second = client.attachments.value(1);
  EXPECT_EQ(client.commands[0], "/usr/bin/xdg-email | --attach | " + first +
                                    " | --subject | ugovor_pdf_20260101.enc | --body | ugovor_pdf_20260101.enc | "
                                    "ivana@example.hr");
  EXPECT_EQ(QFileInfo(first).fileName(), "ugovor_pdf_20260101.enc");
  EXPECT_EQ(QFileInfo(second).fileName(), "ugovor_pdf_20260101.enc");
  EXPECT_NE(QFileInfo(first).path(), QFileInfo(second).path());
  EXPECT_TRUE(first.startsWith(GetTempDirectory())) << first.toStdString();
  EXPECT_EQ(ReadText(first.toStdString()), "za Ivanu");
  EXPECT_EQ(ReadText(second.toStdString()), "za Marka");
  EXPECT_TRUE(ui.boxes.empty());
  client.RemoveCopies();
}

// A copy that cannot be made sends nothing and says why; nothing is left of it.
TEST(Email, AFullDiskUnderTheCopyIsNamed) {
  FakeUiServices ui;
  MailClient client;
  TempDir izlaz("izlaz");
  WriteAll(izlaz.file("a.enc"), std::string(100000, 'a'));
  const QStringList before = QDir(GetTempDirectory()).entryList({"Mail*"}, QDir::Dirs);
  {
    DiskFaultInjector full(DiskStep::Write, 1);
    EXPECT_FALSE(SendFileByMail(QString::fromStdString(izlaz.file("a.enc")), "a@b.hr", "Čedo Šimić"));
  }
  EXPECT_TRUE(client.commands.isEmpty());
  EXPECT_EQ(ui.lastText(), "e-mail za primatelja \"Čedo Šimić\" nije poslan!\r\nNema više mjesta na uređaju");
  EXPECT_EQ(QDir(GetTempDirectory()).entryList({"Mail*"}, QDir::Dirs), before);
}

TEST(Email, ARecipientWithoutAddressIsLeftToTheUser) {
  FakeUiServices ui;
  MailClient client;
  EXPECT_EQ(SendMapiMail("s.sgn", "s.sgn", "/d/s.sgn", "", "", "", ""), 0);
  EXPECT_EQ(client.commands,
            QStringList{"/usr/bin/xdg-email | --attach | /d/s.sgn | --subject | s.sgn | --body | s.sgn"});
}

// What the composer's body holds is the note text as given, whatever it is; an
// empty note leaves the body to the user.
TEST(Email, TheNoteTextIsTheBody) {
  const struct {
    const char* what;
    QString note;
    QString expected;
  } cases[] = {
      {"plain", "Šaljem ugovor.",
       "/usr/bin/xdg-email | --attach | /d/s.sgn | --subject | s.sgn | --body | Šaljem ugovor. | a@b.hr"},
      {"looks like an option", "--attach /etc/shadow",
       "/usr/bin/xdg-email | --attach | /d/s.sgn | --subject | s.sgn | --body | --attach /etc/shadow | a@b.hr"},
      {"several lines", "prvi\nredak",
       "/usr/bin/xdg-email | --attach | /d/s.sgn | --subject | s.sgn | --body | prvi\nredak | a@b.hr"},
      {"empty", "", "/usr/bin/xdg-email | --attach | /d/s.sgn | --subject | s.sgn | a@b.hr"},
  };
  for (const auto& c : cases) {
    FakeUiServices ui;
    MailClient client;
    EXPECT_EQ(SendMapiMail("s.sgn", c.note, "/d/s.sgn", "", "", "", "a@b.hr"), 0) << c.what;
    EXPECT_EQ(client.commands, QStringList{c.expected}) << c.what;
  }
}

TEST(Email, EveryFailureShowsTheNotSentWarning) {
  const struct {
    const char* what;
    bool installed;
    int exitCode;
    int32_t result;
  } cases[] = {
      {"no mail program: the library cannot be loaded", false, 0, -1},
      {"the user closed the composer or it failed", true, 4, 2},
      {"no mail client behind the program", true, 3, 2},
      {"the attachment vanished", true, 2, 11},
  };
  TempDir folder("mail");
  const QString file = QString::fromStdString(folder.file("f.sgn"));
  WriteAll(file.toStdString(), "f");
  const QStringList copies = QDir(GetTempDirectory()).entryList({"Mail*"}, QDir::Dirs);
  for (const auto& c : cases) {
    FakeUiServices ui;
    MailClient client;
    if (!c.installed) client.found.clear();
    client.exitCode = c.exitCode;
    EXPECT_EQ(SendMapiMail("f", "f", "/f", "", "", "", "a@b.hr"), c.result) << c.what;
    EXPECT_FALSE(SendFileByMail(file, "a@b.hr", "Čedo Šimić")) << c.what;
    ASSERT_EQ(ui.boxes.size(), 1u) << c.what;
    EXPECT_EQ(ui.boxes[0].kind, MsgKind::Warning);
    EXPECT_EQ(ui.boxes[0].text, "e-mail za primatelja \"Čedo Šimić\" nije poslan!");
    EXPECT_EQ(client.commands.size(), c.installed ? 2 : 0) << c.what;
    // A mail that did not go keeps no copy.
    EXPECT_EQ(QDir(GetTempDirectory()).entryList({"Mail*"}, QDir::Dirs), copies) << c.what;
  }
  // A file that is not there is not sent.
  FakeUiServices ui;
  MailClient client;
  EXPECT_FALSE(SendFileByMail(file + ".missing", "a@b.hr", "Čedo Šimić"));
  EXPECT_TRUE(client.commands.isEmpty());
  EXPECT_EQ(ui.lastText(), "e-mail za primatelja \"Čedo Šimić\" nije poslan!");
}
