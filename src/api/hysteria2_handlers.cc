#include "api/hysteria2_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/dto.h"
#include "api/json_body.h"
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

void Hysteria2Auth(http::Context& c) {
  Hysteria2AuthDto dto;
  if (!strictBindJSON(c.request(), dto) || !dto.Addr || !dto.Auth || !dto.Tx) {
    AnswerHysteria2(c, 400, false, "");
    return;
  }
  Result<Hysteria2Admission> admitted = kelto::Hysteria2Auth(*dto.Auth);
  if (!admitted || admitted->auth_id.empty()) {
    AnswerHysteria2(c, 200, false, "");
    return;
  }
  RecordPeerConnection(admitted->peer_id);
  AnswerHysteria2(c, 200, true, admitted->auth_id);
}

void initHysteria2Router(const http::RouteGroup& group) {
  group.POST("/auth", Hysteria2Auth, http::RouteOptions{.lane = http::WorkerLane::kMachine});
}

}  // namespace kelto::api
