// The `VoxKite` a user and the desktop start: a desktop command is handed to the
// running program from here, in a process that loads nothing but the C++ runtime;
// any other start becomes the program itself (VoxKite-main beside this file, same
// process, same arguments). The program links GTK and WebKit, whose loading alone
// takes a tenth of a second or more, which a key bound to a command would lose.
#include "app/command_launch.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (auto status = voxkite::app::hand_over_desktop_command(argc, argv)) return *status;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "VoxKite cannot find its own folder: %s\n", std::strerror(errno));
    return 127;
  }
  std::string program(self, static_cast<std::size_t>(n));
  program = program.substr(0, program.rfind('/') + 1) + "VoxKite-main";
  execv(program.c_str(), argv);
  std::fprintf(stderr, "VoxKite cannot start %s: %s\n", program.c_str(), std::strerror(errno));
  return 127;
}
