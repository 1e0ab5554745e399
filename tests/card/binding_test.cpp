// Binding the cryptographic library and the PKCS#11 module, with the check-list
// dialog answered by a timer as a user would.
#include "card/binding.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "card/cryptoki.h"
#include "card/registry.h"
#include "card/tarvirsa_api.h"
#include "platform/fake_ui_services.h"
#include "platform/library.h"

namespace {

enum class Answer { None, Continue, Finish, Escape };

struct Line {
  QString name;
  bool checked;
};

struct SeenDialog {
  QString caption;
  QString nameEdit;
  std::vector<Line> lines;
  uint8_t allFound;
};

// Answers every check-list dialog that comes up modally, recording what it showed.
class DialogAnswerer {
 public:
  // The timer runs on the event loop, so its 5 ms polls also fire inside the nested loop of a
  // modal dialog opened by LoadCryptoLibraries; that lets the test answer a dialog that blocks the
  // call it is testing.
  explicit DialogAnswerer(Answer a) : answer_(a) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(5);
  }
  // One snapshot per answered dialog; the table expects exactly one when a dialog must appear and
  // none otherwise.
  std::vector<SeenDialog> seen;

 private:
  // Does nothing until the active modal widget is the check-list dialog, then records it before
  // answering, so the snapshot is what a user would have seen. The timer keeps running, so a
  // dialog still up after its answer would be recorded again.
  void poll() {
    auto* dlg = qobject_cast<TErrorLoadingDlg*>(QApplication::activeModalWidget());
    if (!dlg) return;
    SeenDialog s{dlg->windowTitle(), dlg->DLLNameEdit->text(), {}, dlg->AllFound};
    for (int i = 0; i < dlg->ErrChkLstBox->count(); ++i) {
      QListWidgetItem* it = dlg->ErrChkLstBox->item(i);
      s.lines.push_back({it->text(), it->checkState() == Qt::Checked});
    }
    seen.push_back(s);
    switch (answer_) {
      case Answer::Continue: dlg->ContinueBtn->click(); break;
      case Answer::Finish: dlg->FinishBtn->click(); break;
      // QDialog answers an Esc key press with reject(), the same road as closing the window;
      // sendEvent delivers it at once.
      case Answer::Escape: {
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(dlg, &esc);
        break;
      }
      // A dialog was not expected: the case fails, and rejecting it ends the nested loop instead
      // of leaving the test waiting.
      case Answer::None:
        ADD_FAILURE() << "unexpected dialog";
        dlg->reject();
        break;
    }
  }
  Answer answer_;
  QTimer timer_;
};

// Registry key under HKEY_LOCAL_MACHINE whose "DLL" value names the PKCS#11 module; TearDown
// deletes the value.
const QString kKey = QStringLiteral("SOFTWARE\\VodezOdir\\BindingTest\\PKCS #11 DLL");
// Folder of the test's own libraries, used to build the full paths in the cases.
const std::string kBin = TARVI_BIN_DIR;

// Names in table order, which is the order the check list is expected to show them.
std::vector<QString> CryptokiNames() {
  std::vector<QString> v;
  for (const CryptokiEntry& e : CryptokiEntries()) v.push_back(QString::fromLatin1(e.name));
  return v;
}
std::vector<QString> TarviRsaNames() {
  std::vector<QString> v;
  for (const TarviRsaEntry& e : TarviRsaEntries()) v.push_back(QString::fromLatin1(e.name));
  return v;
}

// Counts every check-list dialog that exists as a top-level widget, shown or hidden. It is used to
// check that one was built only when a function was missing, and that none is left after binding.
size_t CheckListWindows() {
  size_t n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<TErrorLoadingDlg*>(w) != nullptr;
  return n;
}

// One row of the table: what is set before binding (registry, tarviRsa, checkTarvi, quiet, answer)
// and what must follow.
struct Case {
  const char* what = "";
  std::optional<std::string> registry = std::nullopt;  // value "DLL"; nullopt: absent
  // Assigned to TarviRsaLibraryName before each binding.
  std::string tarviRsa = "tarvirsa.dll";
  bool checkTarvi = true;
  bool quiet = false;
  Answer answer = Answer::None;
  // Expected return value of LoadCryptoLibraries; continueFlag is the expected value of its flag
  // out-parameter.
  bool result = false;
  bool continueFlag = false;
  // Texts of the error boxes expected, in the order they were shown.
  std::vector<QString> boxes = {};
  // The dialog, when one must come up: which library and which names unchecked.
  bool dialog = false;
  // True when the list is about the cryptographic library, so its lines are TarviRsaNames()
  // instead of CryptokiNames().
  bool tarviDialog = false;
  // Names expected unticked; every other line is expected ticked.
  std::set<QString> unchecked = {};
  // Expected DllFileName: only the file part of the module path, e.g. "C:\\Card\\nosuch.dll" gives
  // "nosuch.dll" even on a system that does not split on backslashes.
  QString dllFileName = {};
  // Expected title: cap followed by the file name of the library the list was about.
  QString caption = {};
};

class Binding : public ::testing::Test {
 protected:
  // Restores the global state that binding changes, so each test starts from the default name, the
  // default cryptographic library and no loaded module.
  void TearDown() override {
    RegDeleteValue(HKEY_LOCAL_MACHINE, kKey, "DLL");
    TarviRsaLibraryName = "tarvirsa.dll";
    UnloadCryptokiModule();
  }
};

TEST_F(Binding, OutcomesForEveryLibraryState) {
  // Expected after a missing cryptographic library, and in the cases that go on past a missing
  // function yet still return false.
  const QString minimal = kMsgMinimalSet;
  // Missing only these two never makes binding fail: with Nastavi those cases return true.
  const std::set<QString> vendor = {"C_UnlockPIN", "C_ResetToken"};
  std::set<QString> allTarvi;
  for (const QString& n : TarviRsaNames()) allTarvi.insert(n);
  // The title adds a space and the library's file name, e.g. cap + "libx.so".
  const QString cap = kErrorLoadingCaption + " ";

  std::vector<Case> cases = {
      {.what = "all found, default bare name",
       .registry = std::nullopt,
       .result = true,
       .continueFlag = true,
       .dllFileName = "acpkcs.dll"},
      {.what = "all found, full path in the registry",
       .registry = kBin + "/libacpkcs.so",
       .result = true,
       .continueFlag = true,
       .dllFileName = "libacpkcs.so"},
      {.what = "vendor missing, Nastavi",
       .registry = "acpkcs_novendor.dll",
       .answer = Answer::Continue,
       .result = true,
       .continueFlag = true,
       .dialog = true,
       .unchecked = vendor,
       .dllFileName = "acpkcs_novendor.dll",
       .caption = cap + "acpkcs_novendor.dll"},
      {.what = "vendor missing, Prekini",
       .registry = "acpkcs_novendor.dll",
       .answer = Answer::Finish,
       .dialog = true,
       .unchecked = vendor,
       .dllFileName = "acpkcs_novendor.dll",
       .caption = cap + "acpkcs_novendor.dll"},
      {.what = "vendor missing, Esc",
       .registry = "acpkcs_novendor.dll",
       .answer = Answer::Escape,
       .dialog = true,
       .unchecked = vendor,
       .dllFileName = "acpkcs_novendor.dll",
       .caption = cap + "acpkcs_novendor.dll"},
      {.what = "SoftHSM2 itself lacks the vendor pair",
       .registry = "/usr/lib/softhsm/libsofthsm2.so",
       .answer = Answer::Continue,
       .result = true,
       .continueFlag = true,
       .dialog = true,
       .unchecked = vendor,
       .dllFileName = "libsofthsm2.so",
       .caption = cap + "libsofthsm2.so"},
      {.what = "standard function missing, Nastavi",
       .registry = kBin + "/libacpkcs_nodigestkey.so",
       .answer = Answer::Continue,
       .continueFlag = true,
       .boxes = {minimal},
       .dialog = true,
       .unchecked = {"C_DigestKey"},
       .dllFileName = "libacpkcs_nodigestkey.so",
       .caption = cap + "libacpkcs_nodigestkey.so"},
      {.what = "standard function missing, Prekini",
       .registry = kBin + "/libacpkcs_nodigestkey.so",
       .answer = Answer::Finish,
       .dialog = true,
       .unchecked = {"C_DigestKey"},
       .dllFileName = "libacpkcs_nodigestkey.so",
       .caption = cap + "libacpkcs_nodigestkey.so"},
      {.what = "Windows-style path",
       .registry = "C:\\Card\\nosuch.dll",
       .boxes = {"C:\\Card\\nosuch.dll nije pronađen ! (LoadLibrary error)"},
       .dllFileName = "nosuch.dll"},
      {.what = "module missing",
       .registry = "nosuch.dll",
       .boxes = {"nosuch.dll nije pronađen ! (LoadLibrary error)"},
       .dllFileName = "nosuch.dll"},
      {.what = "module missing, quiet", .registry = "nosuch.dll", .quiet = true, .dllFileName = "nosuch.dll"},
      {.what = "cryptographic library missing",
       .registry = std::nullopt,
       .tarviRsa = "nosuchrsa.dll",
       .quiet = true,
       .boxes = {kMsgTarviRsaNotFound, minimal},
       .dllFileName = "acpkcs.dll"},
      {.what = "cryptographic functions missing, Nastavi, set checked",
       .registry = std::nullopt,
       .tarviRsa = kBin + "/libacpkcs.so",
       .answer = Answer::Continue,
       .boxes = {minimal},
       .dialog = true,
       .tarviDialog = true,
       .unchecked = allTarvi,
       .dllFileName = "acpkcs.dll",
       .caption = cap + "libacpkcs.so"},
      {.what = "cryptographic functions missing, Prekini",
       .registry = std::nullopt,
       .tarviRsa = kBin + "/libacpkcs.so",
       .checkTarvi = false,
       .answer = Answer::Finish,
       .boxes = {minimal},
       .dialog = true,
       .tarviDialog = true,
       .unchecked = allTarvi,
       .dllFileName = "acpkcs.dll",
       .caption = cap + "libacpkcs.so"},
      {.what = "cryptographic functions missing, Nastavi, set not checked",
       .registry = std::nullopt,
       .tarviRsa = kBin + "/libacpkcs.so",
       .checkTarvi = false,
       .answer = Answer::Continue,
       .result = true,
       .continueFlag = true,
       .dialog = true,
       .tarviDialog = true,
       .unchecked = allTarvi,
       .dllFileName = "acpkcs.dll",
       .caption = cap + "libacpkcs.so"},
      {.what = "one cryptographic function missing, Nastavi, set checked",
       .registry = std::nullopt,
       .tarviRsa = kBin + "/libtarvirsa_nocertrequest.so",
       .answer = Answer::Continue,
       .boxes = {minimal},
       .dialog = true,
       .tarviDialog = true,
       .unchecked = {"X509CertRequest"},
       .dllFileName = "acpkcs.dll",
       .caption = cap + "libtarvirsa_nocertrequest.so"},
      {.what = "one cryptographic function missing, Nastavi, set not checked",
       .registry = std::nullopt,
       .tarviRsa = kBin + "/libtarvirsa_nocertrequest.so",
       .checkTarvi = false,
       .answer = Answer::Continue,
       .result = true,
       .continueFlag = true,
       .dialog = true,
       .tarviDialog = true,
       .unchecked = {"X509CertRequest"},
       .dllFileName = "acpkcs.dll",
       .caption = cap + "libtarvirsa_nocertrequest.so"},
  };

  // All cases share one process, so each starts by unloading whatever the previous one bound.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnloadCryptokiModule();
    // With no value, binding falls back to the default "acpkcs.dll" passed below, as the expected
    // dllFileName of those cases shows.
    if (c.registry)
      ASSERT_EQ(RegWriteValue(HKEY_LOCAL_MACHINE, kKey, "DLL", QString::fromStdString(*c.registry)), 0);
    else
      RegDeleteValue(HKEY_LOCAL_MACHINE, kKey, "DLL");
    TarviRsaLibraryName = c.tarviRsa;
    FakeUiServices ui;
    // Binding lets pending messages run just before it decides on the modal dialog:
    // a check list must exist then only when a function was missing, so a binding
    // that finds everything builds no dialog (and so loads no fonts) at all.
    size_t mostDialogs = 0;
    // Called when binding lets pending messages run. It keeps the largest number of check-list
    // windows alive at any such moment, so a dialog built and destroyed before the modal step
    // still counts.
    ui.onProcess = [&mostDialogs] { mostDialogs = std::max(mostDialogs, CheckListWindows()); };
    // Built before the call so its timer is already running when a modal dialog opens.
    DialogAnswerer answerer(c.answer);
    bool flag = false;
    bool result = LoadCryptoLibraries(kKey, "acpkcs.dll", c.checkTarvi, flag, c.quiet);
    // A case that finds everything must never have built a dialog, not even a hidden one.
    EXPECT_EQ(mostDialogs, c.dialog ? 1u : 0u);
    EXPECT_EQ(CheckListWindows(), 0u);

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(flag, c.continueFlag);
    std::vector<QString> boxes;
    for (const auto& b : ui.boxes) {
      EXPECT_EQ(b.kind, MsgKind::Error);
      boxes.push_back(b.text);
    }
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(DllFileName, c.dllFileName);
    // ASSERT, not EXPECT, so seen[0] below is read only when it exists.
    ASSERT_EQ(answerer.seen.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      const SeenDialog& d = answerer.seen[0];
      EXPECT_EQ(d.caption, c.caption);
      // Any miss clears AllFound, so every expected dialog shows 0.
      EXPECT_EQ(d.allFound, 0);
      std::vector<QString> names = c.tarviDialog ? TarviRsaNames() : CryptokiNames();
      ASSERT_EQ(d.lines.size(), names.size());
      for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(d.lines[i].name, names[i]);
        // A line is ticked exactly when its name is not in unchecked; streaming the name tells
        // which line failed.
        EXPECT_EQ(d.lines[i].checked, c.unchecked.count(names[i]) == 0) << names[i].toStdString();
      }
      if (!c.tarviDialog) {
        // value_or keeps the check defined when the registry value was absent.
        EXPECT_TRUE(d.nameEdit.endsWith(QString::fromStdString(c.registry.value_or("x"))));
      }
    }
    // A module that was bound at all has every one of its names in the table; the
    // rest answer "not supported" rather than crash.
    if (CryptokiModule) {
      std::vector<std::string> unbound = UnboundCryptokiNames();
      // Duplicates are collapsed before counting. A module-only dialog must leave exactly its
      // unchecked names unbound; every other case with a loaded module must leave none.
      EXPECT_EQ(std::set<std::string>(unbound.begin(), unbound.end()).size(), c.tarviDialog ? 0u : c.unchecked.size());
    }
    // What the check list showed as missing is exactly what the table lacks.
    if (c.tarviDialog) {
      std::set<QString> unbound;
      for (const std::string& n : UnboundTarviRsaNames()) unbound.insert(QString::fromStdString(n));
      EXPECT_EQ(unbound, c.unchecked);
    }
    if (!Cryptoki.C_DigestKey) {
      // The wrapper answers not supported instead of calling through a null table entry.
      EXPECT_EQ(cryptoki::C_DigestKey(0, 0), CKR_FUNCTION_NOT_SUPPORTED);
    }
    if (c.tarviRsa == "nosuchrsa.dll") {
      // A missing cryptographic library stops binding before the module is loaded.
      EXPECT_FALSE(CryptokiModule);  // the module is not even loaded
    }
  }
}

// Both candidates of the bare default name resolve to our module in the program's folder.
TEST_F(Binding, DefaultNameIsFoundBesideTheProgram) {
  // TearDown of the earlier test deleted the registry value, so binding takes the default name
  // "acpkcs.dll"; the test's own library in kBin answers to it.
  FakeUiServices ui;
  bool flag = false;
  ASSERT_TRUE(LoadCryptoLibraries(kKey, "acpkcs.dll", true, flag, false));
  ASSERT_TRUE(CryptokiModule);
  EXPECT_EQ(CryptokiModule->loadedPath(), kBin + "/libacpkcs.so");
  EXPECT_NE(Cryptoki.C_UnlockPIN, nullptr);
  EXPECT_TRUE(HasTarviRsaMinimalSet());
  // Unloading leaves no pointer into the unloaded file.
  UnloadCryptokiModule();
  // Unloading clears the table, and the wrapper then answers not supported.
  EXPECT_EQ(Cryptoki.C_Initialize, nullptr);
  EXPECT_EQ(cryptoki::C_Initialize(nullptr), CKR_FUNCTION_NOT_SUPPORTED);
}

// The dialog's state before any binding, then the effect of each handler.
TEST(ErrorLoadingDlg, FormAndHandlers) {
  TErrorLoadingDlg dlg;
  EXPECT_EQ(dlg.windowTitle(), kErrorLoadingCaption);
  // No close button, so the only ways out are the two buttons, Esc and the window system.
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(dlg.ContinueBtn->isEnabled());
  EXPECT_FALSE(dlg.FinishBtn->isEnabled());
  EXPECT_EQ(dlg.ContinueBtn->text(), "Nastavi");
  EXPECT_EQ(dlg.FinishBtn->text(), "Prekini");
  EXPECT_TRUE(dlg.ContinueBtn->isDefault());
  EXPECT_TRUE(dlg.DLLNameEdit->isReadOnly());
  // Both flags start at 1; a miss clears AllFound and rejecting clears ContinueFlag.
  EXPECT_EQ(dlg.ContinueFlag, 1);
  EXPECT_EQ(dlg.AllFound, 1);

  // The title takes only the file name of the path; the read-only edit keeps the whole path.
  dlg.SetupLibrary("/opt/card/lib/libx.so");
  EXPECT_EQ(dlg.windowTitle(), kErrorLoadingCaption + " libx.so");
  EXPECT_EQ(dlg.DLLNameEdit->text(), "/opt/card/lib/libx.so");

  // A non-null address counts as a found function and adds a ticked line; nullptr counts as a
  // miss.
  int here = 0;
  AddBindResult(&dlg, &here, "C_Found");
  EXPECT_FALSE(dlg.isVisible());
  AddBindResult(&dlg, nullptr, "C_Missing");
  EXPECT_TRUE(dlg.isVisible());  // shown at the first miss, before binding ends
  EXPECT_EQ(dlg.AllFound, 0);
  // The second line is the one just added for "C_Missing".
  QListWidgetItem* item = dlg.ErrChkLstBox->item(1);
  EXPECT_EQ(item->checkState(), Qt::Unchecked);
  // Not user-checkable, so the user cannot tick a missing function as found.
  EXPECT_FALSE(item->flags() & Qt::ItemIsUserCheckable);

  dlg.reject();  // Esc, Alt+F4
  EXPECT_EQ(dlg.ContinueFlag, 0);
  // Continuing sets the flag back to 1 even after a reject.
  dlg.ContinueBtnClick();
  EXPECT_EQ(dlg.ContinueFlag, 1);
}

}  // namespace
