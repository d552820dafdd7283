// The Google sign-in listener of the account module: a one-shot HTTP listener on
// 127.0.0.1 to which the web site sends the browser back with a hand-off code.
#include "src/account/auth.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <thread>

namespace voxkite {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kReplyBody =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"/><title>VoxKite</title></head><body "
    "style=\"font-family:system-ui;padding:2.5rem;text-align:center;color:#111\"><h1 "
    "style=\"font-size:1.25rem;margin:0 0 .5rem\">You're signed in</h1><p style=\"margin:0;color:#555\">You can "
    "close this tab and return to VoxKite.</p></body></html>";

// Built on first use and kept until the program ends, so the view that loopback_reply returns
// stays valid. Content-Length comes from the size of kReplyBody in bytes, so the page can be
// edited without touching the header.
const std::string& reply_bytes() {
  static const std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kReplyBody.size(), kReplyBody);
  return reply;
}

// Bytes to text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // need counts the continuation bytes still expected, and lo and hi bound the first of them.
    // C0, C1 and anything above F4 cannot start a character and become a single U+FFFD.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // The narrowed bounds keep out forms that are well shaped but not allowed: overlong ones
      // after E0 and F0, surrogates after ED, and values above U+10FFFF after F4.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < in.size()) {
      auto c = static_cast<unsigned char>(in[j]);
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++j;
      ++got;
    }
    // A sequence cut short gives one replacement for the bytes that did fit, and decoding resumes
    // at the byte that broke it. E2 82 41 becomes U+FFFD followed by "A". Since j is at least i +
    // 1, the loop moves forward in every case.
    if (got == need)
      out.append(in.substr(i, j - i));
    else
      out += "\xEF\xBF\xBD";
    i = j;
  }
  return out;
}

// Length of the UTF-8 character starting at s[i] (the text is well formed).
std::size_t char_len(std::string_view s, std::size_t i) {
  // Decides on the lead byte alone, which is enough only because the text went through utf8_lossy
  // first. The result is cut to what is left of the string, so callers cannot step past its end.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

bool is_space_char(std::string_view s, std::size_t i, std::size_t n) { return text::is_blank(s.substr(i, n)); }

// The second piece of the line split at runs of Unicode white space.
std::string_view second_piece(std::string_view line) {
  // For "GET /?code=abc HTTP/1.1" this yields "/?code=abc", the request target. A line with fewer
  // than two pieces yields an empty view, which the caller then rejects for lack of a question
  // mark.
  std::size_t i = 0;
  int piece = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space_char(line, i, char_len(line, i))) i += char_len(line, i);
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_space_char(line, i, char_len(line, i))) i += char_len(line, i);
    if (++piece == 2) return line.substr(start, i - start);
  }
  return {};
}

// Returns -1 for a character that is not a hexadecimal digit; form_decode relies on that to tell
// an escape from a plain percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign without two hexadecimal digits
// after it is kept as it stands, as in "50%" or "%zz". Escapes are gathered as raw bytes and
// turned into text only at the end, because one character may be spread over several escapes, as
// in "%C3%A9".
std::string form_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace

std::string_view loopback_reply() { return reply_bytes(); }

// Looks at the request line only; headers and body play no part. Empty input, which is what a
// failed read or a poke leaves behind, has no query and so ends in the browser-not-finished
// sentence.
std::expected<std::string, std::string> parse_loopback_request(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view target = second_piece(line);
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::unexpected(std::string(kBrowserNotFinished));
  std::string_view query = target.substr(q + 1);
  // The query also ends at a second question mark, so "/?code=abc?x=1" gives the value "abc".
  query = query.substr(0, query.find('?'));
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    // The first parameter named "code" settles the outcome, even if a later one would be longer.
    // The name is compared undecoded and in this exact case. A bare "code" without an equals sign
    // counts as an empty value.
    if (key == "code") {
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      std::string code = form_decode(value);
      // The length is measured in bytes after decoding: 15 bytes are refused and 16 are accepted.
      // This is a check of shape only; whether the code is good is not known here.
      if (code.size() < 16) return std::unexpected(std::string(kBrowserNotFinished));
      return code;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::unexpected(std::string(kBrowserNotFinished));
}

// ---------------------------------------------------------------------------
// The channel of one listener's result

class LoopbackChannel {
 public:
  using Message = std::expected<std::string, std::string>;

  void send(Message message) {
    {
      std::lock_guard lock(mutex_);
      // A second message, or one sent after the channel closed, is ignored without telling the
      // sender.
      if (message_ || closed_) return;
      message_ = std::move(message);
    }
    cv_.notify_all();
  }
  // Wakes a waiting receiver even if no message came, so it need not sit out its whole limit. A
  // message sent earlier is still delivered, because receive looks at message_ and not at closed_
  // when it wakes.
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The message, or none at the limit or when the sender went away without one.
  std::optional<Message> receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return message_.has_value() || closed_; });
    if (!message_) return std::nullopt;
    auto m = std::move(message_);
    message_.reset();
    // A received message closes the channel; running into the limit does not, so a caller may wait
    // again after an empty result.
    closed_ = true;
    return m;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Message> message_;
  bool closed_ = false;
};

// The listening socket and the loop it is served on; shared by the listener thread
// and whoever may have to release it.
class LoopbackListener {
 public:
  // io is declared before acceptor because the acceptor is built on it and must be destroyed
  // first.
  asio::io_context io;
  tcp::acceptor acceptor{io};

  // Closes the listening socket on the listener's own loop, which ends a waiting accept.
  void force_stop() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
  }
};

namespace {

// Serves one connection: reads once (at most 4,096 bytes within the read limit),
// answers with the reply page only when the request carries a usable code.
void loopback_listener(std::shared_ptr<LoopbackListener> listener, std::shared_ptr<LoopbackChannel> sender,
                       std::chrono::milliseconds read_limit) {
  // The handlers below refer to these locals. That works because io.run returns only when no
  // handler is left to run, so the locals outlive all of them.
  std::optional<LoopbackChannel::Message> result;
  tcp::socket socket(listener->io);
  asio::steady_timer timer(listener->io);
  std::array<char, 4096> buffer{};

  listener->acceptor.async_accept(socket, [&](const boost::system::error_code& accept_ec) {
    if (accept_ec) {
      result = std::unexpected(fmt::format("Could not finish Google sign-in: {}", accept_ec.message()));
      return;
    }
    // Timer and read race each other. If the timer fires first it cancels the read, which then
    // completes with an error; if the read ends first it cancels the timer, whose handler returns
    // early. Without the timer, a browser that connects and sends nothing would hold the thread
    // for good.
    timer.expires_after(read_limit);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
    socket.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& read_ec, std::size_t n) {
      timer.cancel();
      if (read_ec) n = 0;  // a failure or the time limit counts as nothing read
      auto parsed = parse_loopback_request(utf8_lossy(std::string_view(buffer.data(), n)));
      // The page says the user is signed in, so it is sent only for a usable code; otherwise the
      // connection closes without an answer. A failed write is ignored because the code has
      // already arrived and is still worth delivering.
      if (parsed) {
        boost::system::error_code ignored;
        asio::write(socket, asio::buffer(reply_bytes()), ignored);
      }
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      result = std::move(parsed);
    });
  });
  listener->io.run();

  // The result goes out before the channel is closed, since a send after closing would be dropped.
  sender->send(result ? std::move(*result)
                      : LoopbackChannel::Message(std::unexpected(std::string(kBrowserNotFinished))));
  sender->close_sender();
  boost::system::error_code ignored;
  listener->acceptor.close(ignored);
}

// One local connection to the listener's port, closed at once; failures ignored.
void poke(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  socket.close(ec);
}

}  // namespace

void stop_loopback(PendingLoopback pending, const AuthTimeouts& timeouts) {
  poke(pending.port);
  // Whatever arrives here is thrown away; only the fact that the listener has finished matters. If
  // a real browser request got in first, its code is discarded too.
  bool ended = pending.receiver && pending.receiver->receive(timeouts.loopback_stop_wait).has_value();
  // When the poke did not reach it, the listener must not stay behind in accept.
  if (!ended && pending.listener) pending.listener->force_stop();
}

std::expected<LoopbackPort, std::string> auth_start_google_loopback(const AuthApp& app) {
  if (!app.state) return std::unexpected(std::string("Could not start Google sign-in: account state missing"));
  // An attempt still pending is ended before the new one begins, so at most one listener is on
  // offer. This runs under the pending lock and can hold it for up to loopback_stop_wait.
  app.state->with_pending([&](std::optional<PendingLoopback>& pending) {
    if (!pending) return;
    PendingLoopback old = std::move(*pending);
    pending.reset();
    stop_loopback(std::move(old), app.timeouts);
  });

  auto listener = std::make_shared<LoopbackListener>();
  boost::system::error_code ec;
  listener->acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, which is read back through local_endpoint below.
  // Binding to the loopback address keeps the port out of reach of other machines. Since listen
  // comes before the thread starts, a browser that connects early is queued and not refused.
  if (!ec) listener->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(fmt::format("Could not start Google sign-in: {}", ec.message()));
  auto endpoint = listener->acceptor.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    return std::unexpected(fmt::format("Could not start Google sign-in: {}", ec.message()));
  }
  std::uint16_t port = endpoint.port();
  auto channel = std::make_shared<LoopbackChannel>();

  try {
    // The listener thread ends after its one connection; it is released, never killed.
    std::thread(loopback_listener, listener, channel, app.timeouts.loopback_read).detach();
  } catch (const std::exception& e) {
    log::err("[voxkite] cannot start the Google sign-in listener thread: {}", e.what());
    std::abort();
  }

  app.state->with_pending([&](std::optional<PendingLoopback>& pending) {
    // Another start ran in between: its listener is released rather than left waiting.
    if (pending) {
      PendingLoopback other = std::move(*pending);
      pending.reset();
      stop_loopback(std::move(other), app.timeouts);
    }
    pending = PendingLoopback{channel, port, listener};
  });
  return LoopbackPort{port};
}

std::expected<std::string, std::string> auth_wait_google_loopback(const AuthApp& app) {
  if (!app.state) return std::unexpected(std::string(kGoogleNotStarted));
  // The attempt is taken out of the slot, so it can be waited for once and a second call reports
  // that nothing was started. The lock is released before the long wait below, so other calls are
  // not blocked by it.
  std::optional<PendingLoopback> pending = app.state->with_pending([](std::optional<PendingLoopback>& slot) {
    std::optional<PendingLoopback> taken = std::move(slot);
    slot.reset();
    return taken;
  });
  if (!pending) return std::unexpected(std::string(kGoogleNotStarted));
  auto message = pending->receiver->receive(app.timeouts.loopback_wait);
  // A message ends the wait even when it holds an error; that sentence is passed on as it is.
  if (message) return std::move(*message);
  // After a timeout nobody will read the result, so the listener is released without waiting for
  // it to confirm.
  poke(pending->port);
  if (pending->listener) pending->listener->force_stop();
  return std::unexpected(std::string(kGoogleTimedOut));
}

void auth_cancel_google_loopback(const AuthApp& app) {
  if (!app.state) return;
  app.state->with_pending([&](std::optional<PendingLoopback>& pending) {
    if (!pending) return;
    PendingLoopback old = std::move(*pending);
    pending.reset();
    stop_loopback(std::move(old), app.timeouts);
  });
}

}  // namespace voxkite
