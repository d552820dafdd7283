/*
 * Drives the HTTP client against servers on loopback inside the test process and checks connection
 * pooling, time limits, error kinds, request encoding, progress reports, the cap on reply bodies
 * and the resend after a dropped connection. Handlers run on server threads while the test thread
 * sits in send, so what several requests touch at once goes through PortLog and Gate, which lock.
 * Tests that use the shared client also share its pool for the life of the process. Those that
 * count idle connections or move the clock create a client of their own, so that earlier tests
 * can't change their figures.
 */
#include "src/net/http_client.hpp"
#include "tests/fakes/http_test_server.hpp"
#include "tests/support/scripted_socket_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace voxkite;
using namespace std::chrono_literals;
using http::HttpError;
using http::HttpRequest;
using http::Method;

namespace {

// Records the client port of every request: one port per TCP connection.
struct PortLog {
  // Guards ports: handlers of requests in flight together add to it from different server threads.
  std::mutex mu;
  std::vector<int> ports;
  void add(int p) {
    std::lock_guard lock(mu);
    ports.push_back(p);
  }
  // Hands out a copy made under the lock, so callers can index and loop over it while handlers
  // still add.
  std::vector<int> all() {
    std::lock_guard lock(mu);
    return ports;
  }
  // Takes no lock itself, because all() does and a std::mutex can't be locked twice by one thread.
  // Ports 5001, 5001, 5002 give 2.
  std::size_t distinct() {
    auto p = all();
    return std::set<int>(p.begin(), p.end()).size();
  }
};

// Holds requests in the handler until released (or until a bounded wait ends).
struct Gate {
  // Guards open and waiting. The one condition variable serves both sides: handlers wait on it for
  // open, the test for the count.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The count goes up before the notify, so await_waiting sees this thread. A gate that is already
  // open lets it straight through, since the condition is checked before sleeping. The limit ends
  // the wait even if nobody releases, so a failed test can't hold a server thread for ever.
  void wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, limit, [&] { return open; });
    --waiting;
  }
  // Returns at once if n threads are already held, and false if the limit passes first.
  bool await_waiting(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return waiting >= n; });
  }
  // The lock is dropped before the notify, so that woken threads don't run straight into a mutex
  // still held here.
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Makes the gate usable for another round, as release leaves it open. It needs no notify:
  // closing makes neither side's condition true.
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
};

// Leaves the method at the request's default, which the handlers registered with Get rely on.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Binding to port 0 makes the system pick a free port, which getsockname then reads back. The
// socket never listens and is closed again, so a connection to that port is refused. Nothing
// reserves the port afterwards: use it right away.
int closed_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

// Must stay the first test of this program: it covers the very first use.
TEST(SharedHttpClient, ConcurrentFirstUseBuildsOneClientWithTheFixedSettings) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // One slot per thread, sized beforehand: each thread writes only its own, so no lock is needed,
  // and the joins below come before the first read.
  std::vector<std::optional<http::HttpClient>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds every thread until all eight have arrived, so that their first calls overlap rather
      // than follow the slow start of each thread.
      start.arrive_and_wait();
      got[i] = http::shared_http_client();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_TRUE(*got[0] == *got[i]) << "thread " << i;
  EXPECT_TRUE(*got[0] == http::shared_http_client());

  // The pool tests below are built around two of these figures, the 90 s idle limit and the four
  // idle connections, so changing either means changing those tests too.
  const auto& s = got[0]->settings();
  EXPECT_EQ(s.connect_timeout, 15s);
  EXPECT_EQ(s.request_timeout, 600s);
  EXPECT_EQ(s.idle_timeout, 90s);
  EXPECT_EQ(s.max_idle_per_host, 4u);
  EXPECT_EQ(s.tcp_keepalive, 30s);
}

TEST(SharedHttpClient, OwnTimeLimitOfARequestReplacesTheClientsLimit) {
  test::HttpTestServer server;
  Gate gate;
  server.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    // Far longer than the request's one second, so the reply can't arrive before the limit does.
    gate.wait(30s);
    res.set_content("late", "text/plain");
  });
  auto request = get(server.url("/slow"));
  // The client's own whole-request limit is ten minutes: giving up after about a
  // second shows that the request's limit replaced it.
  request.timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  auto result = http::shared_http_client().send(request);
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Released before the assertions: a failed one returns from the test, and the handler would
  // otherwise be held for the rest of its 30 s.
  gate.release();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpError::Kind::Timeout) << result.error().message;
  // The lower bound rules out a failure that came at once, with a little slack for timers; the
  // upper one rules out the client's own limit.
  EXPECT_GE(elapsed, 950ms);
  EXPECT_LT(elapsed, 4s);
}

TEST(SharedHttpClient, SecondRequestToTheSameServerReusesTheConnection) {
  test::HttpTestServer server;
  PortLog ports;
  server.server().Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
    ports.add(req.remote_port);
    res.set_content("pong", "text/plain");
  });
  auto client = http::shared_http_client();
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(get(server.url("/ping")));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "pong");
  }
  // Shows that all three requests reached the handler, without which a single port would prove
  // nothing.
  EXPECT_EQ(ports.all().size(), 3u);
  EXPECT_EQ(ports.distinct(), 1u);
}

TEST(HttpClientPool, ConnectionIdleLongerThanTheLimitIsNotReused) {
  test::HttpTestServer server;
  PortLog ports;
  server.server().Get("/ping", [&](const httplib::Request& req, httplib::Response& res) {
    ports.add(req.remote_port);
    res.set_content("pong", "text/plain");
  });
  ManualClock clock;
  auto settings = http::shared_client_settings();
  // The settings hold a plain pointer to the clock, so the clock is declared before the client and
  // outlives it.
  settings.clock = &clock;
  auto client = http::HttpClient::create(settings);
  ASSERT_TRUE(client);

  ASSERT_TRUE(client->send(get(server.url("/ping"))));
  // The two steps lie a second either side of the 90 s limit. Time is moved by hand, so nothing
  // sleeps.
  clock.advance(89s);
  ASSERT_TRUE(client->send(get(server.url("/ping"))));  // idle 89 s: reused
  clock.advance(91s);
  ASSERT_TRUE(client->send(get(server.url("/ping"))));  // idle 91 s: a new connection
  auto p = ports.all();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], p[1]);
  EXPECT_NE(p[1], p[2]);
}

TEST(HttpClientPool, AtMostFourIdleConnectionsPerHostAreKept) {
  test::HttpTestServer server;
  test::HttpTestServer other;
  PortLog ports;
  Gate gate;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    ports.add(req.remote_port);
    // Keeps each connection busy until all five requests are in. Without it an early one could
    // finish and its connection serve a later thread, and fewer than five would be opened.
    gate.wait(20s);
    res.set_content("ok", "text/plain");
  };
  server.server().Get("/held", handler);
  other.server().Get("/held", handler);
  auto client = http::HttpClient::create(http::shared_client_settings());
  ASSERT_TRUE(client);

  // Five requests in flight at once need five connections; four stay pooled.
  auto round = [&](test::HttpTestServer& target) {
    // Closed before any thread starts, since the round before left it open. That round's handlers
    // have all left the gate by now, so the count starts from zero.
    gate.close();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&] {
        if (auto r = client->send(get(target.url("/held"))); r && r->status == 200) ++ok;
      });
    }
    // An EXPECT, not an ASSERT: returning here would destroy threads that are not joined, which
    // ends the program. After a failure the gate is still released and the threads joined.
    EXPECT_TRUE(gate.await_waiting(5, 20s));
    gate.release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 5);
  };
  round(server);
  EXPECT_EQ(client->idle_connections(), 4u);
  round(server);
  // The first round opens five connections and keeps four. The second reuses those four and opens
  // one more: 5 + 1 = 6 ports.
  EXPECT_EQ(ports.distinct(), 6u) << "four pooled connections reused, one new";
  // The limit is per host: another server gets its own four.
  round(other);
  // 4 + 4. Both servers run on this machine, so it is the port that makes them separate hosts to
  // the pool.
  EXPECT_EQ(client->idle_connections(), 8u);
}

TEST(HttpClient, ErrorStatusesAreResponsesAndTransportFailuresAreErrors) {
  test::HttpTestServer server;
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"error\":\"nope\"}", "application/json");
  });
  server.server().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("down", "text/plain");
  });
  auto client = http::shared_http_client();
  auto missing = client.send(get(server.url("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success());
  EXPECT_EQ(missing->body, "{\"error\":\"nope\"}");
  // Asked for in capitals on purpose: header names are matched whatever their case.
  EXPECT_EQ(missing->header("CONTENT-TYPE"), "application/json");
  auto broken = client.send(get(server.url("/broken")));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 503);
  EXPECT_EQ(broken->body, "down");

  auto refused = client.send(get("http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Connect) << refused.error().message;
  EXPECT_FALSE(refused.error().message.empty());

  // TLS is always attempted for https: a plain-http server fails the handshake.
  auto tls = client.send(get("https://127.0.0.1:" + std::to_string(server.port()) + "/missing"));
  ASSERT_FALSE(tls);
  // The server does listen on this port, so the TCP connection succeeds and the failure must be
  // told apart from the refused one above.
  EXPECT_EQ(tls.error().kind, HttpError::Kind::Tls) << tls.error().message;
}

TEST(HttpClient, PlainHttpIsAcceptedOnlyForLoopbackHosts) {
  struct Case {
    std::string url;
    // True when the client must turn the URL down itself; false when the host is accepted and the
    // attempt then fails at port 1.
    bool refused;
  };
  const Case cases[] = {
      {"http://example.com/v1/dictate?token=secret123", true},
      {"http://10.0.0.1:8080/", true},
      {"http://127.0.0.1.example.com/", true},
      {"http://[2001:db8::1]/", true},
      {"ftp://127.0.0.1/", true},
      {"not a url", true},
      {"http://127.0.0.1:1/", false},
      {"http://127.45.6.7:1/", false},
      {"http://localhost:1/", false},
      {"http://[::1]:1/", false},
  };
  auto client = http::shared_http_client();
  for (const auto& c : cases) {
    auto r = client.send(get(c.url));
    ASSERT_FALSE(r) << c.url;  // nothing listens on port 1 either
    if (c.refused) {
      EXPECT_EQ(r.error().kind, HttpError::Kind::InvalidRequest) << c.url << ": " << r.error().message;
      // Matters for the first case, whose query holds a token: error messages can end up in logs,
      // so they must not quote it.
      EXPECT_EQ(r.error().message.find("secret123"), std::string::npos) << r.error().message;
    } else {
      // A Connect error shows that the URL passed the check and a connection was really tried.
      EXPECT_EQ(r.error().kind, HttpError::Kind::Connect) << c.url << ": " << r.error().message;
    }
  }
  EXPECT_TRUE(http::is_loopback_host("LOCALHOST"));
  EXPECT_FALSE(http::is_loopback_host("128.0.0.1"));
}

TEST(HttpClient, SendsMethodsHeadersBearerAndBodies) {
  test::HttpTestServer server;
  // Sends back what arrived as JSON. A header that is absent reads as an empty string, which is
  // what the empty want_content_type in the table stands for.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json j;
    j["method"] = req.method;
    j["authorization"] = req.get_header_value("Authorization");
    j["content_type"] = req.get_header_value("Content-Type");
    j["x_custom"] = req.get_header_value("X-Custom");
    j["has_expect"] = req.has_header("Expect");
    j["body"] = req.body;
    res.set_content(j.dump(), "application/json");
  };
  server.server().Get("/echo", echo);
  server.server().Post("/echo", echo);
  server.server().Put("/echo", echo);
  server.server().Delete("/echo", echo);

  struct Case {
    Method method;
    std::string body;
    bool json;
    std::string want_method, want_content_type;
  };
  std::string big(2 * 1024 * 1024, 'x');  // large enough that libcurl would ask for 100-continue
  const Case cases[] = {
      {Method::Get, "", false, "GET", ""},
      {Method::Post, "{\"a\":1}", true, "POST", "application/json"},
      {Method::Put, "{\"b\":[true]}", true, "PUT", "application/json"},
      {Method::Post, "raw bytes", false, "POST", ""},
      {Method::Post, "", false, "POST", ""},
      {Method::Delete, "", false, "DELETE", ""},
      {Method::Post, big, true, "POST", "application/json"},
  };
  auto client = http::shared_http_client();
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = server.url("/echo");
    r.bearer("tok.en-123").header("X-Custom", "value with spaces");
    if (c.json) r.json(c.body);
    else r.body = c.body;
    auto res = client.send(r);
    ASSERT_TRUE(res) << c.want_method << ": " << res.error().message;
    ASSERT_EQ(res->status, 200);
    auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["method"], c.want_method);
    EXPECT_EQ(j["authorization"], "Bearer tok.en-123");
    // For a body without a type libcurl would add a form type to a POST on its own; the "raw
    // bytes" case shows that none goes out.
    EXPECT_EQ(j["content_type"], c.want_content_type) << c.want_method << " " << c.body.size();
    EXPECT_EQ(j["x_custom"], "value with spaces");
    EXPECT_EQ(j["has_expect"], false);
    EXPECT_EQ(j["body"].get<std::string>().size(), c.body.size());
    // Compared inside EXPECT_TRUE, so that a mismatch in the 2 MiB case doesn't print both bodies.
    // The sizes are compared above for a readable hint.
    EXPECT_TRUE(j["body"] == c.body);
  }

  HttpRequest injected = get(server.url("/echo"));
  // The line break would end this header and begin a second one, so the request must be refused
  // before anything is sent.
  injected.header("X-Custom", "a\r\nX-Evil: 1");
  auto bad = client.send(injected);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, HttpError::Kind::InvalidRequest);
}

TEST(HttpClient, MultipartFormCarriesFileAndTextPartsInOrder) {
  test::HttpTestServer server;
  struct Seen {
    std::string name, filename, content_type, content;
  };
  // Filled on a server thread without a lock: the handler has finished with it before its reply
  // lets send return.
  std::vector<Seen> parts;
  std::string auth;
  server.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    auth = req.get_header_value("Authorization");
    // The first callback opens an entry for each part, the second appends to the newest one, since
    // a part's content may come in several pieces.
    reader(
        [&](const httplib::MultipartFormData& file) {
          parts.push_back({file.name, file.filename, file.content_type, ""});
          return true;
        },
        [&](const char* data, size_t len) {
          parts.back().content.append(data, len);
          return true;
        });
    res.set_content("{}", "application/json");
  });
  // The length is given because the literal holds NUL bytes; without it the string would end after
  // "RIFF". 4 + 4 + 8 + 4 = 20.
  std::string wav("RIFF\0\0\0\0WAVEfmt \x10\0\0\0", 20);
  HttpRequest r;
  r.method = Method::Post;
  r.url = server.url("/upload");
  r.bearer("abc");
  r.multipart = {http::MultipartPart::file("audio", wav, "clip.wav", "audio/wav"),
                 http::MultipartPart::text("profile", "{\"language\":\"auto\"}"),
                 http::MultipartPart::text("prefer_fallback", "true")};
  auto res = http::shared_http_client().send(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(auth, "Bearer abc");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "audio");
  EXPECT_EQ(parts[0].filename, "clip.wav");
  EXPECT_EQ(parts[0].content_type, "audio/wav");
  EXPECT_EQ(parts[0].content, wav);
  EXPECT_EQ(parts[1].name, "profile");
  EXPECT_EQ(parts[1].filename, "");
  EXPECT_EQ(parts[1].content, "{\"language\":\"auto\"}");
  EXPECT_EQ(parts[2].name, "prefer_fallback");
  EXPECT_EQ(parts[2].content, "true");

  // A plain body and form parts exclude each other: with both set the request is refused, neither
  // is dropped silently.
  HttpRequest both = r;
  both.body = "x";
  auto refused = http::shared_http_client().send(both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::InvalidRequest);
}

TEST(HttpClient, ProgressReportsEveryChunkWithTheAnnouncedTotal) {
  test::HttpTestServer server;
  std::string payload(300'000, '\0');
  // Multiples of 7 cut to one byte pass through all 256 values before repeating, so the comparison
  // also covers NUL and bytes above 127.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  server.server().Get("/package", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    // Called again until done: the call at offset 0 writes 1000 bytes, the next, at offset 1000,
    // ends the body. A chunked reply has no Content-Length, hence no total to report.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) sink.write(payload.data(), 1000);
      else sink.done();
      return true;
    });
  });
  std::size_t sum = 0, calls = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  HttpRequest r = get(server.url("/package"));
  r.progress = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    sum += chunk;
    ++calls;
    totals.push_back(total);
  };
  auto res = http::shared_http_client().send(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, payload);
  EXPECT_EQ(sum, payload.size());
  EXPECT_GT(calls, 1u);
  for (auto& t : totals) EXPECT_EQ(t, payload.size());

  // The request is reused with its callback, which still adds to these variables, so they are
  // reset first.
  totals.clear();
  sum = 0;
  r.url = server.url("/chunked");
  res = http::shared_http_client().send(r);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(sum, 1000u);
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.front(), std::nullopt);
}

// The resident set of this process, in bytes.
std::size_t resident_bytes() {
  // statm counts in pages, the second number being the resident ones: 2500 pages of 4096 bytes
  // make 10,240,000. If the file can't be opened or read the result is 0.
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(HttpClient, AReplyBodyStopsAtItsCap) {
  test::HttpTestServer server;
  // An endless JSON body: "[" then "0," forever, in 64 KiB writes.
  std::atomic<std::uint64_t> served{0};
  const std::string block = [] {
    std::string b;
    while (b.size() < 65'536) b += "0,";
    return b;
  }();
  server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    // The opening bracket goes out alone at offset 0, then one block per call. A failed write
    // returns false, which ends the reply; otherwise the server would go on for ever.
    res.set_chunked_content_provider("application/json", [&](size_t offset, httplib::DataSink& sink) {
      const bool ok = offset == 0 ? sink.write("[", 1) : sink.write(block.data(), block.size());
      if (ok) served += offset == 0 ? 1 : block.size();
      return ok;  // until the client goes away
    });
  });
  const std::string announced(5'000'000, ' ');
  server.server().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(announced, "application/json");
  });
  server.server().Get("/small", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1'000, ' '), "application/json");
  });

  struct Case {
    const char* path;
    std::size_t cap;  // 0: the default
    bool whole;       // the body is read whole
  };
  const Case cases[] = {
      {"/endless", 0, false},
      {"/endless", 100'000, false},
      {"/announced", 0, false},           // refused from its Content-Length
      {"/announced", 5'000'000, true},    // exactly at a cap of its own
      {"/small", 1'000, true},
      {"/small", 999, false},
  };
  // Taken once the 5 MB reply text exists, so that it doesn't count as growth caused by the
  // replies.
  const std::size_t before = resident_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    HttpRequest r = get(server.url(c.path));
    if (c.cap) r.max_reply_bytes = c.cap;
    // The second case with the default cap only works while kJsonReplyCap is below 5,000,000, the
    // length that /announced declares.
    const std::size_t cap = c.cap ? c.cap : http::kJsonReplyCap;
    auto res = http::shared_http_client().send(r);
    // A reply that is too long is still a response: the status is kept, body_error says why and
    // the body is left empty, with no part of it handed over.
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    if (c.whole) {
      EXPECT_FALSE(res->body_error);
      // Holds because the whole cases have a body exactly as long as their cap, which is
      // inclusive: 1000 bytes pass at 1000 and fail at 999. A shorter body would need its own
      // expected size.
      EXPECT_EQ(res->body.size(), cap);
    } else {
      EXPECT_EQ(res->body_error, "reply larger than " + std::to_string(cap) + " bytes");
      EXPECT_TRUE(res->body.empty());
    }
  }
  // The endless body was cut near its cap, not read on.
  EXPECT_LT(served.load(), 64u << 20);
  // 64 MiB is well above the caps, leaving room for socket buffers and the allocator, yet an
  // endless body that was kept in memory would soon pass it.
  EXPECT_LT(resident_bytes(), before + (64u << 20));
}

// A server that closes a kept-alive connection just as the client sends on it again:
// the first request is answered and the connection kept; of the second only the head
// is read before the connection is closed, so the client's sending of the body fails
// ("Send failure: Broken pipe"). The request is sent again on a new connection and
// its reply is the answer; the server reads it whole once.
TEST(HttpClient, ARequestWhoseReusedConnectionDiesWhileSendingGoesAgainOnAFreshOne) {
  using Step = test::ScriptedSocketServer::Step;
  test::ScriptedSocketServer server({Step::reply_then_drop_next(200, "kept"), Step::reply(200, "fresh")});
  const std::string url = server.origin() + "/v1/dictate";
  auto client = http::shared_http_client();
  HttpRequest small;
  small.method = Method::Post;
  small.url = url;
  small.body = "{}";
  // Puts a connection into the pool for the upload to pick up; without it the upload would start
  // on a fresh one and nothing would be resent.
  auto kept = client.send(small);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->body, "kept");

  // Large enough that the body is still being sent when the reset comes (the client
  // sends no "Expect: 100-continue": the body follows the head at once).
  HttpRequest upload;
  upload.method = Method::Post;
  upload.url = url;
  upload.multipart = {http::MultipartPart::file("audio", std::string(16 << 20, 'a'), "clip.wav", "audio/wav")};
  auto answer = client.send(upload);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "fresh");
  // One connection for the small request and the broken upload, one for the upload sent again.
  EXPECT_EQ(server.accepted(), 2);
  const auto whole = server.requests();
  // Only requests read to their end are listed: the small one and the second upload, not the one
  // cut off after its head.
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_NE(whole[1].find("clip.wav"), std::string::npos);
}
