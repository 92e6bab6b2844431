#pragma once
// The speech fake behind a server that answers several services on one listener: the server reads
// a connection's first request and, when it is the speech service's, hands the connection on.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "testing/fakespeech/fakespeech.h"

namespace fakespeech {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Behind {
  // Serve answers one connection, from its upgrade request on, as fake's next script says. It runs
  // on the server's I/O thread.
  static boost::asio::awaitable<void> Serve(FakeSpeech& fake, boost::beast::tcp_stream stream, Request req);
};

}  // namespace fakespeech
