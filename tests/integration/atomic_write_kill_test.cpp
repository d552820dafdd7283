// The program killed while it writes its files, 200 times: each time the file is
// whole (the old bytes or the new), and the start that follows leaves no temporary.
#include "base/fs.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

using namespace voxkite;

TEST(AtomicWrite, KilledMidWriteTheFileIsAlwaysWholeAndTheNextStartLeavesNoTemporary) {
  test::TempDir dir;
  const auto target = dir / "history.json";
  const std::string versions[] = {std::string(300 * 1024, 'a'), std::string(180 * 1024, 'b'), std::string(1, 'c')};
  ASSERT_TRUE(fs::write_file_atomic(target, versions[0]));
  std::mt19937 rng(2024);
  std::uniform_int_distribution<int> wait_us(0, 4000);
  int left_temporaries = 0;
  for (int kill_no = 0; kill_no < 200; ++kill_no) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      if (write(ready[1], "r", 1) != 1) _exit(2);
      for (unsigned i = 1;; ++i)
        if (!fs::write_file_atomic(target, versions[i % 3])) _exit(3);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Where in the write the kill lands is what varies from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    auto bytes = fs::read_file(target);
    ASSERT_TRUE(bytes) << bytes.error();
    ASSERT_TRUE(*bytes == versions[0] || *bytes == versions[1] || *bytes == versions[2])
        << "kill " << kill_no << ": " << bytes->size() << " bytes";
    left_temporaries += static_cast<int>(fs::remove_stale_temporaries(dir.path()));
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    ASSERT_EQ(names, std::vector<std::string>{"history.json"}) << "kill " << kill_no;
  }
  RecordProperty("temporaries_cleaned", left_temporaries);
}
