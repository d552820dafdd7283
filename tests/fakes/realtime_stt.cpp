#include <utility>

#include "tests/fakes/realtime_stt.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <stdexcept>

namespace voxkite::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Json = nlohmann::json;
using Fault = RealtimeScript::Fault;

struct RealtimeStt::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread accept_thread;

  mutable std::mutex mu;
  // Notified after each log change and once after stopping is set. Both kinds of waiter share it,
  // so each must wait with a predicate.
  mutable std::condition_variable changed;
  RealtimeScript script;
  // Entries are appended and never removed, so a connection's index stays valid. References do
  // not, because growth can move the entries.
  std::vector<RealtimeConnectionLog> log;
  std::vector<std::thread> workers;
  // Copies of the native handles, which own nothing. They let the destructor shut down sockets
  // that have been moved into workers.
  std::vector<int> fds;
  bool stopping = false;

  // Runs f on the entry while holding mu, then notifies after releasing it. The mutex is not
  // recursive, so f must not lock it and the caller must not hold it.
  template <typename F>
  void update(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mu);
      f(log[index]);
    }
    changed.notify_all();
  }

  // Returns the first problem found, or an empty string for a good configuration. Parsing does not
  // throw: invalid JSON gives a discarded value, which fails the object test. A missing key reads
  // as null and so fails its comparison just like a wrong value.
  static std::string check_config(const std::string& text, const std::string& token) {
    Json c = Json::parse(text, nullptr, false);
    if (!c.is_object()) return "configuration is not a JSON object";
    if (c.value("api_key", Json()) != token) return "bad api_key";
    if (c.value("audio_format", Json()) != "pcm_s16le") return "bad audio_format";
    if (c.value("sample_rate", Json()) != 16000) return "bad sample_rate";
    if (c.value("num_channels", Json()) != 1) return "bad num_channels";
    if (!c.value("model", Json()).is_string()) return "no model";
    return {};
  }

  static Json token(const std::string& text, bool is_final) { return Json{{"text", text}, {"is_final", is_final}}; }

  void serve(tcp::socket socket, std::size_t index) {
    // The session works on its own copy, so a later set_script leaves a running connection
    // unchanged.
    RealtimeScript s;
    {
      std::lock_guard lock(mu);
      s = script;
    }
    auto finish = [&] { update(index, [](RealtimeConnectionLog& l) { l.ended = true; }); };
    boost::system::error_code ec;

    // This must come before the socket is moved into the websocket stream. The reads end with an
    // error when the client closes or the destructor shuts the descriptor down.
    if (s.fault == Fault::StallHandshake) {
      // Take what the client sends and never answer, until it gives up.
      char scratch[4096];
      while (!ec) socket.read_some(net::buffer(scratch), ec);
      finish();
      return;
    }

    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read separately from accept so that its target can be logged even if
    // the handshake then fails.
    http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return finish();
    update(index, [&](RealtimeConnectionLog& l) { l.target = std::string(request.target()); });
    ws.accept(request, ec);
    if (ec) return finish();
    // Each outgoing message is then written as a single frame.
    ws.auto_fragment(false);

    // revealed counts words sent at least provisionally, finalized those sent as final. While
    // audio arrives finalized trails by one, so the newest word stays provisional until the
    // finalize.
    std::size_t revealed = 0, finalized = 0;
    std::uint64_t audio_bytes = 0;
    // mute silences send but leaves the read loop running, so audio is still counted and logged.
    bool have_config = false, finalize_seen = false, fault_fired = false, mute = false;
    auto send = [&](const Json& message) {
      if (mute) return;
      ws.text(true);
      boost::system::error_code ignored;
      ws.write(net::buffer(message.dump()), ignored);
    };
    // Ends the TCP connection without a websocket close frame.
    auto drop = [&] {
      boost::system::error_code ignored;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      ws.next_layer().close(ignored);
    };
    // Runs the scripted fault; true when the connection is over.
    auto fire = [&]() -> bool {
      switch (s.fault) {
        case Fault::CloseAfterBytes:
          drop();
          return true;
        case Fault::CloseFrameAfterBytes:
          // Sends the close frame and waits for the peer's answer. The loop is left afterwards
          // without another read, so close_frame_received stays false for this fault.
          ws.close(websocket::close_code::normal, ec);
          return true;
        case Fault::ResetAfterBytes: {
          // A zero linger time makes the close send a reset instead of a FIN.
          boost::system::error_code ignored;
          ws.next_layer().set_option(net::socket_base::linger(true, 0), ignored);
          ws.next_layer().close(ignored);
          return true;
        }
        case Fault::StallAfterBytes:
          mute = true;
          return false;
        case Fault::FinishedAfterBytes:
          send(Json{{"finished", true}});
          return false;
        case Fault::BadFrameAfterBytes: {
          const unsigned char frame[] = {0x83, 0x00};  // FIN, reserved opcode 3, no payload
          // Written to the TCP socket beneath the websocket layer, which offers no way to send a
          // reserved opcode.
          net::write(ws.next_layer(), net::buffer(frame), ec);
          return false;
        }
        case Fault::GarbageAfterBytes:
          ws.text(true);
          ws.write(net::buffer(std::string("not json {")), ec);
          return false;
        case Fault::ErrorAfterBytes:
          ws.text(true);
          // Sent exactly as scripted, so the text need not be valid JSON.
          ws.write(net::buffer(s.error_message), ec);
          return false;
        default:
          return false;
      }
    };


    for (;;) {
      // read appends to the buffer, so without this the payload would still begin with the
      // previous message.
      buffer.consume(buffer.size());
      ws.read(buffer, ec);
      if (ec) {
        // This error means a close frame was received. A plain TCP drop gives another error and
        // leaves the close fields unset.
        if (ec == websocket::error::closed)
          update(index, [&](RealtimeConnectionLog& l) {
            l.close_frame_received = true;
            l.close_code = static_cast<std::uint16_t>(ws.reason().code);
          });
        break;
      }
      std::string payload = beast::buffers_to_string(buffer.data());
      if (ws.got_text()) {
        // The first text frame is taken as the configuration whatever it holds. A bad one is
        // answered with error 400, but the connection stays open and later frames are handled as
        // usual.
        if (!have_config) {
          have_config = true;
          const std::string problem = check_config(payload, s.expected_token);
          update(index, [&](RealtimeConnectionLog& l) {
            l.config = payload;
            l.config_ok = problem.empty();
          });
          if (!problem.empty()) send(Json{{"error_code", 400}, {"error_message", problem}});
          if (s.fault == Fault::CloseAfterConfig) {
            drop();
            break;
          }
          if (s.fault == Fault::StallAfterConfig) mute = true;
          if (s.fault == Fault::StopReadingAfterConfig) {
            // Waits for the destructor, so wait_ended cannot count this connection before then.
            // The lock is released on leaving this block, which finish needs because it locks mu
            // again.
            std::unique_lock lock(mu);
            changed.wait(lock, [&] { return stopping; });
            break;
          }
          continue;
        }
        // The match is byte for byte: the same JSON with extra spaces is logged as an ordinary
        // text.
        if (payload == R"({"type":"finalize"})") {
          finalize_seen = true;
          update(index, [&](RealtimeConnectionLog& l) {
            l.finalize_received = true;
            l.bytes_before_finalize = audio_bytes;
          });
          // The fault comes before the reply. If it leaves the connection open, the reply still
          // follows, unless the fault set mute.
          if (s.fault_on_finalize && !fault_fired) {
            fault_fired = true;
            if (fire()) break;
          }
          if (s.fault == Fault::SilentAfterFinalize) continue;
          Json tokens = Json::array();
          for (; finalized < s.words.size(); ++finalized) tokens.push_back(token(s.words[finalized], true));
          if (s.send_fin) tokens.push_back(token("<fin>", true));
          // 16,000 samples a second at 2 bytes each make 32 bytes per millisecond, so 32,000 bytes
          // are reported as 1,000 ms.
          Json reply{{"tokens", tokens}, {"total_audio_proc_ms", audio_bytes / 32}};
          if (s.report_final_ms) reply["final_audio_proc_ms"] = audio_bytes / 32;
          send(reply);
          continue;
        }
        if (payload.empty() && finalize_seen) {
          update(index, [](RealtimeConnectionLog& l) { l.empty_text_after_finalize = true; });
          continue;
        }
        update(index, [&](RealtimeConnectionLog& l) { l.texts_after_config.push_back(payload); });
        continue;
      }

      audio_bytes += payload.size();
      update(index, [&](RealtimeConnectionLog& l) {
        // Must run before the size is appended, since an empty list is what marks the first frame.
        if (l.frame_sizes.empty()) l.first_frame.assign(payload.begin(), payload.end());
        l.frame_sizes.push_back(payload.size());
        l.audio_bytes = audio_bytes;
      });
      // Audio after the finalize is counted but reveals no words and triggers no fault.
      if (finalize_seen) continue;
      // One frame can cross several thresholds. With the default script a first frame of 30,720
      // bytes sends two messages: "Hello" as provisional, then "Hello" as final with " world" as
      // provisional.
      while (revealed < s.words.size() && audio_bytes >= (revealed + 1) * s.bytes_per_word) {
        ++revealed;
        Json tokens = Json::array();
        for (; finalized + 1 < revealed; ++finalized) tokens.push_back(token(s.words[finalized], true));
        tokens.push_back(token(s.words[revealed - 1], false));
        send(Json{{"tokens", tokens}, {"total_audio_proc_ms", audio_bytes / 32}});
      }
      // Checked after the words, so those unlocked by this frame go out before the fault. A
      // threshold of 0 fires on the first binary frame.
      if (!fault_fired && !s.fault_on_finalize && audio_bytes >= s.fault_after_bytes) {
        fault_fired = true;
        if (fire()) break;
      }
    }
    finish();
  }
};

// Binding and listening finish before the thread starts, so a client can connect as soon as the
// constructor returns. A socket failure here throws.
RealtimeStt::RealtimeStt(RealtimeScript script, int port) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Read back from the socket because port 0 lets the system choose.
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      tcp::socket socket(impl->ioc);
      boost::system::error_code ec;
      impl->acceptor.accept(socket, ec);
      // The stop check and the registration share one lock. Either the destructor finds this
      // descriptor in fds, or this thread sees stopping and drops the socket.
      std::lock_guard lock(impl->mu);
      if (impl->stopping) return;
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      impl->fds.push_back(socket.native_handle());
      impl->log.emplace_back();
      const std::size_t index = impl->log.size() - 1;
      impl->workers.emplace_back([impl, s = std::move(socket), index]() mutable { impl->serve(std::move(s), index); });
    }
  });
}

RealtimeStt::~RealtimeStt() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // Wake every blocked read of the connections.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  // Wake the blocked accept.
  {
    net::io_context ioc;
    tcp::socket poke(ioc);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    // Joined before the workers are collected, so no new worker can appear afterwards.
    impl_->accept_thread.join();
  }
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    // The threads are moved out so that they can be joined without holding mu, which they need to
    // log their end.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.join();
}

std::string RealtimeStt::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/transcribe-websocket"; }

void RealtimeStt::set_script(RealtimeScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<RealtimeConnectionLog> RealtimeStt::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t RealtimeStt::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

// Counts every connection ended since construction, so waiting for a second one takes n = 2.
bool RealtimeStt::wait_ended(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] {
    std::size_t ended = 0;
    for (const auto& l : impl_->log) ended += l.ended ? 1 : 0;
    return ended >= n;
  });
}

// Looks at whichever connection is newest at each wake-up. With no connection yet it keeps
// waiting, even for 0 bytes.
bool RealtimeStt::wait_audio(std::uint64_t bytes, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return !impl_->log.empty() && impl_->log.back().audio_bytes >= bytes; });
}

}  // namespace voxkite::test
