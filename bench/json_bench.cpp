// The strict JSON reader on the shapes that cost it most: an object of many keys made
// into a value (to_json), and a long array of small numbers read into its tree. Items
// are input bytes; the "heap_per_byte" counter is the heap the tree holds per byte of
// text once read (glibc's count of bytes in use, mapped blocks included, before and after).
#include "base/json.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

namespace {

using voxkite::json::parse;
using voxkite::json::to_json;

std::string object_of(std::size_t keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

std::string zeros_of(std::size_t bytes) {
  std::string text = "[0";
  while (text.size() + 3 < bytes) text += ",0";
  return text + "]";
}

void BM_ObjectToValue(benchmark::State& state) {
  const std::string text = object_of(static_cast<std::size_t>(state.range(0)));
  const auto node = parse(text);
  if (!node) return state.SkipWithError(node.error().message.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(to_json(*node));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ObjectToValue)->Arg(1'000)->Arg(10'000)->Arg(105'426)->Unit(benchmark::kMillisecond);

// Bytes in use on the heap, the large blocks glibc maps on their own included.
double heap_in_use() {
  const auto m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

void BM_ReadLongArray(benchmark::State& state) {
  const std::string text = zeros_of(static_cast<std::size_t>(state.range(0)));
  double per_byte = 0;
  for (auto _ : state) {
    const double before = heap_in_use();
    auto node = parse(text);
    per_byte = (heap_in_use() - before) / static_cast<double>(text.size());
    benchmark::DoNotOptimize(node);
  }
  state.counters["heap_per_byte"] = per_byte;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLongArray)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
