// sway's focus road against a stand-in of sway's IPC socket (one connection per
// question, as the road asks): answers whose flags are no booleans are not sway's,
// and are dropped with a log line, never a throw.
#include "platform/wayland_roads.hpp"
#include "tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace voxkite::platform {
namespace {

// A background thread plays the compositor's end of the IPC on a temporary Unix socket, while the
// test drives the object that sway_focus() returns. The test points SWAYSOCK at that socket and
// sets a first tree before it asks for the road. It then swaps the payload between calls, so each
// expectation rests on the answer set just before it.
constexpr std::uint32_t kRunCommand = 0, kGetTree = 4;

// Answers each question by its type with the payload set for it.
class SwayIpcStandIn {
 public:
  SwayIpcStandIn() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dir[] = "/tmp/voxkite-swayipc-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/sway-ipc.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The + 1 copies the terminating NUL. The path is 27 + 14 = 41 bytes, well within Linux's
    // 108-byte sun_path.
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 8);
    // Started last: the socket already listens, and a client that connects early waits in the
    // backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~SwayIpcStandIn() {
    // The shutdown makes a blocked accept() fail, which ends serve(). The descriptor is closed
    // only after the join, so the thread cannot use a reused number.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::filesystem::remove_all(dir_);
  }
  // A payload stays in force for its type until replaced. The lock is needed because serve() reads
  // the map on its own thread.
  void answer(std::uint32_t type, std::string payload) {
    std::lock_guard lock(mutex_);
    answers_[type] = std::move(payload);
  }
  const std::string& path() const { return path_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      // 6 bytes of magic, then length at offset 6 and type at 10, both in host byte order.
      char header[14];
      std::size_t got = 0;
      // A stream read may return less than asked. A client that closes early gets no answer.
      while (got < sizeof header) {
        const ssize_t n = ::read(c, header + got, sizeof header - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == sizeof header) {
        std::uint32_t length = 0, type = 0;
        std::memcpy(&length, header + 6, 4);
        std::memcpy(&type, header + 10, 4);
        std::string payload(length, '\0');
        for (std::size_t done = 0; done < length;) {
          const ssize_t n = ::read(c, payload.data() + done, length - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        std::string body;
        {
          std::lock_guard lock(mutex_);
          // A type with no payload set yields an empty body, so the reply is a bare header of
          // length 0.
          body = answers_[type];
        }
        std::string reply("i3-ipc", 6);
        const auto size = static_cast<std::uint32_t>(body.size());
        reply.append(reinterpret_cast<const char*>(&size), 4);
        // The reply carries the request's type back. For [{"success":1}] it is 14 + 15 = 29 bytes.
        reply.append(reinterpret_cast<const char*>(&type), 4);
        reply += body;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::string dir_, path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::string> answers_;
};

TEST(SwayFocus, AnswersWhoseFlagsAreNoBooleansAreDroppedWithALogLine) {
  SwayIpcStandIn sway;
  setenv("SWAYSOCK", sway.path().c_str(), 1);
  sway.answer(kGetTree, R"({"id":1,"nodes":[{"id":5,"pid":77,"focused":true,"app_id":"org.kde.konsole"}]})");
  auto focus = sway_focus();
  ASSERT_TRUE(focus) << focus.error();
  EXPECT_EQ((*focus)->foreground_window(), WindowId(5));
  EXPECT_EQ((*focus)->window_class(5), "org.kde.konsole");

  test::LogCapture log;
  // Window 5 is still listed, but the string "yes" costs the whole answer: the window is neither
  // in front nor existing.
  sway.answer(kGetTree, R"({"id":1,"nodes":[{"id":5,"pid":77,"focused":"yes","app_id":"x"}]})");
  EXPECT_EQ((*focus)->foreground_window(), std::nullopt);
  EXPECT_FALSE((*focus)->window_exists(5));
  EXPECT_THAT(log.err(), ::testing::Contains(::testing::HasSubstr("\"focused\" that is no boolean; dropped")));

  // The number 1 is not taken as true, so the activation fails.
  sway.answer(kRunCommand, R"([{"success":1}])");
  auto activated = (*focus)->activate(5, std::nullopt);
  ASSERT_FALSE(activated);
  EXPECT_THAT(log.err(), ::testing::Contains(::testing::HasSubstr("\"success\" that is no boolean; dropped")));
  sway.answer(kRunCommand, R"([{"success":false}])");
  EXPECT_FALSE((*focus)->activate(5, std::nullopt));
  // The same object succeeds here, so earlier dropped answers leave it usable.
  sway.answer(kRunCommand, R"([{"success":true}])");
  EXPECT_TRUE((*focus)->activate(5, std::nullopt));
}

}  // namespace
}  // namespace voxkite::platform
