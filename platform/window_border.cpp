#include "platform/window_border.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QMetaObject>
#include <QPointer>
#include <algorithm>

namespace {

constexpr int kTitleBarExtras = 100;

// A dialog of the program that has no minimise box of its own.
bool IsDialogWithoutMinimise(const QWidget* w) {
  if (!w->isWindow()) return false;
  const Qt::WindowType type = w->windowType();
  if (type != Qt::Dialog && type != Qt::Tool && type != Qt::Sheet) return false;
  return !w->windowFlags().testFlag(Qt::WindowMinimizeButtonHint);
}

class TDialogKeeper : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::WindowStateChange || !watched->isWidgetType()) return false;
    const auto* w = static_cast<QWidget*>(watched);
    if (!pending_ && IsFixedDialogMinimised(w)) {
      // After the window manager's other changes of the same moment (the main
      // window minimised with its dialog) have arrived.
      pending_ = true;
      QMetaObject::invokeMethod(this, &TDialogKeeper::BringBack, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  // A visible dialog without a minimise box is minimised. A hidden one does not
  // count: the platform may report a state change of a dialog after it was closed,
  // and that must not bring back a main window the user minimised himself.
  static bool IsFixedDialogMinimised(const QWidget* w) {
    return w->isVisible() && w->windowState().testFlag(Qt::WindowMinimized) && IsDialogWithoutMinimise(w);
  }

  void BringBack() {
    pending_ = false;
    const QWidgetList windows = QApplication::topLevelWidgets();
    if (std::none_of(windows.begin(), windows.end(), IsFixedDialogMinimised)) return;
    QWidget* front = nullptr;
    for (QWidget* w : windows) {
      if (!w->isVisible() || !w->windowState().testFlag(Qt::WindowMinimized)) continue;
      w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
      if (IsDialogWithoutMinimise(w)) front = w;
    }
    // The dialog the user is answering comes back in front of the rest.
    if (QWidget* modal = QApplication::activeModalWidget()) front = modal;
    if (front) {
      front->raise();
      front->activateWindow();
    }
  }

  bool pending_ = false;
};

}  // namespace

int WidthForCaption(int designedWidth, const QString& caption) {
  QFont bold = QApplication::font();
  bold.setBold(true);
  return std::max(designedWidth, QFontMetrics(bold).horizontalAdvance(caption) + kTitleBarExtras);
}

void KeepDialogsInView() {
  // One keeper for the application object it was installed on.
  static QPointer<TDialogKeeper> keeper;
  auto* app = QCoreApplication::instance();
  if (!app || (keeper && keeper->parent() == app)) return;
  keeper = new TDialogKeeper(app);
  app->installEventFilter(keeper);
}
