// Downloads an update package straight into a file: the body never sits in memory,
// its size is capped (by the announced length when there is one, and by a hard cap),
// a transfer that stalls is given up after a while instead of after a fixed total
// time, and redirects are followed by hand, at most five, and never from https back
// to plain http. Plain http is only ever used towards a loopback host.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace voxkite::updater {

struct DownloadLimits {
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
  std::chrono::seconds stall_timeout{60};  // no byte for this long ends the transfer
  std::chrono::seconds connect_timeout{30};
  int max_redirects = 5;
};

// Called for each received chunk with its length and the announced total length.
using ChunkFn = std::function<void(std::size_t chunk_bytes, std::optional<std::uint64_t> total_bytes)>;

// Writes the body of `url` to `fd` (from its start, truncating what an earlier hop
// wrote). The error is a sentence for the log; addresses in it carry no query.
std::expected<void, std::string> download_to_file(const std::string& url, int fd, const DownloadLimits& limits,
                                                  const ChunkFn& on_chunk);

}  // namespace voxkite::updater
