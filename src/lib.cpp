#include "src/lib.hpp"

#include <cstdlib>

namespace voxkite {

void run() { std::exit(0); }

}  // namespace voxkite
