// The realtime client's websocket on Boost.Beast. The only translation unit of the
// program that includes Beast (it compiles slowly).
//
// Every operation is asynchronous on a private io_context that the session thread
// runs itself until the operation completes or its deadline passes, so that a read
// can wait 15 ms and, unfinished, stay pending for the next turn.
#include <utility>

#include "src/speech/soniox_rt.hpp"

#include "base/log.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace voxkite::soniox {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;
using api::connection_failure;

// Runs handlers until `done` turns true or the deadline passes; false at the deadline.
bool run_until(net::io_context& ioc, const bool& done, SteadyClock::time_point deadline) {
  while (!done) {
    if (ioc.stopped()) ioc.restart();
    if (ioc.run_one_until(deadline) == 0) {
      if (done) break;
      if (SteadyClock::now() >= deadline) return false;
      if (ioc.stopped()) return false;  // no operation left that could set `done`
    }
  }
  return true;
}

bool is_closed_error(const error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::connection_aborted || ec == net::error::broken_pipe || ec == net::error::not_connected ||
         ec == ssl::error::stream_truncated;
}

template <typename Next>
class BeastConnection final : public RtConnection {
 public:
  using Stream = websocket::stream<Next>;

  BeastConnection(std::unique_ptr<net::io_context> ioc, std::unique_ptr<ssl::context> tls, std::unique_ptr<Stream> ws,
                  const Timings& timings)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)), timings_(timings) {}
  ~BeastConnection() override { shutdown(); }

  std::expected<void, std::string> send_text(std::string_view text) override { return write(text, true); }
  std::expected<void, std::string> send_binary(std::span<const unsigned char> bytes) override {
    return write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
  }

  ReadResult read(std::chrono::milliseconds wait) override {
    if (closed_) return ReadClosed{};
    if (!reading_) {
      reading_ = true;
      read_done_ = false;
      ws_->async_read(buffer_, [this](error_code ec, std::size_t) {
        read_ec_ = ec;
        read_done_ = true;
      });
    }
    if (!run_until(*ioc_, read_done_, SteadyClock::now() + wait)) return ReadIdle{};
    reading_ = false;
    if (read_ec_) {
      if (is_closed_error(read_ec_)) {
        note_cause(read_ec_.message());
        return ReadClosed{};
      }
      return ReadError{cause_of(read_ec_)};
    }
    ReadText frame{beast::buffers_to_string(buffer_.data()), !ws_->got_text()};
    buffer_.consume(buffer_.size());
    return frame;
  }

  void send_close() override {
    if (closed_) return;
    close_done_ = false;
    ws_->async_close(websocket::close_reason(websocket::close_code::none), [this](error_code) { close_done_ = true; });
    if (!run_until(*ioc_, close_done_, SteadyClock::now() + timings_.close_wait)) drop_socket();
  }

  void shutdown() override {
    if (closed_) return;
    drop_socket();
    // Let the cancelled handlers run while the buffers they refer to still exist.
    ioc_->restart();
    ioc_->poll();
    closed_ = true;
  }

 private:
  std::expected<void, std::string> write(std::string_view payload, bool text) {
    if (closed_) return std::unexpected(std::string("connection closed"));
    ws_->text(text);
    // The payload stays alive until the handler has run: on a time-out the socket is
    // dropped and the cancelled write is run out before returning.
    write_done_ = false;
    ws_->async_write(net::buffer(payload.data(), payload.size()), [this](error_code ec, std::size_t) {
      write_ec_ = ec;
      write_done_ = true;
    });
    if (!run_until(*ioc_, write_done_, SteadyClock::now() + timings_.write)) {
      // A peer that stops reading: give up on the connection.
      drop_socket();
      run_until(*ioc_, write_done_, SteadyClock::now() + std::chrono::seconds(1));
      closed_ = true;
      note_cause("write timed out");
      return std::unexpected(first_cause_);
    }
    if (write_ec_) return std::unexpected(cause_of(write_ec_));
    return {};
  }

  // The first failure is what ended the connection: the operations that fail after
  // it (a read the stream cancels once a write failed) report that one, not their
  // own "Operation canceled".
  void note_cause(std::string cause) {
    if (first_cause_.empty()) first_cause_ = std::move(cause);
  }
  std::string cause_of(const error_code& ec) {
    if (ec != net::error::operation_aborted) note_cause(ec.message());
    return first_cause_.empty() ? ec.message() : first_cause_;
  }

  void drop_socket() {
    error_code ignored;
    beast::get_lowest_layer(*ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).close(ignored);
  }

  std::unique_ptr<net::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Stream> ws_;
  Timings timings_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  error_code read_ec_;
  bool write_done_ = false;
  error_code write_ec_;
  bool close_done_ = false;
  bool closed_ = false;
  std::string first_cause_;
};

// The TLS client context: the system's trust store, peer verification on.
std::expected<std::unique_ptr<ssl::context>, std::string> tls_context(const std::string& host) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(ec.message());
  ctx->set_verify_callback(ssl::host_name_verification(host), ec);
  if (ec) return std::unexpected(ec.message());
  return ctx;
}

template <typename Next>
void configure(websocket::stream<Next>& ws) {
  // One frame per chunk: never split a message into fragments.
  ws.auto_fragment(false);
  ws.read_message_max(kMaxMessageBytes);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
}

}  // namespace

std::expected<std::unique_ptr<RtConnection>, ApiFailure> connect_soniox(const Endpoint& endpoint,
                                                                        const Timings& timings) {
  const auto started = SteadyClock::now();
  auto ioc = std::make_unique<net::io_context>(1);

  error_code ec;
  tcp::resolver resolver(*ioc);
  auto addresses = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
  if (ec) {
    log::err("[zerin] Soniox live DNS failed: {}", ec.message());
    return std::unexpected(connection_failure());
  }

  tcp::socket socket(*ioc);
  std::string last_error = "no addresses";
  bool connected = false;
  for (const auto& entry : addresses) {
    bool done = false;
    error_code connect_ec;
    socket.async_connect(entry.endpoint(), [&](error_code e) {
      connect_ec = e;
      done = true;
    });
    if (!run_until(*ioc, done, SteadyClock::now() + timings.tcp_connect)) {
      error_code ignored;
      socket.close(ignored);
      run_until(*ioc, done, SteadyClock::now() + std::chrono::milliseconds(50));
      last_error = "timed out";
      continue;
    }
    if (connect_ec) {
      last_error = connect_ec.message();
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    connected = true;
    break;
  }
  if (!connected) {
    log::err("[zerin] Soniox live TCP connect failed: {}", last_error);
    return std::unexpected(connection_failure());
  }
  // Read and write limits are our own deadlines on every operation (below and in
  // BeastConnection); the socket itself only needs no-delay.
  socket.set_option(tcp::no_delay(true), ec);

  const std::string host_header =
      endpoint.port == (endpoint.tls ? 443 : 80) ? endpoint.host : endpoint.host + ":" + std::to_string(endpoint.port);
  const auto handshake_deadline = SteadyClock::now() + timings.handshake;
  auto fail_handshake = [&](bool timed_out, const std::string& why) {
    if (timed_out)
      log::err("[zerin] Soniox live handshake timed out");
    else
      log::err("[zerin] Soniox live TLS/WS handshake failed: {}", why);
    return std::unexpected(connection_failure());
  };
  auto log_connected = [&] {
    log::out("[voxkite] Soniox live WS connected in {}ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count());
  };

  if (!endpoint.tls) {
    using Conn = BeastConnection<tcp::socket>;
    auto ws = std::make_unique<Conn::Stream>(std::move(socket));
    configure(*ws);
    bool done = false;
    error_code hs;
    ws->async_handshake(host_header, endpoint.target, [&](error_code e) {
      hs = e;
      done = true;
    });
    const bool finished = run_until(*ioc, done, handshake_deadline);
    auto conn = std::make_unique<Conn>(std::move(ioc), nullptr, std::move(ws), timings);
    if (!finished || hs) return fail_handshake(!finished, hs.message());
    log_connected();
    return conn;
  }

  auto tls = tls_context(endpoint.host);
  if (!tls) {
    log::err("[zerin] Soniox live request failed: {}", tls.error());
    return std::unexpected(connection_failure());
  }
  using Conn = BeastConnection<ssl::stream<tcp::socket>>;
  auto ws = std::make_unique<Conn::Stream>(std::move(socket), **tls);
  configure(*ws);
  // The server name for certificate selection (SNI).
  if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), endpoint.host.c_str())) {
    log::err("[zerin] Soniox live request failed: cannot set the server name");
    return std::unexpected(connection_failure());
  }
  bool done = false;
  error_code hs;
  ws->next_layer().async_handshake(ssl::stream_base::client, [&](error_code e) {
    hs = e;
    if (e) {
      done = true;
      return;
    }
    ws->async_handshake(host_header, endpoint.target, [&](error_code e2) {
      hs = e2;
      done = true;
    });
  });
  const bool finished = run_until(*ioc, done, handshake_deadline);
  auto conn = std::make_unique<Conn>(std::move(ioc), std::move(*tls), std::move(ws), timings);
  if (!finished || hs) return fail_handshake(!finished, hs.message());
  log_connected();
  return conn;
}

}  // namespace voxkite::soniox
