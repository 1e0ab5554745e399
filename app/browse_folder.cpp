/*
 * Shows a folder picker: a file-system model limited to folders and drives fills a one-column
 * tree, and a TFolderTreeFollower moves the tree's selection to a given path and keeps it visible.
 * The two buttons end the dialog with mrYes or mrCancel. RunBrowseFolder builds a new picker on
 * the stack for each call, parented to the active window, applies the start folder and caption,
 * widens the picker for the caption, and returns the selected path only when the result is mrYes.
 */
#include "app/browse_folder.h"

#include <QApplication>
#include <QDir>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/folder_tree.h"
#include "platform/ui_services.h"
#include "platform/window_border.h"

TfmBrowseFolder::TfmBrowseFolder(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("fmBrowseFolder"));
  setWindowTitle(kBrowseFolderCaption);
  // A fixed dialog border: no resizing, no minimise or maximise box.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kBrowseFolderWidth, kBrowseFolderHeight);

  model = new QFileSystemModel(this);
  // Only folder entries are listed: no "." or ".." entries, and drives appear as top-level nodes.
  model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  // The picker's tree does not follow changes on disk while it is open.
  model->setOption(QFileSystemModel::DontWatchForChanges);
  model->setReadOnly(true);
  // Setting the root path starts the model reading from the file-system root, so any start folder
  // can be reached.
  model->setRootPath(QDir::rootPath());

  ShellTreeView1 = new QTreeView(this);
  ShellTreeView1->setObjectName(QStringLiteral("ShellTreeView1"));
  ShellTreeView1->setModel(model);
  ShellTreeView1->setHeaderHidden(true);
  // Hides every column after the name column, which is column 0.
  for (int c = 1; c < model->columnCount(); ++c) ShellTreeView1->hideColumn(c);
  // No renaming of folders in the tree.
  ShellTreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ShellTreeView1->setSelectionMode(QAbstractItemView::SingleSelection);
  follower_ = new TFolderTreeFollower(ShellTreeView1, model);

  btnPotvrdi = new QPushButton(QStringLiteral("&Potvrdi"), this);
  btnPotvrdi->setObjectName(QStringLiteral("btnPotvrdi"));
  btnPotvrdi->setDefault(true);
  btnOdustani = new QPushButton(QStringLiteral("&Odustani"), this);
  btnOdustani->setObjectName(QStringLiteral("btnOdustani"));
  // With auto-default off, Enter still confirms while the cancel button has focus.
  btnOdustani->setAutoDefault(false);
  connect(btnPotvrdi, &QPushButton::clicked, this, [this] { done(mrYes); });
  connect(btnOdustani, &QPushButton::clicked, this, [this] { done(mrCancel); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(btnPotvrdi);
  buttons->addWidget(btnOdustani);
  auto* top = new QVBoxLayout(this);
  top->addWidget(ShellTreeView1, 1);
  top->addLayout(buttons);
}

void TfmBrowseFolder::SelectFolder(const QString& folder) { follower_->Follow(folder); }

// The current index is invalid when nothing has been chosen, which gives an empty string.
QString TfmBrowseFolder::SelectedFolder() const {
  const QModelIndex index = ShellTreeView1->currentIndex();
  return index.isValid() ? model->filePath(index) : QString();
}

void TfmBrowseFolder::reject() { done(mrCancel); }

QString RunBrowseFolder(const QString& startFolder, const QString& caption) {
  TfmBrowseFolder picker(QApplication::activeWindow());
  if (!startFolder.isEmpty()) picker.SelectFolder(startFolder);
  if (!caption.isEmpty()) picker.setWindowTitle(caption);
  // A long caption widens the picker rather than being cut in its title bar.
  picker.setFixedSize(WidthForCaption(kBrowseFolderWidth, picker.windowTitle()), kBrowseFolderHeight);
  // Cancel, Escape and the close box all end with mrCancel and so return an empty string.
  return picker.exec() == mrYes ? picker.SelectedFolder() : QString();
}
