// The connection a handler takes over through ResponseWriter::TakeOver, with
// the Beast and Asio types it is made of. Platform code only (the HTTP server
// and the WebSocket upgrade); everything else sees platform/http.hpp.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stop_token>

#include "platform/http.hpp"

namespace tarsen::http {

// Everything lives on the connection's thread and stays valid until the
// callback returns; the callback may move the socket and the request out (for
// instance into a boost::beast::websocket::stream and its accept). The socket
// is blocking and carries no time limits; its executor belongs to an
// io_context that never runs, so asynchronous work needs a context of the
// callback's own (release the descriptor and assign it there). `buffer` holds
// bytes the server read past the request (normally none). `reply_headers` are
// the headers the handler chain set before taking over (the security
// headers): a refusal written by the callback should carry them; a switching
// reply does not. `stop` is requested when the server is destroyed: the
// callback then ends what it runs on the connection and returns, since the
// server joins the connection's thread.
struct TakenConnection {
  boost::asio::ip::tcp::socket& socket;
  boost::beast::http::request<boost::beast::http::string_body>& request;
  boost::beast::flat_buffer& buffer;
  const Headers& reply_headers;
  std::stop_token stop;
};

}  // namespace tarsen::http
