#include "app/call_input_gate.h"

#include <utility>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace trovik::app {
namespace {

// The events that carry the person's input, as the window system hands them to a window.
bool IsInput(QEvent::Type type) {
  switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::ContextMenu:
    case QEvent::NativeGesture:
    case QEvent::InputMethod:
      return true;
    default:
      return false;
  }
}

bool IsDrag(QEvent::Type type) {
  return type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::DragLeave ||
         type == QEvent::Drop;
}

}  // namespace

CallInputGate::CallInputGate(QWidget& window, QWidget& light, std::function<void()> cancel)
    : window_(window), light_(light), cancel_(std::move(cancel)) {
  QCoreApplication::instance()->installEventFilter(this);
}

CallInputGate::~CallInputGate() { QCoreApplication::instance()->removeEventFilter(this); }

void CallInputGate::Pump() {
  pumping_ = true;
  QCoreApplication::processEvents();
  pumping_ = false;
}

void CallInputGate::Release() {
  std::vector<Held> held = std::move(held_);
  held_.clear();
  for (Held& item : held) {
    if (item.receiver) QCoreApplication::sendEvent(item.receiver, item.event.get());
  }
}

// Esc to any window of the program or a widget in one (the exchanges window runs calls again too; a
// modal dialog never sees the gate); a left press on the light, seen at the window (from the window
// system) or at the light itself (sent to it straight).
bool CallInputGate::IsCancelGesture(QObject* receiver, const QEvent& event) const {
  const bool at_window = receiver == window_.windowHandle() && receiver != nullptr;
  if (event.type() == QEvent::KeyPress) {
    if (static_cast<const QKeyEvent&>(event).key() != Qt::Key_Escape) return false;
    return qobject_cast<const QWindow*>(receiver) != nullptr ||
           qobject_cast<const QWidget*>(receiver) != nullptr;
  }
  if (event.type() == QEvent::MouseButtonPress) {
    const auto& press = static_cast<const QMouseEvent&>(event);
    if (press.button() != Qt::LeftButton) return false;
    if (receiver == &light_) return true;
    return at_window && window_.childAt(press.position().toPoint()) == &light_;
  }
  return false;
}

bool CallInputGate::eventFilter(QObject* receiver, QEvent* event) {
  // A modal dialog opened while the call waits takes its input as ever.
  if (!pumping_ || QApplication::activeModalWidget() != nullptr) return false;
  const QEvent::Type type = event->type();
  if (IsDrag(type)) {
    event->ignore();
    return true;
  }
  if (!IsInput(type)) return false;
  if (IsCancelGesture(receiver, *event)) {
    cancel_();
    return true;
  }
  if (type == QEvent::Shortcut) return true;
  // Input from the window system reaches a window first; what is sent to a widget straight goes on.
  if (!receiver->isWindowType()) return false;
  // Taken by the window: no shortcut fires for the key now, and its press is held below.
  if (type == QEvent::ShortcutOverride) {
    event->accept();
    return true;
  }
  held_.push_back({receiver, std::unique_ptr<QEvent>(event->clone())});
  return true;
}

}  // namespace trovik::app
