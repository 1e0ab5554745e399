#pragma once
// The borders of the program's fixed dialogs: a title bar with a close box or with
// no box at all, and no minimise or maximise box. Qt gives a dialog the window
// system's default boxes unless it is told exactly which it has; a fixed size
// (the window's least and largest sizes equal) also keeps a window manager from
// offering to maximise it.
#include <QString>
#include <QWidget>

// A title bar with only the close box, at the window's current size; the
// window can be neither resized nor maximised.
inline void SetFixedDialogBorder(QWidget* window, bool closeBox = true) {
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint;
  if (closeBox) flags |= Qt::WindowCloseButtonHint;
  window->setWindowFlags(flags);
}

// The same, fixed at the size its content asks for.
inline void FixDialogSize(QWidget* window) { window->setFixedSize(window->sizeHint()); }

// The width a fixed window needs so that its title bar shows the whole caption:
// the designed width, or the caption in a bold font and room for the window's
// icon and three boxes (some window managers draw the minimise and maximise boxes
// whatever the window asks for), when that is wider.
int WidthForCaption(int designedWidth, const QString& caption);

// A dialog without a minimise box of its own that the window manager minimises
// anyway (some offer it whatever the window asks for, and take the main window
// with a modal dialog) comes back at once, with every window of the program that
// went with it: without a task bar, nothing would be left on the screen to bring
// the program back. Installed once on the application; windows that have their
// own minimise box (the main window) are left minimised.
void KeepDialogsInView();
