/*
 * Drives an asynchronous WebSocket stream as if it were blocking. Each operation goes through Run,
 * which sets the deadline, starts it and runs the io_context until it is done, so no work goes on
 * between calls. The constructor connects and then upgrades, keeping the first error for
 * connected().
 */
#include "terminal_browser.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "platform/json.hpp"

namespace tarsen::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

namespace {

constexpr auto kOperationLimit = 60s;

}  // namespace

template <class Start>
beast::error_code TerminalBrowser::Run(Start start) {
  // Stands if the io_context runs dry without the handler being called.
  beast::error_code result = asio::error::timed_out;
  beast::get_lowest_layer(ws_).expires_after(kOperationLimit);
  // run() leaves the context stopped once its work is done; without a restart the next run() would
  // return at once.
  io_.restart();
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  io_.run();
  return result;
}

TerminalBrowser::TerminalBrowser(uint16_t port, const std::string& target,
                                 const std::string& cookie) {
  ws_.set_option(websocket::stream_base::decorator(
      [cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
  ec_ = Run([&](auto done) {
    beast::get_lowest_layer(ws_).async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), done);
  });
  if (!ec_) {
    ec_ = Run([&](auto done) {
      ws_.async_handshake(response_, "127.0.0.1:" + std::to_string(port), target, done);
    });
  }
}

std::string TerminalBrowser::ReadOutputUntil(std::string_view needle) {
  std::string out;
  // Searches the whole text so far, so a needle split over two frames is still found.
  while (out.find(needle) == std::string::npos) {
    beast::flat_buffer buffer;
    // An error or timeout ends the loop but keeps the output collected.
    if (Run([&](auto done) { ws_.async_read(buffer, done); })) break;
    auto m = json::DecodeFirst(beast::buffers_to_string(buffer.data()));
    // Frames that are not JSON objects are skipped, not treated as the end.
    if (!m || !m->is_object()) continue;
    const json::object& o = m->as_object();
    auto type = o.find("type");
    auto data = o.find("data");
    if (type == o.end() || !type->value().is_string() || type->value().as_string() != "output") {
      continue;
    }
    if (data != o.end() && data->value().is_string()) out += data->value().as_string();
  }
  return out;
}

void TerminalBrowser::Type(const std::string& text) {
  std::string msg = json::Write(json::object{{"type", "input"}, {"data", text}});
  (void)Run([&](auto done) { ws_.async_write(asio::buffer(msg), done); });
}

void TerminalBrowser::Close() {
  (void)Run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
}

void TerminalBrowser::Abort() {
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::socket_base::shutdown_both,
                                                        ignored);
  boost::beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace tarsen::testing
