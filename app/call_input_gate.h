#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>

class QEvent;
class QWidget;

namespace trovik::app {

// The person's input while a call waits for the network. Pump handles the window's pending events, as
// the call's wait hook; of the input among them only the gestures that cancel the call act (Esc in any
// of the program's windows, a press on the light), the rest is held and delivered by Release once the call is
// over, in the order it came. A drag is refused: its data is gone by then. Outside Pump (a prompt the call
// opens, say), and while a modal dialog is open, every event goes its way.
class CallInputGate final : public QObject {
 public:
  CallInputGate(QWidget& window, QWidget& light, std::function<void()> cancel);
  ~CallInputGate() override;
  CallInputGate(const CallInputGate&) = delete;
  CallInputGate& operator=(const CallInputGate&) = delete;

  void Pump();
  // Receivers that are gone meanwhile are skipped.
  void Release();

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override;

 private:
  bool IsCancelGesture(QObject* receiver, const QEvent& event) const;

  QWidget& window_;
  QWidget& light_;
  std::function<void()> cancel_;
  bool pumping_ = false;
  struct Held {
    QPointer<QObject> receiver;
    std::unique_ptr<QEvent> event;
  };
  std::vector<Held> held_;
};

}  // namespace trovik::app
