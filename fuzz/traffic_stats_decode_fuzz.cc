// The two Traffic Stats answer decoders on arbitrary bytes. Besides not
// crashing, every decoded map must survive being written back as JSON and
// decoded again unchanged, the same bytes must always decode the same way,
// and online counts must stay within 0..2^31 wherever the decoder bounds
// them at all.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hysteria/traffic_stats.h"

namespace {

using kelto::DecodeOnlineAnswer;
using kelto::DecodeTrafficAnswer;
using kelto::Hysteria2OnlineMap;
using kelto::Hysteria2TrafficMap;

constexpr int64_t kOnlineMax = int64_t{1} << 31;

[[noreturn]] void Fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "traffic_stats_decode_fuzz: %s: %.*s\n", what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string Encode(const Hysteria2TrafficMap& traffic) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [id, user] : traffic) document[id] = {{"tx", user.tx}, {"rx", user.rx}};
  return document.dump();
}

std::string Encode(const Hysteria2OnlineMap& online) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [id, devices] : online) document[id] = devices;
  return document.dump();
}

bool Same(const Hysteria2TrafficMap& a, const Hysteria2TrafficMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || ia->second.tx != ib->second.tx ||
        ia->second.rx != ib->second.rx) {
      return false;
    }
  }
  return true;
}

bool Same(const Hysteria2OnlineMap& a, const Hysteria2OnlineMap& b) { return a == b; }

template <typename Map>
void CheckRoundTrip(std::string_view body,
                    std::expected<Map, std::string> (*decode)(std::string_view),
                    const char* name) {
  std::expected<Map, std::string> first = decode(body);
  std::expected<Map, std::string> again = decode(body);
  if (first.has_value() != again.has_value() ||
      (first.has_value() ? !Same(*first, *again) : first.error() != again.error())) {
    Fault(name, "the same bytes decoded two ways");
  }
  if (!first.has_value()) {
    if (first.error().empty()) Fault(name, "a refusal without a reason");
    return;
  }
  const std::string encoded = Encode(*first);
  std::expected<Map, std::string> reread = decode(encoded);
  if (!reread.has_value()) Fault(name, "its own map written back is refused: " + reread.error());
  if (!Same(*first, *reread)) Fault(name, "its own map written back decodes differently: " + encoded);
}

// Whether the online decoder bounds counts: it answers a negative count and
// one past 2^32 with something other than the numbers themselves.
bool OnlineCountsBounded() {
  std::expected<Hysteria2OnlineMap, std::string> probe =
      DecodeOnlineAnswer(R"({"low":-1,"high":4294967296})");
  if (!probe.has_value()) return true;
  auto low = probe->find("low");
  auto high = probe->find("high");
  return low == probe->end() || low->second != -1 || high == probe->end() ||
         high->second != 4294967296;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool online_bounded = OnlineCountsBounded();
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  CheckRoundTrip<Hysteria2TrafficMap>(body, &DecodeTrafficAnswer, "DecodeTrafficAnswer");
  CheckRoundTrip<Hysteria2OnlineMap>(body, &DecodeOnlineAnswer, "DecodeOnlineAnswer");

  if (online_bounded) {
    if (std::expected<Hysteria2OnlineMap, std::string> online = DecodeOnlineAnswer(body)) {
      for (const auto& [id, devices] : *online) {
        if (devices < 0 || devices > kOnlineMax) {
          Fault("DecodeOnlineAnswer", "count out of 0..2^31 for " + id + ": " +
                                          std::to_string(devices));
        }
      }
    }
  }
  return 0;
}
