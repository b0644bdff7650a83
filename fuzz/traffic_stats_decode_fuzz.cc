// The two Traffic Stats answer decoders on arbitrary bytes. Besides not
// crashing, every decoded map must survive being written back as JSON and
// decoded again unchanged, the same bytes must always decode the same way,
// and every online count is the body's own number clamped to 0..2^31 (read
// apart from the decoder, which must refuse exactly the bodies that reading
// refuses).
#include <cstddef>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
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
  for (const auto& [id, devices] : online) document[std::string(id)] = devices;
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

// What the online decoder must make of `body`, read here apart from it:
// nullopt when it must refuse the body, else each id's count (a JSON
// integer within 64 signed bits, or null for 0) clamped to 0..2^31.
std::optional<Hysteria2OnlineMap> ExpectedOnline(std::string_view body) {
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  Hysteria2OnlineMap expected;
  if (document.is_null()) return expected;
  if (!document.is_object()) return std::nullopt;
  for (const auto& [id, value] : document.items()) {
    int64_t count = 0;
    if (value.is_number_unsigned()) {
      const uint64_t number = value.get<uint64_t>();
      if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      count = static_cast<int64_t>(number);
    } else if (value.is_number_integer()) {
      count = value.get<int64_t>();
    } else if (!value.is_null()) {
      return std::nullopt;
    }
    expected.insert_or_assign(id, count < 0 ? 0 : count > kOnlineMax ? kOnlineMax : count);
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  CheckRoundTrip<Hysteria2TrafficMap>(body, &DecodeTrafficAnswer, "DecodeTrafficAnswer");
  CheckRoundTrip<Hysteria2OnlineMap>(body, &DecodeOnlineAnswer, "DecodeOnlineAnswer");

  const std::expected<Hysteria2OnlineMap, std::string> online = DecodeOnlineAnswer(body);
  if (online.has_value()) {
    for (const auto& [id, devices] : *online) {
      if (devices < 0 || devices > kOnlineMax) {
        Fault("DecodeOnlineAnswer", "count out of 0..2^31 for " + std::string(id) + ": " +
                                        std::to_string(devices));
      }
    }
  }
  // The clamp keeps every count that is already in range as it is.
  const std::optional<Hysteria2OnlineMap> expected = ExpectedOnline(body);
  if (online.has_value() != expected.has_value()) {
    Fault("DecodeOnlineAnswer", online.has_value() ? "took a body it must refuse"
                                                   : "refused a body: " + online.error());
  }
  if (online.has_value() && *online != *expected) {
    Fault("DecodeOnlineAnswer", "counts other than the body's, clamped: " + Encode(*online));
  }
  return 0;
}
