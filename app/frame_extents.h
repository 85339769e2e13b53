#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QAbstractNativeEventFilter>
#include <QMargins>

class QWindow;

namespace trovik::app {

// The frame a window manager puts around a window under X11, as the manager announces it in the
// window's _NET_FRAME_EXTENTS property: at once when the property is there already, else when it
// appears. Qt's own idea of the frame is only a guess until then (taken from the window tree while
// the manager is still building the frame, or nothing at all), and no Qt event follows the property.
class FrameExtentsWatch : public QAbstractNativeEventFilter {
 public:
  using Known = std::function<void(const QMargins& extents)>;

  // Nothing (and known is never called) when the application does not talk to an X server or the
  // window has no native window yet. known is called at most once, from the event loop.
  static std::unique_ptr<FrameExtentsWatch> Start(QWindow* window, Known known);

  ~FrameExtentsWatch() override;
  FrameExtentsWatch(const FrameExtentsWatch&) = delete;
  FrameExtentsWatch& operator=(const FrameExtentsWatch&) = delete;

  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

 private:
  FrameExtentsWatch(QWindow* window, void* connection, std::uint32_t native, std::uint32_t atom, Known known);
  // Reads the property; true once the extents were known and handed on.
  bool Read();

  QWindow* window_;   // also what known is called in the context of: not after the window is gone
  void* connection_;  // xcb_connection_t, owned by Qt
  std::uint32_t native_;
  std::uint32_t atom_;
  Known known_;
  bool done_ = false;
};

}  // namespace trovik::app
