// The sanitized configuration export on three documents, each beside the
// bare parse of the same text (libfyaml's node tree, comments kept), which
// every sanitizing must do anyway:
//   * Installer: the configuration an installation starts with (about 1 KiB);
//   * Large: 2,000 outbound entries, each with a URL holding a user and
//     password and a secret query value, plus comments (about 300 KiB);
//   * AliasBomb: 12 levels of anchors, each a list of four aliases of the
//     level below, used under a secret key: expanded it would be 4^12
//     (16.7 million) copies of the innermost list; the walk follows each
//     alias once.
// Each sanitizing benchmark reports `x_parse`, its time per iteration over
// the parse's of the same document, and checks that none of the document's
// secrets is left in what it exported (a wrong result fails the run).
//
// Usage: config_sanitizer_bench [google benchmark flags]
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "check.h"
#include "hysteria/config_sanitizer.h"
#include "hysteria/yaml_document.h"

namespace {

std::string InstallerConfig() {
  return R"(# written by the installer
listen: :443
tls:
  cert: /etc/hysteria/server.crt
  key: /etc/hysteria/server.key
obfs:
  type: salamander
  salamander:
    password: 3c1f0aa8b2
auth:
  type: http
  http:
    url: http://127.0.0.1:8080/internal/hysteria/auth?token=4f2a9d&v=2
    insecure: false
bandwidth:
  up: 1 gbps
  down: 1 gbps
quic:
  initStreamReceiveWindow: 8388608
  maxIdleTimeout: 30s
trafficStats:
  listen: 127.0.0.1:25413
  secret: 9b8e7d6c5b4a
masquerade:
  type: proxy
  proxy:
    url: https://www.example.com/
    rewriteHost: true
)";
}

std::string LargeConfig() {
  std::string yaml = InstallerConfig() + "outbounds:\n";
  for (int i = 0; i < 2000; ++i) {
    yaml += fmt::format(
        "  # upstream {0}\n  - name: up{0}\n    type: http\n    http:\n"
        "      url: http://user{0}:pass{0}@10.0.{1}.{2}:3128/?token=t{0}&region=eu\n"
        "      insecure: false\n",
        i, i / 250, i % 250);
  }
  return yaml;
}

std::string AliasBomb() {
  std::string yaml = "l0: &l0 [a, b, \"https://u:p@h.example/\"]\n";
  for (int level = 1; level <= 12; ++level) {
    yaml += fmt::format("l{0}: &l{0} [*l{1}, *l{1}, *l{1}, *l{1}]\n", level, level - 1);
  }
  return yaml + "password: *l12\n";
}

// Texts that must not come out of the export of each document.
const std::map<std::string, std::vector<std::string>>& Secrets() {
  static const auto* secrets = new std::map<std::string, std::vector<std::string>>{
      {"Installer", {"3c1f0aa8b2", "4f2a9d", "9b8e7d6c5b4a"}},
      {"Large", {"3c1f0aa8b2", "4f2a9d", "9b8e7d6c5b4a", ":pass0@", ":pass1999@", "=t0&", "=t1999&"}},
      {"AliasBomb", {"u:p@"}}};
  return *secrets;
}

const std::map<std::string, std::string>& Documents() {
  static const auto* documents = new std::map<std::string, std::string>{
      {"Installer", InstallerConfig()}, {"Large", LargeConfig()}, {"AliasBomb", AliasBomb()}};
  return *documents;
}

std::map<std::string, double>& ParseSeconds() {
  static auto* seconds = new std::map<std::string, double>;
  return *seconds;
}

void Parse(benchmark::State& state, const std::string& name) {
  const std::string& text = Documents().at(name);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    kelto::ParsedYaml parsed;
    benchmark::DoNotOptimize(parsed.Parse(text, kelto::ParsedYaml::Comments::kKeep));
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  ParseSeconds()[name] = spent.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Sanitize(benchmark::State& state, const std::string& name) {
  const std::string& text = Documents().at(name);
  std::string out;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    kelto::Result<std::string> sanitized = kelto::SanitizeHysteria2ConfigYaml(text);
    if (!sanitized.has_value()) {
      kelto::bench::Wrong(state, name + ": " + sanitized.error().message());
      return;
    }
    out = std::move(*sanitized);
    benchmark::DoNotOptimize(out);
  }
  const size_t out_size = out.size();
  for (const std::string& secret : Secrets().at(name)) {
    kelto::bench::Check(out.find(secret) == std::string::npos, name + ": \"" + secret + "\" left in the export");
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  double per_iteration = spent.count() / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["in_bytes"] = static_cast<double>(text.size());
  state.counters["out_bytes"] = static_cast<double>(out_size);
  if (ParseSeconds().contains(name)) state.counters["x_parse"] = per_iteration / ParseSeconds()[name];
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* name : {"Installer", "Large", "AliasBomb"}) {
    benchmark::RegisterBenchmark(fmt::format("Parse/{}", name).c_str(), Parse, std::string(name))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(fmt::format("Sanitize/{}", name).c_str(), Sanitize,
                                 std::string(name))
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return kelto::bench::CheckedExit();
}
