// The readers log what they refuse; a fuzz run would print one line per input.
#pragma once

#include "base/log.hpp"

namespace voxkite::fuzz {

struct QuietLog final : log::Sink {
  QuietLog() { log::set_sink(this); }
  void write(bool, std::string_view) override {}
};

inline QuietLog quiet_log;

}  // namespace voxkite::fuzz
