// VoxKite's entry point. The program's life is in `run`.
#include "src/lib.hpp"

int main() { voxkite::run(); }
