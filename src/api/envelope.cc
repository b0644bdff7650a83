#include "api/envelope.h"

#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelto::api {

nlohmann::ordered_json ToJSON(const FieldError& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = item.code;
  if (!item.field.empty()) out["field"] = item.field;
  out["message"] = item.message;
  if (!item.params.empty()) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : item.params) params[key] = value;
    out["params"] = std::move(params);
  }
  return out;
}

namespace {

void WriteEnvelope(http::Context& c, int code, bool ok, std::string message,
                   const std::vector<FieldError>& errors, nlohmann::ordered_json data) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = code;
  body["type"] = ok ? "ok" : "no";
  body["message"] = std::move(message);
  if (!errors.empty()) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const FieldError& item : errors) items.push_back(ToJSON(item));
    body["errors"] = std::move(items);
  }
  body["data"] = std::move(data);
  c.JSON(200, body);
  c.Abort();
}

}  // namespace

void Success(http::Context& c, nlohmann::ordered_json data) {
  WriteEnvelope(c, kCodeSuccess, true, "", {}, std::move(data));
}

void FailWith(http::Context& c, int code, std::string message, std::vector<FieldError> errors) {
  WriteEnvelope(c, code, false, std::move(message), errors, nullptr);
}

void Fail(http::Context& c, std::string message) {
  FailWith(c, kCodeFailure, std::move(message), {});
}

void FailDomain(http::Context& c, std::string code, std::string message) {
  FieldError item{.code = std::move(code), .field = {}, .message = message, .params = {}};
  FailWith(c, kCodeFailure, std::move(message), {std::move(item)});
}

void FailField(http::Context& c, std::string code, std::string field, std::string message) {
  FieldError item{
      .code = std::move(code), .field = std::move(field), .message = message, .params = {}};
  FailWith(c, kCodeFailure, std::move(message), {std::move(item)});
}

void FailValidation(http::Context& c, std::string message, std::vector<FieldError> errors) {
  FailWith(c, kCodeInvalid, std::move(message), std::move(errors));
}

void FailUnauthorized(http::Context& c, std::string code, std::string message) {
  FieldError item{.code = std::move(code), .field = {}, .message = message, .params = {}};
  FailWith(c, kCodeUnauthorized, std::move(message), {std::move(item)});
}

void FailForbidden(http::Context& c, std::string message) {
  FailWith(c, kCodeForbidden, std::move(message), {});
}

namespace {

// One recorded peer error. `identity` is the FixedError whose address marks
// an Error as this peer error; its text points into `value.Message`, so the
// record never moves once made.
struct PeerErrorRecord {
  explicit PeerErrorRecord(PeerError error) : value(std::move(error)), identity(value.Message) {}
  const PeerError value;
  const FixedError identity;
};

class PeerErrorRegistry {
 public:
  const FixedError& Record(PeerError error) LOCKS_EXCLUDED(mu_) {
    Key key{error.Code, error.Field, error.Message};
    MutexLock lock(&mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) {
      auto record = std::make_unique<PeerErrorRecord>(std::move(error));
      by_identity_[&record->identity] = record.get();
      it = by_key_.emplace(std::move(key), std::move(record)).first;
    }
    return it->second->identity;
  }

  std::optional<PeerError> Find(const FixedError* identity) LOCKS_EXCLUDED(mu_) {
    if (identity == nullptr) return std::nullopt;
    MutexLock lock(&mu_);
    auto it = by_identity_.find(identity);
    if (it == by_identity_.end()) return std::nullopt;
    return it->second->value;
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;

  Mutex mu_;
  std::map<Key, std::unique_ptr<PeerErrorRecord>> by_key_ GUARDED_BY(mu_);
  std::unordered_map<const FixedError*, const PeerErrorRecord*> by_identity_ GUARDED_BY(mu_);
};

PeerErrorRegistry& PeerErrors() {
  static PeerErrorRegistry registry;
  return registry;
}

}  // namespace

Error MakePeerError(std::string code, std::string field, std::string message) {
  const FixedError& identity = PeerErrors().Record(
      PeerError{.Code = std::move(code), .Field = std::move(field), .Message = std::move(message)});
  return identity;
}

std::optional<PeerError> AsPeerError(const Error& err) {
  return PeerErrors().Find(err.origin());
}

void failService(http::Context& c, const Error& err) {
  if (std::optional<PeerError> peer_error = AsPeerError(err)) {
    FailField(c, peer_error->Code, peer_error->Field, peer_error->Message);
    return;
  }
  Fail(c, err.message());
}

}  // namespace kelto::api
