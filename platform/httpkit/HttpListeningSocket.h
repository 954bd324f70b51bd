// The listening socket of a listener, made here rather than by Qt's TCP
// server so that its queue of connections not yet accepted is long: a burst
// of connections (a client reopening hundreds at once) must not fill it, or
// the kernel drops the next client's handshake and that client waits a
// second for its retry. Internal to the listener.
#pragma once

#include <QHostAddress>
#include <QString>

namespace httpkit {

// A listening socket on address and port (0: a free one): the descriptor,
// or -1 with the reason in *error. QHostAddress::Any takes IPv6 and IPv4.
qintptr OpenListeningSocket(const QHostAddress& address, quint16 port, QString* error);

}  // namespace httpkit
