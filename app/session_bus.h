#pragma once

#include <chrono>

// The user's session bus, looked at before anything connects to it. No Qt: the window and
// trovik-call both ask it before they reach the credential store.
namespace trovik::app {

// True when a session bus can be reached without starting one: DBUS_SESSION_BUS_ADDRESS is set, or
// $XDG_RUNTIME_DIR/bus is a socket. Without one, D-Bus would try to launch a bus on the X display.
bool SessionBusAvailable();

// Whether the session bus answers the first step of a connection (the authentication handshake) within
// the wait. A bus that accepts connections and never answers would hold every library that connects to
// it, the toolkit's accessibility bridge among them, for minutes. True when no bus is set or its
// address is of a kind not tried here: those fail, or answer, on their own.
bool SessionBusAnswers(std::chrono::milliseconds wait);

// Before the application is made: a session bus that does not answer is replaced by an address that
// fails at once, so that nothing in the process waits for it. True when the bus was set aside.
bool SetAsideMuteSessionBus(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

}  // namespace trovik::app
