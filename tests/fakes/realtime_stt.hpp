// A loopback stand-in of the realtime speech-to-text service: a websocket server
// (plain ws on 127.0.0.1, a system-chosen port) at any path.
//
// Per connection it expects one text frame with the configuration object, checks
// it (api_key, audio_format "pcm_s16le", sample_rate 16000, num_channels 1, a model)
// and answers a bad one with an error message; then it counts binary audio bytes
// and frames. As audio arrives it reveals the scripted words one per
// `bytes_per_word`: each message carries the newly finalised word as a final token
// and the next one as a provisional token. On the end-of-audio sequence (the text
// frame {"type":"finalize"}, then an empty text frame) it sends every word not yet
// final as final tokens, a final "<fin>" token and final_audio_proc_ms / total_audio_proc_ms
// for the audio heard before the closing silence.
//
// Faults: stall the handshake, close early (after the configuration, after some
// audio bytes or on the finalize; with or without a close frame, or with a reset),
// stall, send a malformed frame, send an unparseable text message, send an error
// message (any text), or stay silent after the finalize. Every connection is logged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxkite::test {

struct RealtimeScript {
  std::string expected_token = "rt-token";
  std::vector<std::string> words = {"Hello", " world"};
  std::uint64_t bytes_per_word = 3'840 * 4;
  // On finalize: also report the finalised audio length (else only <fin>, or nothing).
  bool report_final_ms = true;
  bool send_fin = true;

  enum class Fault {
    None,
    StallHandshake,        // accept TCP, never answer the websocket handshake
    CloseAfterConfig,      // drop TCP right after the configuration (no close frame)
    CloseAfterBytes,       // drop TCP once `fault_after_bytes` of audio arrived
    CloseFrameAfterBytes,  // send a close frame once `fault_after_bytes` arrived
    FinishedAfterBytes,    // send {"finished":true} once `fault_after_bytes` arrived
    BadFrameAfterBytes,    // write a frame with a reserved opcode once `fault_after_bytes` arrived
    GarbageAfterBytes,     // send a text message that is not JSON, then carry on
    ErrorAfterBytes,       // send `error_message` once `fault_after_bytes` arrived
    SilentAfterFinalize,   // answer nothing to the end of audio
    StallAfterConfig,      // after the configuration keep reading but never answer
    StopReadingAfterConfig,  // after the configuration read nothing more (the client's writes back up)
    ResetAfterBytes,       // reset the TCP connection (RST) once `fault_after_bytes` arrived
    StallAfterBytes,       // once `fault_after_bytes` arrived keep reading but never answer
  };
  Fault fault = Fault::None;
  std::uint64_t fault_after_bytes = 0;
  // The faults that fire "after bytes" fire instead when the finalize message
  // arrives, before it is answered: the last moment of a session.
  bool fault_on_finalize = false;
  std::string error_message = R"({"error_code":503,"error_message":"overloaded"})";
};

struct RealtimeConnectionLog {
  std::string target;                 // request path
  std::optional<std::string> config;  // the first text frame
  bool config_ok = false;
  std::uint64_t audio_bytes = 0;      // binary payload bytes, closing silence included
  std::vector<std::size_t> frame_sizes;
  std::vector<unsigned char> first_frame;  // payload of the first binary frame
  std::uint64_t bytes_before_finalize = 0;
  bool finalize_received = false;
  bool empty_text_after_finalize = false;
  bool close_frame_received = false;
  std::optional<std::uint16_t> close_code;  // 0: a close frame without a status code
  std::vector<std::string> texts_after_config;  // other text frames, in order
  bool ended = false;                           // the connection is over
};

class RealtimeStt {
 public:
  // port 0: a system-chosen one.
  explicit RealtimeStt(RealtimeScript script = {}, int port = 0);
  ~RealtimeStt();
  RealtimeStt(const RealtimeStt&) = delete;
  RealtimeStt& operator=(const RealtimeStt&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:<port>/transcribe-websocket"
  std::string url() const;
  void set_script(RealtimeScript script);

  std::vector<RealtimeConnectionLog> connections() const;
  std::size_t connection_count() const;
  // Waits until `n` connections have ended; false at the limit.
  bool wait_ended(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until the latest connection has received at least `bytes` of audio.
  bool wait_audio(std::uint64_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = -1;
};

}  // namespace voxkite::test
