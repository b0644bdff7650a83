// The log masking over whole logs: the time SanitizeLogText takes for texts
// of 256 KiB and 1 MiB (the size at which the application log rotates), so
// that its growth with the length of the text can be read off directly.
//
// Texts, each repeated up to the size:
//   * Baseline/Copy: a plain copy of the request-log text, the yardstick;
//   * Requests: request-log lines with nothing to mask;
//   * Urls: a line with a URL carrying user information and a secret query;
//   * Assignments: a line with two credential assignments;
//   * JsonLines: a JSON line whose message holds JSON with a credential
//     (escaped quotes) and a URL whose user information has a blank;
//   * OpenQuotes: token=\" over and over on one line, each escaped quote
//     opening a value that runs up to the next one;
//   * NoSeparators: "tokentoken..." without a separator (one long run the
//     assignment pattern keeps trying to extend);
//   * SchemeRuns: "a+a+a+..." without "://" (one long run the URL pattern
//     keeps trying to extend).
// Throughput is reported as bytes per second. The last masked text of each
// is checked: none of the credentials planted in it is left, and the text
// with nothing to mask comes out as it went in (a wrong result fails the run).
//
// Usage: log_text_bench [google benchmark flags]
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "check.h"
#include "service/logs/log_text.h"

namespace kelto {
namespace {

std::string Repeat(const std::string& unit, size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  return text;
}

const char kRequestLine[] =
    R"j({"clientIP":"10.0.0.2","latencyTime":3,"level":"info","msg":"GET /api/peers → 200 (3 ms)","reqMethod":"GET","reqPath":"/api/peers","statusCode":200,"time":"2025-03-01 14:07:09"})j"
    "\n";
const char kUrlLine[] = "dial https://user:pw@host.example/p?access_token=abc&x=1, retry\n";
const char kAssignmentLine[] = "GET /x token=abcdef password: qwerty\n";
const char kJsonLine[] =
    R"j({"level":"info","msg":"req={\"password\":\"x y\",\"user\":\"bob\"} via socks5://bob:pa ss@h","time":"2025-03-01 14:07:09"})j"
    "\n";

void Copy(benchmark::State& state) {
  const std::string text = Repeat(kRequestLine, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// `secrets`: what the masking must remove from the text; `unchanged`: the
// text must come out as it went in.
void Mask(benchmark::State& state, const std::string& unit, const std::vector<std::string>& secrets,
          bool unchanged) {
  const std::string text = Repeat(unit, static_cast<size_t>(state.range(0)));
  std::string masked;
  for (auto _ : state) {
    masked = service::SanitizeLogText(text);
    benchmark::DoNotOptimize(masked.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  if (unchanged) bench::Check(masked == text, "text with nothing to mask changed");
  for (const std::string& secret : secrets) {
    bench::Check(masked.find(secret) == std::string::npos, "\"" + secret + "\" left by the masking");
  }
}

using Secrets = std::vector<std::string>;

constexpr int64_t kSmall = 256 << 10;
constexpr int64_t kLarge = 1 << 20;

BENCHMARK(Copy)->Name("Baseline/Copy")->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(Mask, Requests, std::string(kRequestLine), Secrets{}, true)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(Mask, Urls, std::string(kUrlLine), Secrets{":pw@", "abc&"}, false)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(Mask, Assignments, std::string(kAssignmentLine), Secrets{"abcdef", "qwerty"}, false)
    ->Arg(kSmall)
    ->Arg(kLarge);
BENCHMARK_CAPTURE(Mask, JsonLines, std::string(kJsonLine), Secrets{"x y", "pa ss"}, false)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(Mask, OpenQuotes, std::string("token=\\\""), Secrets{}, false)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(Mask, NoSeparators, std::string("token"), Secrets{}, false)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(Mask, SchemeRuns, std::string("a+"), Secrets{}, false)->Arg(kSmall)->Arg(kLarge);

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return kelto::bench::CheckedExit();
}
