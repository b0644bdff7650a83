// Decoding the answer of GET /online (`{"<user>": <count>, ...}`) into the
// map the admissions read, for maps of 1,000, 16,000 and 100,000 users, in
// id order (as Hysteria2 writes the map: its JSON encoder sorts the keys) and
// scrambled:
//
//   OneRead     the panel's decoder (hysteria/online_answer.cc): one pass,
//               straight into the map;
//   Tree        the decoder it replaced: a JSON document tree first, then
//               the map from the tree;
//   Simdjson    simdjson's on-demand reader into the same map (only when the
//               build found libsimdjson-dev).
//
// Every run checks that its map equals the one the panel's decoder gives
// and exits 1 when one does not.
//
//   build/bench/online_decode_bench [--benchmark_filter=...]
#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#ifdef KELTO_BENCH_SIMDJSON
#include <simdjson.h>
#endif

#include "check.h"
#include "hysteria/traffic_stats.h"

namespace {

using kelto::Hysteria2OnlineMap;

constexpr int64_t kMaxOnlineCount = int64_t{1} << 31;

// An answer of user names of the panel's shape, one to three devices each,
// in id order or scrambled.
std::string OnlineBody(int users, bool in_order) {
  std::string body = "{";
  for (int i = 0; i < users; ++i) {
    const int user = in_order ? i : static_cast<int>((static_cast<int64_t>(i) * 7919) % users);
    if (i > 0) body += ',';
    body += fmt::format("\"peer-{:06d}.auth\":{}", user, 1 + user % 3);
  }
  body += '}';
  return body;
}

// The decoder the panel had before: the whole document as a tree, then the
// map from it.
std::expected<Hysteria2OnlineMap, std::string> DecodeWithTree(std::string_view body) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (document.is_null()) return Hysteria2OnlineMap{};
  if (!document.is_object()) return std::unexpected(std::string("not a map"));
  Hysteria2OnlineMap::Builder online;
  for (const auto& [id, value] : document.items()) {
    int64_t count = 0;
    if (value.is_number_unsigned()) {
      if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return std::unexpected(std::string("past 64 bits"));
      }
      count = static_cast<int64_t>(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
      count = value.get<int64_t>();
    } else if (!value.is_null()) {
      return std::unexpected(std::string("not a count"));
    }
    online.Add(id, std::clamp<int64_t>(count, 0, kMaxOnlineCount));
  }
  return std::move(online).Finish();
}

#ifdef KELTO_BENCH_SIMDJSON
std::expected<Hysteria2OnlineMap, std::string> DecodeWithSimdjson(std::string_view body) {
  static thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string padded(body);
  simdjson::ondemand::document document;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS) {
    return std::unexpected(std::string("malformed"));
  }
  simdjson::ondemand::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) {
    return std::unexpected(std::string("not a map"));
  }
  Hysteria2OnlineMap::Builder online;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) {
      return std::unexpected(std::string("bad key"));
    }
    int64_t count = 0;
    if (field.value().get_int64().get(count) != simdjson::SUCCESS) {
      return std::unexpected(std::string("not a count"));
    }
    online.Add(key, std::clamp<int64_t>(count, 0, kMaxOnlineCount));
  }
  return std::move(online).Finish();
}
#endif

using Decoder = std::expected<Hysteria2OnlineMap, std::string> (*)(std::string_view);

void Decode(benchmark::State& state, Decoder decode) {
  const std::string body = OnlineBody(static_cast<int>(state.range(0)), state.range(1) != 0);
  const auto want = kelto::DecodeOnlineAnswer(body);
  if (!want.has_value() || want->size() != static_cast<size_t>(state.range(0))) {
    return kelto::bench::Wrong(state, "the panel's decoder did not read the generated answer");
  }
  for (auto _ : state) {
    auto online = decode(body);
    benchmark::DoNotOptimize(online);
    if (!online.has_value() || *online != *want) {
      return kelto::bench::Wrong(state, "a decoder's map differs from the panel's decoder's");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["users"] = static_cast<double>(state.range(0));
  state.counters["in_order"] = static_cast<double>(state.range(1));
}

}  // namespace

BENCHMARK_CAPTURE(Decode, OneRead, &kelto::DecodeOnlineAnswer)
    ->ArgsProduct({{1'000, 16'000, 100'000}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Decode, Tree, &DecodeWithTree)
    ->ArgsProduct({{1'000, 16'000, 100'000}, {1, 0}})->Unit(benchmark::kMicrosecond);
#ifdef KELTO_BENCH_SIMDJSON
BENCHMARK_CAPTURE(Decode, Simdjson, &DecodeWithSimdjson)
    ->ArgsProduct({{1'000, 16'000, 100'000}, {1, 0}})->Unit(benchmark::kMicrosecond);
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return kelto::bench::CheckedExit();
}
