#pragma once
// How Beast closes a WebSocket over a Stream (internal/conn.h) once the closing handshake is done:
// the socket is simply closed, TLS or not, as nothing more is read from it. The client's WebSocket
// over a Stream needs these found beside the Stream.
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>

#include "app/pkg/net/internal/conn.h"

namespace net {

inline void teardown(boost::beast::role_type, Stream& s, ErrorCode& ec) { s.socket().close(ec); }

inline void beast_close_socket(Stream& s) {
  ErrorCode ignored;
  s.socket().close(ignored);
}

template <class Handler>
void async_teardown(boost::beast::role_type, Stream& s, Handler&& handler) {
  ErrorCode ec;
  s.socket().close(ec);
  asio::post(s.get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace net
