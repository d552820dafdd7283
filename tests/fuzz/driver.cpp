// Runs a fuzz target without libFuzzer: every seed file once, then a fixed number of
// inputs made from the seeds by small mutations (bytes flipped, inserted, removed,
// repeated; two seeds spliced), from a fixed random seed so that a run repeats
// exactly. Usage: target [--runs N] [--seed S] file-or-folder...
// A target built with clang's -fsanitize=fuzzer gets libFuzzer's own main instead.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run_one(const Bytes& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

// Mutations stop growing an input past this (the largest realtime message read).
constexpr std::size_t kMaxInput = std::size_t{1} << 20;

// Characters that matter to the readers, so mutations reach past the first byte.
constexpr char kInteresting[] = "{}[]\",:\\0123456789-+.eEtrufalsn \t\n\xC3\xA9\xF0\x9F";

Bytes mutate(const std::vector<Bytes>& seeds, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  Bytes out = seeds[pick(seeds.size())];
  const int steps = 1 + static_cast<int>(pick(8));
  for (int step = 0; step < steps; ++step) {
    const std::size_t at = pick(out.size() + 1);
    switch (pick(6)) {
      case 0:  // flip a byte
        if (at < out.size()) out[at] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // insert an interesting byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at),
                   static_cast<std::uint8_t>(kInteresting[pick(sizeof kInteresting - 1)]));
        break;
      case 2:  // remove a run
        if (at < out.size())
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                    out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), at + 1 + pick(16))));
        break;
      case 3: {  // repeat a run
        if (at >= out.size()) break;
        const std::size_t len = std::min(out.size() - at, 1 + pick(64));
        const Bytes run(out.begin() + static_cast<std::ptrdiff_t>(at),
                        out.begin() + static_cast<std::ptrdiff_t>(at + len));
        const std::size_t times = std::min<std::size_t>(1 + pick(32), (kMaxInput - std::min(kMaxInput, out.size())) / len);
        Bytes repeated;
        repeated.reserve(len * times);
        for (std::size_t k = 0; k < times; ++k) repeated.insert(repeated.end(), run.begin(), run.end());
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), repeated.begin(), repeated.end());
        break;
      }
      case 4: {  // splice in the tail of another seed
        const Bytes& other = seeds[pick(seeds.size())];
        const std::size_t from = pick(other.size() + 1);
        out.resize(std::min(at, out.size()));
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      default:  // cut
        out.resize(std::min(at, out.size()));
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::uint64_t seed = 1;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      paths.emplace_back(arg);
    }
  }
  std::vector<Bytes> seeds;
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());  // the same order on every machine
      for (const auto& f : files) seeds.push_back(read_all(f));
    } else {
      seeds.push_back(read_all(p));
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds given\n");
    return 2;
  }
  for (const auto& s : seeds) run_one(s);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) run_one(mutate(seeds, rng));
  std::printf("%zu seeds and %ld mutated inputs ran\n", seeds.size(), runs);
  return 0;
}
