// The realtime client over TLS: the server's certificate is verified against the
// trust store and the host name, and the server name is sent (SNI). A small
// Python TLS websocket server with a certificate made at test time stands in; the
// test trusts that certificate through SSL_CERT_FILE, which the system's default
// trust paths honour.
#include "src/speech/soniox_rt.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// Each step here is one full client session against a real TLS listener in a child process.
// TlsServer makes a certificate for localhost, starts the Python script and learns its port from
// the script's standard output; run_against then plays a session on the calling thread and returns
// its outcome. The test does this three times against one server, changing first SSL_CERT_FILE and
// then only the host in the URL, so each result has a single cause. The environment declared here
// is handed to the child, which finds python3 through PATH.
extern char** environ;

namespace voxkite {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Answers one websocket handshake per connection and, once the client has ended
// its audio, a finished transcript; writes the server name each client asked for
// to the log file.
constexpr const char* kServer = R"PY(
import base64, hashlib, socket, ssl, sys, threading
cert, key, log = sys.argv[1], sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
def sni(sock, name, c):
    with open(log, "a") as f: f.write("sni=%s\n" % name)
ctx.sni_callback = sni
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(8)
print(srv.getsockname()[1], flush=True)
def serve(conn):
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        req = b""
        while b"\r\n\r\n" not in req:
            d = s.recv(4096)
            if not d: return
            req += d
        k = [l.split(b":", 1)[1].strip() for l in req.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key:")][0]
        acc = base64.b64encode(hashlib.sha1(k + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        s.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + acc + b"\r\n\r\n")
        buf = req[req.index(b"\r\n\r\n") + 4:]
        def take(n):
            nonlocal buf
            while len(buf) < n:
                d = s.recv(65536)
                if not d: raise EOFError("client left before its end of audio")
                buf += d
            out, buf = buf[:n], buf[n:]
            return out
        # Every frame up to the empty text frame that ends the audio is read, so
        # that nothing the client sent is left unread when the socket closes (the
        # kernel would then reset the connection under the client's last writes).
        while True:
            b0, b1 = take(2)
            n = b1 & 0x7F
            if n == 126: n = int.from_bytes(take(2), "big")
            elif n == 127: n = int.from_bytes(take(8), "big")
            take(4 + n)
            if b0 & 0x0F == 0x1 and n == 0: break
        msg = b'{"tokens":[{"text":"over tls","is_final":true}],"finished":true}'
        s.sendall(bytes([0x81, len(msg)]) + msg)
        while s.recv(65536): pass
        s.close()
    except Exception as e:
        with open(log, "a") as f: f.write("error=%s\n" % e)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";

class TlsServer {
 public:
  // Any step that fails leaves port_ at -1, which the test checks before it connects. The
  // directory must outlive this object, because the child keeps appending to the log inside it.
  explicit TlsServer(const test::TempDir& dir) {
    const auto cert = dir / "cert.pem", key = dir / "key.pem", script = dir / "server.py";
    log_ = dir / "server.log";
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                                  "-addext subjectAltName=DNS:localhost -keyout '" +
                                  key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    if (std::system(make_cert.c_str()) != 0) return;
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before python3 opens it.
    std::ofstream(script) << kServer;
    cert_ = cert.string();
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, where the script prints its
    // port.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // argv needs writable char pointers, so these strings own the buffers and must live until the
    // spawn call returns. The script sees them as sys.argv[1] to [3]: certificate, key, log.
    std::string py = "python3", s = script.string(), c = cert.string(), k = key.string(), l = log_.string();
    char* argv[] = {py.data(), s.data(), c.data(), k.data(), l.data(), nullptr};
    if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the read below. With it open, a child
    // that died without printing would never produce end of file, and fscanf would block for good.
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    // This waits for the port line. The script prints it after listen(), so once a port is read,
    // connections are already being queued. End of file or other text gives -1.
    if (f && fscanf(f, "%d", &port_) != 1) port_ = -1;
    if (f) fclose(f);
  }
  ~TlsServer() {
    // kill() with a pid of -1 would signal every process this user may signal, so a failed spawn
    // must not get past this check. waitpid then reaps the child, leaving no zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }
  // Reads the file afresh on each call. The script creates it with its first entry, so before that
  // the result is an empty string.
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  std::string cert_;
  std::filesystem::path log_;
};

// The URL must parse, since the endpoint is dereferenced unchecked. The call blocks until the
// session has ended, so the channel, cancel flag and live text can be locals passed by reference.
soniox::Outcome run_against(const std::string& url) {
  soniox::Options o;
  o.endpoint = *soniox::parse_endpoint(url);
  o.timings.handshake = 3s;
  auto [tx, rx] = channel::make_channel<soniox::Chunk>();
  // A short clip, already ended: the server's "finished" then answers its end of audio.
  tx.send(soniox::Chunk(1'600, 0));
  // Dropping the sender marks the end of the recording. The script answers only after the empty
  // text frame that follows, so with the sender still open neither side would finish.
  tx.reset();
  std::atomic<bool> cancel{false};
  soniox::LiveText text;
  return soniox::run_soniox_session("rt-token", "stt-rt-v5", "en", rx, cancel, text, o);
}

TEST(RealtimeTls, TheCertificateAndTheHostNameAreVerified) {
  // Declared before the server so that it is destroyed after it, once the child has been stopped.
  test::TempDir dir;
  TlsServer server(dir);
  ASSERT_GT(server.port(), 0) << "openssl or python3 could not start the TLS server";
  const std::string port = std::to_string(server.port());

  {
    // Not in the trust store: refused.
    test::LogCapture logs;
    auto outcome = run_against("wss://localhost:" + port + "/transcribe-websocket");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), api::connection_failure());
    // back() on an empty vector is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(logs.err().empty());
    EXPECT_THAT(logs.err().back(), HasSubstr("[zerin] Soniox live TLS/WS handshake failed: "));
  }

  const char* saved = std::getenv("SSL_CERT_FILE");
  // setenv may invalidate the pointer from getenv, so the value is copied first. After that, saved
  // only tells whether the variable existed.
  const std::string saved_value = saved ? saved : "";
  setenv("SSL_CERT_FILE", server.cert().c_str(), 1);
  {
    // Trusted, and the name matches: the session runs.
    auto outcome = run_against("wss://localhost:" + port + "/transcribe-websocket");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, "over tls");
    // The script logs the name during the handshake, so the line is already written by the time a
    // transcript has come back.
    EXPECT_THAT(server.log(), HasSubstr("sni=localhost"));
  }
  {
    // Trusted, but issued for another name than the one connected to.
    test::LogCapture logs;
    auto outcome = run_against("wss://127.0.0.1:" + port + "/transcribe-websocket");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), api::connection_failure());
    ASSERT_FALSE(logs.err().empty());
    EXPECT_THAT(logs.err().back(), HasSubstr("[zerin] Soniox live TLS/WS handshake failed: "));
  }
  // A variable that was set but empty is restored as empty, and one that was absent is removed, so
  // later tests in this process see the environment they started with.
  if (saved)
    setenv("SSL_CERT_FILE", saved_value.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace voxkite
