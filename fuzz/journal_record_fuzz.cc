// The journal entry parser on arbitrary (priority, timestamp, message)
// triples. The input is split at its first two NUL bytes: priority, then
// the realtime timestamp, then the message (missing parts are empty). Besides
// not crashing (a message can nest JSON tens of thousands deep), the parser
// must give a level, an empty message for a blank one, and the same record
// for the same input. A message that is a JSON object is parsed once more
// with credentials planted among its fields, which the parser turns into
// context after the message: none of them may come out.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/logs/hysteria_journal.h"
#include "util/strings.h"

namespace {

[[noreturn]] void Fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "journal_record_fuzz: %s: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

// The part of `rest` before the first NUL (all of it when there is none); the
// NUL and the part are removed from `rest`.
std::string_view TakePart(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

// The planted secret; the fields it goes in are context, masked with the
// message.
constexpr std::string_view kSecret = "Q7se-cr.et-Z9";

void CheckPlanted(std::string_view message, std::string_view priority,
                  std::string_view timestamp) {
  nlohmann::json object = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return;
  // The secret's start must come from nowhere else.
  if (object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).find("Q7") !=
      std::string::npos) {
    return;
  }
  const std::string secret(kSecret);
  object["proxy_password"] = secret;
  object["upstream"] = "socks5://bob:" + secret + "@10.0.0.1:1080";
  object["auth"] = {{"token", secret}};
  const std::string planted = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const kelto::service::LogHysteria2Vo record =
      kelto::service::parseHysteriaJournalRecord(planted, priority, timestamp);
  if (record.msg.find("Q7") != std::string::npos) {
    Fault("a credential among the fields came out", record.msg);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  const std::string_view priority = TakePart(rest);
  const std::string_view timestamp = TakePart(rest);
  const std::string_view message = rest;

  const kelto::service::LogHysteria2Vo record =
      kelto::service::parseHysteriaJournalRecord(message, priority, timestamp);
  const kelto::service::LogHysteria2Vo again =
      kelto::service::parseHysteriaJournalRecord(message, priority, timestamp);
  if (record.level != again.level || record.msg != again.msg || record.time != again.time) {
    Fault("parsed two ways", input);
  }
  if (record.level.empty()) Fault("no level", input);
  if (kelto::TrimSpace(message).empty() && !record.msg.empty()) {
    Fault("a blank message gave text", input);
  }
  CheckPlanted(message, priority, timestamp);
  return 0;
}
