#include "api/hysteria2_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/dto.h"
#include "api/json_body.h"
#include "service/admission/admission_metrics.h"
#include "service/admission/hysteria2_auth.h"
#include "util/log.h"
#include "util/strings.h"

namespace kelto::api {
namespace {

void AnswerHysteria2(http::Context& c, int status, bool ok, const std::string& id) {
  nlohmann::ordered_json result;
  result["ok"] = ok;
  result["id"] = id;
  c.JSON(status, result);
}

}  // namespace

// The admission waits for its peer's gate and a fresh online map without
// holding this thread: the answer is sent by whichever thread decides it,
// and the connection stamp is queued once the answer is on its way.
void Hysteria2Auth(http::Context& c) {
  Hysteria2AuthDto dto;
  if (!strictBindJSON(c.request(), dto) || !dto.Addr || !dto.Auth || !dto.Tx) {
    RecordAdmission(AdmissionOutcome::kBadRequest, AdmissionStarted());
    AnswerHysteria2(c, 400, false, "");
    return;
  }
  http::DeferredAnswer answer = c.Defer();
  kelto::Hysteria2AuthAsync(*dto.Auth, [answer](Result<Hysteria2Admission> admitted) mutable {
    if (!admitted || admitted->auth_id.empty()) {
      answer.Finish([](http::Context& c) { AnswerHysteria2(c, 200, false, ""); });
      return;
    }
    answer.Finish([&](http::Context& c) { AnswerHysteria2(c, 200, true, admitted->auth_id); });
    RecordPeerConnection(admitted->peer_id);
  });
}

void initHysteria2Router(const http::RouteGroup& group) {
  group.POST("/auth", Hysteria2Auth, http::RouteOptions{.lane = http::WorkerLane::kMachine});
}

}  // namespace kelto::api
