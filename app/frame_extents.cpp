/*
 * Waits for a window's frame extents on X11 and hands them to a callback once. Start resolves the
 * property's atom, installs the watch as a native event filter and reads the property; if that
 * read finds no complete value, each later change notice for the same window and atom triggers
 * another. Both paths end in Read, whose done_ flag keeps the callback from being queued twice.
 */
#include "app/frame_extents.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <qguiapplication_platform.h>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

namespace trovik::app {

namespace {

constexpr char kExtentsName[] = "_NET_FRAME_EXTENTS";

xcb_connection_t* Connection(void* connection) { return static_cast<xcb_connection_t*>(connection); }

}  // namespace

std::unique_ptr<FrameExtentsWatch> FrameExtentsWatch::Start(QWindow* window, Known known) {
  auto* x11 = qGuiApp == nullptr ? nullptr : qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || window == nullptr || x11->connection() == nullptr) return nullptr;
  xcb_connection_t* connection = x11->connection();
  // The 0 lets the server create the atom if nobody has used the name yet, so a watch can start
  // before any property of that name is set.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, std::strlen(kExtentsName), kExtentsName), nullptr);
  if (reply == nullptr) return nullptr;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  const auto native = static_cast<xcb_window_t>(window->winId());
  if (native == XCB_WINDOW_NONE) return nullptr;
  std::unique_ptr<FrameExtentsWatch> watch(
      new FrameExtentsWatch(window, connection, native, atom, std::move(known)));
  // Watched before the first read: a property that appears in between is seen all the same.
  QCoreApplication::instance()->installNativeEventFilter(watch.get());
  watch->Read();
  return watch;
}

FrameExtentsWatch::FrameExtentsWatch(QWindow* window, void* connection, std::uint32_t native,
                                     std::uint32_t atom, Known known)
    : window_(window), connection_(connection), native_(native), atom_(atom), known_(std::move(known)) {}

FrameExtentsWatch::~FrameExtentsWatch() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool FrameExtentsWatch::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
  if (done_ || event_type != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit only marks an event sent by another client, so it is masked off: 156 & 0x7f is 28,
  // a property notice.
  if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
  const auto* property = static_cast<const xcb_property_notify_event_t*>(message);
  // A deletion also raises this event but leaves nothing to read.
  if (property->window == native_ && property->atom == atom_ && property->state == XCB_PROPERTY_NEW_VALUE)
    Read();
  return false;
}

bool FrameExtentsWatch::Read() {
  if (done_) return true;
  xcb_connection_t* connection = Connection(connection_);
  // The length counts 32-bit units, so 4 asks for the 16 bytes checked below. An absent property
  // still gets a reply, with type none, and fails that check.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, native_, atom_, XCB_ATOM_CARDINAL, 0, 4), nullptr);
  if (reply == nullptr) return false;
  QMargins extents;
  const bool complete =
      reply->type == XCB_ATOM_CARDINAL && reply->format == 32 && xcb_get_property_value_length(reply) == 16;
  if (complete) {
    std::uint32_t value[4];  // left, right, top, bottom
    std::memcpy(value, xcb_get_property_value(reply), sizeof value);
    // QMargins takes left, top, right, bottom, so the middle two swap: 1, 2, 30, 4 becomes
    // QMargins(1, 30, 2, 4).
    extents = QMargins(static_cast<int>(value[0]), static_cast<int>(value[2]), static_cast<int>(value[1]),
                       static_cast<int>(value[3]));
  }
  std::free(reply);
  if (!complete) return false;
  done_ = true;
  // Handed on from the event loop: the receiver may end this watch, which is inside an event filter here.
  QTimer::singleShot(0, window_, [known = known_, extents] { known(extents); });
  return true;
}

}  // namespace trovik::app
