#include "card/binding.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "card/cryptoki.h"
#include "card/registry.h"
#include "card/tarvirsa_api.h"
#include "platform/library.h"
#include "platform/ui_services.h"
#include "platform/window_border.h"

TCryptoLibraries& CryptoLibraries() {
  static TCryptoLibraries libraries;
  return libraries;
}

namespace {

// The text after the last folder separator; registry values may carry Windows paths.
QString WithoutFolder(const QString& name) {
  qsizetype cut = std::max(name.lastIndexOf('/'), name.lastIndexOf('\\'));
  return cut < 0 ? name : name.mid(cut + 1);
}

void ErrorBox(const QString& text) { Ui().messageBox(MsgKind::Error, text); }

void PrepareDialog(TErrorLoadingDlg& dlg) {
  dlg.ErrChkLstBox->clear();
  dlg.ContinueBtn->setEnabled(true);
  dlg.FinishBtn->setEnabled(true);
  dlg.ContinueFlag = 1;
}

// The check list of one library's binding. Building the dialog lays out its edit,
// which makes Qt load the whole font database; a binding that finds every function
// never shows it, so the dialog is made only at the first missing function and is
// given then the lines of the functions found before it.
class TBindChecklist {
 public:
  explicit TBindChecklist(QString libraryName) : libraryName_(std::move(libraryName)) {}

  void Add(void* address, const char* name) {
    QString line = QString::fromLatin1(name);
    if (!dlg_) {
      if (address) {
        foundBefore_.push_back({address, std::move(line)});
        return;
      }
      dlg_ = std::make_unique<TErrorLoadingDlg>();
      PrepareDialog(*dlg_);
      dlg_->SetupLibrary(libraryName_);
      for (const Found& f : foundBefore_) AddBindResult(dlg_.get(), f.address, f.name);
      foundBefore_.clear();
    }
    AddBindResult(dlg_.get(), address, line);
  }

  // Shows the dialog modally when a function was missing (it is visible then) and
  // returns the user's choice; 1 when nothing was missing.
  bool Finish() {
    Ui().processPendingMessages();
    if (!dlg_) return true;
    if (dlg_->isVisible()) {
      dlg_->hide();
      dlg_->exec();
    }
    return dlg_->ContinueFlag != 0;
  }

 private:
  struct Found {
    void* address;
    QString name;
  };
  QString libraryName_;
  std::vector<Found> foundBefore_;
  std::unique_ptr<TErrorLoadingDlg> dlg_;
};

// Looks every entry up in table order, stores what it finds and reports each on the check list.
template <class Entry, class Table>
bool BindTable(const SharedLibrary& module, const QString& libraryName, std::span<const Entry> entries, Table& table) {
  TBindChecklist checklist(libraryName);
  for (const Entry& e : entries) {
    void* address = module.Symbol(e.name);
    e.set(table, address);
    checklist.Add(address, e.name);
  }
  return checklist.Finish();
}

}  // namespace

void UnloadCryptokiModule() {
  ClearCryptokiTable();
  CryptokiModule.reset();
}

TErrorLoadingDlg::TErrorLoadingDlg(QWidget* parent) : QDialog(parent) {
  // No border icons: a title bar only, at a fixed size.
  SetFixedDialogBorder(this, false);
  setWindowTitle(kErrorLoadingCaption);
  DLLNameEdit = new QLineEdit(this);
  DLLNameEdit->setReadOnly(true);
  QPalette pal = DLLNameEdit->palette();
  pal.setColor(QPalette::Base, pal.color(QPalette::Button));
  DLLNameEdit->setPalette(pal);
  ErrChkLstBox = new QListWidget(this);
  ErrChkLstBox->setSelectionMode(QAbstractItemView::SingleSelection);
  ContinueBtn = new QPushButton(QStringLiteral("Nastavi"), this);
  ContinueBtn->setDefault(true);
  ContinueBtn->setAutoDefault(true);
  FinishBtn = new QPushButton(QStringLiteral("Prekini"), this);
  FinishBtn->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ContinueBtn);
  buttons->addWidget(FinishBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(DLLNameEdit);
  layout->addWidget(ErrChkLstBox, 1);
  layout->addLayout(buttons);
  setFixedSize(360, 420);

  connect(ContinueBtn, &QPushButton::clicked, this, [this] {
    ContinueBtnClick();
    accept();
  });
  connect(FinishBtn, &QPushButton::clicked, this, [this] { reject(); });
  FormCreate();
}

void TErrorLoadingDlg::FormCreate() {
  ContinueFlag = 1;
  AllFound = 1;
  ContinueBtn->setEnabled(false);
  FinishBtn->setEnabled(false);
}

void TErrorLoadingDlg::SetupLibrary(const QString& name) {
  DLLNameEdit->setText(name);
  setWindowTitle(windowTitle() + " " + WithoutFolder(name));
}

void TErrorLoadingDlg::ContinueBtnClick() { ContinueFlag = 1; }

void TErrorLoadingDlg::FinishBtnClick() { ContinueFlag = 0; }

void TErrorLoadingDlg::reject() {
  FinishBtnClick();
  QDialog::reject();
}

void TErrorLoadingDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  if (QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen()) {
    QRect r = frameGeometry();
    r.moveCenter(s->availableGeometry().center());
    move(r.topLeft());
  }
}

void AddBindResult(TErrorLoadingDlg* dlg, void* address, const QString& name) {
  auto* item = new QListWidgetItem(name);
  // Checked by the binder only: the user cannot change what was found.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  item->setCheckState(address ? Qt::Checked : Qt::Unchecked);
  dlg->ErrChkLstBox->addItem(item);
  if (!address) {
    dlg->AllFound = 0;
    if (!dlg->isVisible()) dlg->show();
  }
}

bool BindTarviRsa(std::unique_ptr<SharedLibrary>& module) {
  // The table never points into a library that is not loaded.
  ClearTarviRsaTable();
  module = SharedLibrary::Load(TarviRsaLibraryName);
  if (!module) {
    ErrorBox(kMsgTarviRsaNotFound);
    return false;
  }
  return BindTable(*module, QString::fromStdString(TarviRsaLibraryName), TarviRsaEntries(), TarviRsa);
}

bool BindCryptoki(std::unique_ptr<SharedLibrary>& module, const QString& moduleName, bool quiet) {
  ClearCryptokiTable();
  module = SharedLibrary::Load(moduleName.toStdString());
  if (!module) {
    if (!quiet) ErrorBox(moduleName + kMsgLibraryNotFoundSuffix);
    return false;
  }
  return BindTable(*module, moduleName, CryptokiEntries(), Cryptoki);
}

bool HasTarviRsaMinimalSet() { return UnboundTarviRsaNames().empty(); }

bool HasCryptokiMinimalSet() { return HasAllStandardCryptokiFunctions(); }

bool LoadCryptoLibraries(const QString& regKey, const QString& defaultName, bool checkTarviSet, bool& continueFlag,
                         bool quiet) {
  // The module's name is a machine setting, whatever root the rest of the settings use.
  QString value;
  RegReadValue(HKEY_LOCAL_MACHINE, regKey, QStringLiteral("DLL"), value);
  QString name;
  try {
    name = value.isEmpty() ? defaultName : value;
  } catch (const std::bad_alloc&) {
    ErrorBox(kMsgNoMemoryForDllName);
    return false;
  }
  DllFileName = WithoutFolder(name);

  bool ok = BindTarviRsa(TarviRsaModule);
  if (ok && checkTarviSet) ok = HasTarviRsaMinimalSet();
  if (!ok) {
    ErrorBox(kMsgMinimalSet);
    return false;
  }

  ok = BindCryptoki(CryptokiModule, name, quiet);
  continueFlag = ok;
  if (ok && !HasCryptokiMinimalSet()) {
    ErrorBox(kMsgMinimalSet);
    return false;
  }
  return ok;
}
