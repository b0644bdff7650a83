#include "sim.h"

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <libfyaml.h>
#include <nlohmann/json.hpp>

#include "auth_client.h"
#include "util/accepted_sockets.h"
#include "util/strings.h"

namespace kelto::sim {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Reaches the library's listening socket, which it keeps protected, to raise
// the listen backlog.
class ApiServer : public httplib::Server {
 public:
  int listen_socket() const { return svr_sock_; }
};

// Methods whose body the library reads after the pre-routing hook.
bool ExpectsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Set by the pre-routing hook when the request is served only once the
// library has read its body. The library handles one request at a time per
// worker thread, from the hook to the answer, so a thread-local flag follows
// it.
thread_local bool t_serve_after_body = false;

std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void AnswerJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

void AnswerText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void AnswerBadRequest(httplib::Response& res, const std::string& why) {
  AnswerJson(res, 400, json{{"error", why}});
}

// Appends `text` as a JSON string, escaped exactly as Dump escapes it. Auth
// ids are letters and digits, which go in as they are; anything else is
// left to the library's writer.
void AppendJsonString(std::string* out, const std::string& text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    unsigned char byte = static_cast<unsigned char>(ch);
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
  });
  if (!plain) {
    *out += Dump(json(text));
    return;
  }
  out->push_back('"');
  out->append(text);
  out->push_back('"');
}

// Where Connect posts: a plain http URL taken apart.
struct AuthTarget {
  std::string host;
  int port = 80;
  std::string path = "/";  // with the query, if any
};

Result<AuthTarget> ParseAuthUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.empty()) return Fail("no auth URL configured");
  if (!url.starts_with(kScheme)) {
    return Fail(fmt::format("auth URL {}: only http:// URLs are supported", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('#'));
  size_t path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  AuthTarget target;
  if (path_start != std::string_view::npos) {
    target.path = std::string(rest.substr(path_start));
    if (target.path.front() == '?') target.path.insert(0, "/");
  }
  std::string_view port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(fmt::format("auth URL {}: bad host", url));
    target.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(fmt::format("auth URL {}: bad host", url));
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    target.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (target.host.empty()) return Fail(fmt::format("auth URL {}: no host", url));
  if (!port_text.empty()) {
    std::optional<int64_t> port = ParseInt64(port_text);
    if (!port || *port < 1 || *port > 65535) {
      return Fail(fmt::format("auth URL {}: bad port", url));
    }
    target.port = static_cast<int>(*port);
  }
  return target;
}

// Shuts down (`how` as for shutdown(2)) the connections this process has
// accepted on `local_port`; with `peer`, only the one from that address. The
// library hands its handlers no socket, so they are found by address.
void ShutdownAccepted(int local_port, const std::pair<std::string, int>* peer, int how) {
  ForEachAcceptedSocket(local_port, [&](int fd, const std::pair<std::string, int>& remote) {
    if (peer == nullptr || remote == *peer) ::shutdown(fd, how);
  });
}

}  // namespace

std::optional<KickMode> ParseKickMode(std::string_view text) {
  if (text == "all") return KickMode::kAll;
  if (text == "one") return KickMode::kOneAtATime;
  return std::nullopt;
}

std::optional<ApiFault> ParseApiFault(std::string_view text) {
  if (text == "none") return ApiFault::kNone;
  if (text == "500") return ApiFault::kStatus500;
  if (text == "401") return ApiFault::kUnauthorized;
  if (text == "garbage") return ApiFault::kGarbage;
  if (text == "late") return ApiFault::kLate;
  if (text == "drop") return ApiFault::kDrop;
  return std::nullopt;
}

Status ParseListen(std::string_view listen, std::string* host, int* port) {
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("listen address {}: want HOST:PORT", listen));
  }
  std::string parsed_host(listen.substr(0, colon));
  if (parsed_host.size() >= 2 && parsed_host.front() == '[' && parsed_host.back() == ']') {
    parsed_host = parsed_host.substr(1, parsed_host.size() - 2);
  }
  std::optional<int64_t> parsed_port = ParseInt64(listen.substr(colon + 1));
  if (!parsed_port || *parsed_port < 0 || *parsed_port > 65535) {
    return Fail(fmt::format("listen address {}: bad port", listen));
  }
  if (parsed_host.empty() || parsed_host == "0.0.0.0" || parsed_host == "::") {
    parsed_host = "127.0.0.1";
  }
  *host = std::move(parsed_host);
  *port = static_cast<int>(*parsed_port);
  return Ok();
}

Status ReadConfigFile(const std::string& path, Options* options) {
  fy_parse_cfg config{};
  config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_DEFAULT_DOC);
  std::unique_ptr<fy_document, decltype(&fy_document_destroy)> document(
      fy_document_build_from_file(&config, path.c_str()), &fy_document_destroy);
  if (!document) return Fail(fmt::format("read config {}: not a readable YAML file", path));
  fy_node* root = fy_document_root(document.get());
  auto scalar = [&](const char* key) -> Result<std::optional<std::string>> {
    if (root == nullptr) return std::optional<std::string>();
    fy_node* node = fy_node_by_path(root, key, FY_NT, FYNWF_FOLLOW);
    if (node == nullptr) return std::optional<std::string>();
    if (!fy_node_is_scalar(node)) {
      return Fail(fmt::format("read config {}: {} is not a scalar", path, key));
    }
    size_t length = 0;
    const char* text = fy_node_get_scalar(node, &length);
    return std::optional<std::string>(std::string(text == nullptr ? "" : text, length));
  };
  std::optional<std::string> listen = TRY(scalar("/trafficStats/listen"));
  std::optional<std::string> secret = TRY(scalar("/trafficStats/secret"));
  std::optional<std::string> url = TRY(scalar("/auth/http/url"));
  if (listen) {
    Status parsed = ParseListen(*listen, &options->listen_host, &options->stats_port);
    if (!parsed) return Fail(parsed.error().With(fmt::format("read config {}", path)));
  }
  if (secret) options->secret = *secret;
  if (url) options->auth_url = *url;
  return Ok();
}

struct Sim::State {
  struct Device {
    std::string id;
    Clock::time_point due;     // when a pending device comes online
    bool online = false;
    int64_t online_order = 0;  // order of coming online; the smallest is the oldest
  };
  // The devices of one user, kept beside `devices` so that no answer or
  // change has to look through every device: the pending ones by handle, the
  // online ones by the order in which they came online (oldest first). The
  // size of `online` is the user's count in /online.
  struct UserDevices {
    std::set<int64_t> pending;
    std::map<int64_t, int64_t> online;  // online_order -> handle
  };
  struct Counters {
    int64_t tx = 0;
    int64_t rx = 0;
  };

  explicit State(Options opts)
      : options(std::move(opts)), secret(options.secret), kick_mode(options.kick_mode) {
    Result<AuthTarget> target = ParseAuthUrl(options.auth_url);
    if (!target) {
      auth_error = target.error().message();
      return;
    }
    AuthClientOptions client_options;
    client_options.host = target->host;
    client_options.port = target->port;
    client_options.target = target->path;
    client_options.timeout = options.auth_timeout;
    client_options.threads = options.client_threads;
    client = std::make_unique<AuthClient>(std::move(client_options));
  }

  // --- devices; every *Locked member requires `mu` ---
  //
  // A device is added by AddDeviceLocked, comes online by PromoteLocked and
  // goes by RemoveDeviceLocked, and nothing else touches `devices`, `users`
  // or `connecting`: the three stay in step.

  // Adds a pending device of `id`, due online at `due`; returns its handle.
  int64_t AddDeviceLocked(const std::string& id, Clock::time_point due) {
    int64_t handle = next_device++;
    Device& device = devices[handle];
    device.id = id;
    device.due = due;
    users[id].pending.insert(handle);
    connecting.emplace(due, handle);
    return handle;
  }

  void PromoteLocked(std::map<int64_t, Device>::iterator it) {
    Device& device = it->second;
    connecting.erase({device.due, it->first});
    UserDevices& user = users[device.id];
    user.pending.erase(it->first);
    device.online = true;
    device.online_order = next_online_order++;
    user.online.emplace(device.online_order, it->first);
  }

  void RemoveDeviceLocked(std::map<int64_t, Device>::iterator it) {
    const Device& device = it->second;
    auto user = users.find(device.id);
    if (device.online) {
      user->second.online.erase(device.online_order);
    } else {
      connecting.erase({device.due, it->first});
      user->second.pending.erase(it->first);
    }
    if (user->second.pending.empty() && user->second.online.empty()) users.erase(user);
    devices.erase(it);
  }

  // Ends every connection of `id`, pending or online.
  void RemoveUserLocked(const std::string& id) {
    auto user = users.find(id);
    if (user == users.end()) return;
    std::vector<int64_t> handles(user->second.pending.begin(), user->second.pending.end());
    for (const auto& [order, handle] : user->second.online) handles.push_back(handle);
    for (int64_t handle : handles) RemoveDeviceLocked(devices.find(handle));
  }

  // Brings the devices due by `now` online, in the order they are due: only
  // those are looked at.
  void PromoteDueLocked(Clock::time_point now) {
    while (!connecting.empty() && connecting.begin()->first <= now) {
      PromoteLocked(devices.find(connecting.begin()->second));
    }
  }

  void KickLocked(const std::vector<std::string>& ids) {
    if (kick_mode == KickMode::kOneAtATime) {
      kick_marks.insert(ids.begin(), ids.end());
      return;
    }
    for (const std::string& id : ids) RemoveUserLocked(id);
  }

  // One tick: due devices come online, then every marked user with an online
  // device loses its oldest one. Marks are cleared whether or not they hit.
  void TickLocked(Clock::time_point now) {
    PromoteDueLocked(now);
    for (const std::string& id : kick_marks) {
      auto user = users.find(id);
      if (user == users.end() || user->second.online.empty()) continue;
      RemoveDeviceLocked(devices.find(user->second.online.begin()->second));
    }
    kick_marks.clear();
  }

  std::map<std::string, int64_t> CountLocked(bool online) const {
    std::map<std::string, int64_t> counts;
    for (const auto& [id, user] : users) {
      size_t count = online ? user.online.size() : user.pending.size();
      if (count > 0) counts.emplace(id, static_cast<int64_t>(count));
    }
    return counts;
  }

  // The /online answer, {"<id>":<count>,...} with users that have nothing
  // online left out, written in one pass over the users into `out`.
  void WriteOnlineLocked(std::string* out) const {
    out->clear();
    // An auth id, its quotes, the colon, a count and the comma fit in this
    // many bytes; a longer one only makes the string grow once more.
    out->reserve(2 + users.size() * 28);
    out->push_back('{');
    bool first = true;
    for (const auto& [id, user] : users) {
      if (user.online.empty()) continue;
      if (!first) out->push_back(',');
      first = false;
      AppendJsonString(out, id);
      out->push_back(':');
      char digits[24];
      char* end = std::to_chars(std::begin(digits), std::end(digits),
                                static_cast<int64_t>(user.online.size()))
                      .ptr;
      out->append(digits, end);
    }
    out->push_back('}');
  }

  bool Authorized(const httplib::Request& req) {
    std::string given = req.get_header_value("Authorization");
    std::lock_guard<std::mutex> lock(mu);
    return given == secret;
  }

  // --- the client side ---

  // Turns the panel's answer into a ConnectResult and, when admitted, adds
  // the device, due online after `online_delay`.
  ConnectResult Admit(AuthReply reply) {
    ConnectResult result;
    result.http_status = reply.http_status;
    if (!reply.error.empty()) {
      result.error = std::move(reply.error);
      return result;
    }
    json answer = json::parse(reply.body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) {
      if (reply.http_status == 200) result.error = "decode: the answer is not a JSON object";
      return result;
    }
    auto ok = answer.find("ok");
    auto id = answer.find("id");
    if (id != answer.end() && id->is_string()) result.id = id->get<std::string>();
    if (reply.http_status != 200) return result;
    if (ok == answer.end() || !ok->is_boolean()) {
      result.error = "decode: \"ok\" is missing or not a boolean";
      return result;
    }
    if (id != answer.end() && !id->is_string()) {
      result.error = "decode: \"id\" is not a string";
      return result;
    }
    result.ok = ok->get<bool>();
    if (!result.ok) return result;
    std::lock_guard<std::mutex> lock(mu);
    result.device = AddDeviceLocked(result.id, Clock::now() + options.online_delay);
    // Admission is the only way a user's connections grow, so its peak is
    // taken here, pending devices included: the real server counts a
    // client that is still connecting as connected.
    const UserDevices& user = users.at(result.id);
    int64_t connected = static_cast<int64_t>(user.pending.size() + user.online.size());
    int64_t& peak = peak_devices[result.id];
    peak = std::max(peak, connected);
    return result;
  }

  void ConnectAsync(const std::string& auth, const std::string& addr, int64_t tx,
                    std::function<void(ConnectResult)> done) {
    if (!client) {
      ConnectResult result;
      result.error = auth_error;
      done(std::move(result));
      return;
    }
    json body = {{"addr", addr}, {"auth", auth}, {"tx", tx}};
    client->PostAsync(Dump(body), [this, done = std::move(done)](AuthReply reply) {
      done(Admit(std::move(reply)));
    });
  }

  ConnectResult Connect(const std::string& auth, const std::string& addr, int64_t tx) {
    std::promise<ConnectResult> answered;
    std::future<ConnectResult> result = answered.get_future();
    ConnectAsync(auth, addr, tx,
                 [&answered](ConnectResult r) { answered.set_value(std::move(r)); });
    return result.get();
  }

  // --- the API server ---

  void Serve(const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/_sim/")) {
      if (!options.control_api) {
        AnswerText(res, 404, "404 page not found");
      } else if (!Authorized(req)) {
        AnswerText(res, 401, "unauthorized");
      } else {
        ServeControl(req, res);
      }
      return;
    }
    ApiFault current;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = fault;
      delay = fault_delay;
    }
    switch (current) {
      case ApiFault::kNone:
        break;
      case ApiFault::kStatus500:
        AnswerText(res, 500, "internal server error");
        return;
      case ApiFault::kUnauthorized:
        AnswerText(res, 401, "unauthorized");
        return;
      case ApiFault::kGarbage:
        res.status = 200;
        res.set_content("<html>not json", "text/html");
        return;
      case ApiFault::kLate: {
        std::unique_lock<std::mutex> lock(mu);
        wake.wait_for(lock, delay, [this] { return stopping; });
        break;
      }
      case ApiFault::kDrop: {
        // The answer written after this fails and the library closes the
        // connection: the client reads end of stream and no status.
        std::pair<std::string, int> peer{req.remote_addr, req.remote_port};
        ShutdownAccepted(port, &peer, SHUT_RDWR);
        res.status = 500;
        return;
      }
    }
    if (!Authorized(req)) {
      AnswerText(res, 401, "unauthorized");
      return;
    }
    if (req.path == "/traffic") {
      if (req.method != "GET") return AnswerText(res, 405, "method not allowed");
      std::string clear = req.get_param_value("clear");
      bool clearing = clear == "1" || clear == "true";
      json body = json::object();
      {
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& [id, counters] : traffic) {
          body[id] = json{{"tx", counters.tx}, {"rx", counters.rx}};
        }
        if (clearing) {
          for (const auto& [id, counters] : traffic) {
            handed_over.tx += counters.tx;
            handed_over.rx += counters.rx;
          }
          traffic.clear();
        }
      }
      AnswerJson(res, 200, body);
    } else if (req.path == "/online") {
      if (req.method != "GET") return AnswerText(res, 405, "method not allowed");
      const Clock::time_point start = Clock::now();
      std::string body;
      {
        std::lock_guard<std::mutex> lock(mu);
        PromoteDueLocked(start);
        WriteOnlineLocked(&body);
        // Waiting for the lock counts: it is time this server takes to answer.
        const auto spent =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
        online_answers.answers++;
        online_answers.total += spent;
        online_answers.max = std::max(online_answers.max, spent);
      }
      res.status = 200;
      res.body = std::move(body);
      res.set_header("Content-Type", "application/json");
    } else if (req.path == "/kick") {
      if (req.method != "POST") return AnswerText(res, 405, "method not allowed");
      json body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_array()) {
        return AnswerBadRequest(res, "the body must be a JSON array of user ids");
      }
      std::vector<std::string> ids;
      for (const json& item : body) {
        if (!item.is_string()) return AnswerBadRequest(res, "every user id must be a string");
        ids.push_back(item.get<std::string>());
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        kicks.push_back(ids);
        KickLocked(ids);
      }
      AnswerText(res, 200, "");
    } else {
      AnswerText(res, 404, "404 page not found");
    }
  }

  void ServeControl(const httplib::Request& req, httplib::Response& res) {
    static const std::set<std::string> kPosts = {"/_sim/connect", "/_sim/disconnect",
                                                 "/_sim/traffic", "/_sim/fault",
                                                 "/_sim/kick-mode", "/_sim/settle"};
    if (req.path == "/_sim/state") {
      if (req.method != "GET") return AnswerText(res, 405, "method not allowed");
      json state;
      {
        std::lock_guard<std::mutex> lock(mu);
        PromoteDueLocked(Clock::now());
        state["online"] = json(CountLocked(true));
        state["pending"] = json(CountLocked(false));
        state["kicks"] = json(kicks);
        state["online_answers"] = json{
            {"answers", online_answers.answers},
            {"total_us", static_cast<double>(online_answers.total.count()) / 1000.0},
            {"max_us", static_cast<double>(online_answers.max.count()) / 1000.0}};
        json counters = json::object();
        for (const auto& [id, c] : traffic) counters[id] = json{{"tx", c.tx}, {"rx", c.rx}};
        state["traffic"] = counters;
      }
      return AnswerJson(res, 200, state);
    }
    if (kPosts.count(req.path) == 0) return AnswerText(res, 404, "404 page not found");
    if (req.method != "POST") return AnswerText(res, 405, "method not allowed");
    if (req.path == "/_sim/settle") {
      SettleNow();
      return AnswerJson(res, 200, json{{"ok", true}});
    }
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return AnswerBadRequest(res, "the body must be a JSON object");
    }
    auto text = [&](const char* key, std::string* out, bool required) -> bool {
      auto it = body.find(key);
      if (it == body.end()) return !required;
      if (!it->is_string()) return false;
      *out = it->get<std::string>();
      return true;
    };
    auto integer = [&](const char* key, int64_t* out, bool required) -> bool {
      auto it = body.find(key);
      if (it == body.end()) return !required;
      if (!it->is_number_integer()) return false;
      *out = it->get<int64_t>();
      return true;
    };

    if (req.path == "/_sim/connect") {
      std::string auth;
      std::string addr = "127.0.0.1:50000";
      int64_t tx = 0;
      if (!text("auth", &auth, true) || !text("addr", &addr, false) ||
          !integer("tx", &tx, false)) {
        return AnswerBadRequest(res, "want {\"auth\": text, \"addr\": text, \"tx\": integer}");
      }
      ConnectResult result = Connect(auth, addr, tx);
      return AnswerJson(res, 200,
                        json{{"http_status", result.http_status},
                             {"ok", result.ok},
                             {"id", result.id},
                             {"device", result.device},
                             {"error", result.error}});
    }
    if (req.path == "/_sim/disconnect") {
      int64_t device = 0;
      std::string id;
      if (body.contains("device")) {
        if (!integer("device", &device, true)) return AnswerBadRequest(res, "bad \"device\"");
        return AnswerJson(res, 200, json{{"ok", Disconnect(device)}});
      }
      if (!text("id", &id, true)) return AnswerBadRequest(res, "want \"device\" or \"id\"");
      DisconnectUser(id);
      return AnswerJson(res, 200, json{{"ok", true}});
    }
    if (req.path == "/_sim/traffic") {
      std::string id;
      int64_t tx = 0;
      int64_t rx = 0;
      if (!text("id", &id, true) || !integer("tx", &tx, false) || !integer("rx", &rx, false)) {
        return AnswerBadRequest(res, "want {\"id\": text, \"tx\": integer, \"rx\": integer}");
      }
      AddTraffic(id, tx, rx);
      return AnswerJson(res, 200, json{{"ok", true}});
    }
    if (req.path == "/_sim/fault") {
      std::string name;
      int64_t delay_ms = 0;
      std::optional<ApiFault> parsed;
      if (text("fault", &name, true)) parsed = ParseApiFault(name);
      if (!parsed || !integer("delay_ms", &delay_ms, false) || delay_ms < 0) {
        return AnswerBadRequest(
            res, "want {\"fault\": \"none|500|401|garbage|late|drop\", \"delay_ms\": n}");
      }
      std::lock_guard<std::mutex> lock(mu);
      fault = *parsed;
      fault_delay = std::chrono::milliseconds(delay_ms);
      return AnswerJson(res, 200, json{{"ok", true}});
    }
    // "/_sim/kick-mode"
    std::string name;
    std::optional<KickMode> mode;
    if (text("mode", &name, true)) mode = ParseKickMode(name);
    if (!mode) return AnswerBadRequest(res, "want {\"mode\": \"all|one\"}");
    std::lock_guard<std::mutex> lock(mu);
    kick_mode = *mode;
    AnswerJson(res, 200, json{{"ok", true}});
  }

  // --- the same operations the public members offer, for the control API ---

  void SettleNow() {
    std::lock_guard<std::mutex> lock(mu);
    PromoteDueLocked(Clock::time_point::max());
  }

  bool Disconnect(int64_t device) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = devices.find(device);
    if (it == devices.end()) return false;
    RemoveDeviceLocked(it);
    return true;
  }

  void DisconnectUser(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    RemoveUserLocked(id);
  }

  bool IsConnected(int64_t device) {
    std::lock_guard<std::mutex> lock(mu);
    return devices.count(device) > 0;
  }

  void AddTraffic(const std::string& id, int64_t tx, int64_t rx) {
    std::lock_guard<std::mutex> lock(mu);
    Counters& counters = traffic[id];
    counters.tx += tx;
    counters.rx += rx;
  }

  // --- background threads ---

  void RunTicker() {
    const auto tick = std::max(options.tick, std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      wake.wait_for(lock, tick, [this] { return stopping; });
      if (stopping) break;
      TickLocked(Clock::now());
    }
  }

  // Sleeps until `until` or until stopped; false when stopped.
  bool SleepUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu);
    return !wake.wait_until(lock, until, [this] { return stopping; });
  }

  void RunDemo(std::vector<std::string> secrets, int clients_per_secret);

  const Options options;
  std::unique_ptr<AuthClient> client;  // null when the auth URL is unusable
  std::string auth_error;

  mutable std::mutex mu;
  std::condition_variable wake;  // Stop(), and the waits of the background threads
  bool started = false;
  bool stopping = false;
  std::string secret;
  KickMode kick_mode;
  ApiFault fault = ApiFault::kNone;
  std::chrono::milliseconds fault_delay{0};
  int64_t next_device = 1;
  int64_t next_online_order = 1;
  std::map<int64_t, Device> devices;  // by handle, that is in order of admission
  std::map<std::string, UserDevices> users;  // every user with a device, by id
  // The pending devices by due time, then handle.
  std::set<std::pair<Clock::time_point, int64_t>> connecting;
  std::set<std::string> kick_marks;
  std::map<std::string, Counters> traffic;
  Counters handed_over;                          // sum of every clearing /traffic answer
  std::map<std::string, int64_t> peak_devices;  // most connections a user ever held at once
  std::vector<std::vector<std::string>> kicks;
  std::map<std::string, int64_t> requests;
  OnlineAnswerTimes online_answers;  // the stand-in's own time per /online answer

  ApiServer server;
  int port = 0;
  std::atomic<bool> serve_done{false};
  std::thread serve_thread;
  std::thread ticker_thread;
  std::thread demo_thread;
  std::mutex stop_mu;  // one Stop() at a time
};

// Each simulated client connects with its secret, stays for a while moving
// traffic, leaves, and comes back later. A kicked client notices that its
// connection is gone and comes back later too, as a real client retries.
void Sim::State::RunDemo(std::vector<std::string> secrets, int clients_per_secret) {
  struct Client {
    std::string secret;
    int64_t device = 0;
    std::string id;
    Clock::time_point next_change;
    double bytes_per_second = 0;
    std::string last_failure;
  };
  std::mt19937_64 random(std::random_device{}());
  auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  auto seconds = [&](double low, double high) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(uniform(low, high)));
  };
  auto now = Clock::now();
  std::vector<Client> clients;
  for (const std::string& secret_text : secrets) {
    for (int i = 0; i < clients_per_secret; ++i) {
      Client client;
      client.secret = secret_text;
      client.next_change = now + seconds(0, 3);
      clients.push_back(std::move(client));
    }
  }
  const auto tick = std::max(options.tick, std::chrono::milliseconds(10));
  const double tick_seconds = std::chrono::duration<double>(tick).count();
  auto next_tick = Clock::now();
  while (true) {
    next_tick += tick;
    if (!SleepUntil(next_tick)) return;
    now = Clock::now();
    if (next_tick < now) next_tick = now;  // fell behind (a slow panel): do not burst
    for (Client& client : clients) {
      if (client.device != 0 && !IsConnected(client.device)) {
        client.device = 0;  // kicked
        client.next_change = now + seconds(3, 15);
      }
      if (client.device != 0) {
        if (now >= client.next_change) {
          Disconnect(client.device);
          client.device = 0;
          client.next_change = now + seconds(2, 20);
          continue;
        }
        // A few KB to a few MB per second, wandering.
        client.bytes_per_second =
            std::clamp(client.bytes_per_second * uniform(0.7, 1.4), 4e3, 4e6);
        double sent = client.bytes_per_second * tick_seconds;
        AddTraffic(client.id, static_cast<int64_t>(sent),
                   static_cast<int64_t>(sent * uniform(0.05, 0.4)));
        continue;
      }
      if (now < client.next_change) continue;
      std::string addr =
          fmt::format("127.0.0.1:{}", std::uniform_int_distribution<int>(20000, 60000)(random));
      ConnectResult result = Connect(client.secret, addr, 0);
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) return;
      }
      if (result.ok) {
        client.device = result.device;
        client.id = result.id;
        client.next_change = Clock::now() + seconds(5, 60);
        client.bytes_per_second = std::exp(uniform(std::log(4e3), std::log(4e6)));
        client.last_failure.clear();
        continue;
      }
      std::string failure = !result.error.empty()
                                ? result.error
                                : fmt::format("status {}, not admitted", result.http_status);
      if (failure != client.last_failure) {
        std::fprintf(stderr, "hysteria-sim demo: a client was not admitted: %s\n",
                     failure.c_str());
        client.last_failure = failure;
      }
      client.next_change = Clock::now() + seconds(5, 15);
    }
  }
}

Sim::Sim(Options options) : state_(std::make_unique<State>(std::move(options))) {}

Sim::~Sim() { Stop(); }

Status Sim::Start() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.started) return Fail("already started");
    if (s.stopping) return Fail("stopped");
    s.started = true;
  }
  struct sigaction current{};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }

  const size_t workers = static_cast<size_t>(std::max(1, s.options.worker_threads));
  s.server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  s.server.set_tcp_nodelay(true);
  s.server.set_keep_alive_max_count(1000000);
  s.server.set_keep_alive_timeout(5);
  // Address reuse only: the library's default also sets SO_REUSEPORT, which
  // would let two stand-ins share a port.
  s.server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Every request is served by Serve(); the library's own pattern routing
  // never runs. Requests with a body are served from the error hook, after
  // the library has read the body and found no route of its own.
  s.server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.requests[req.path]++;
    }
    if (ExpectsBody(req.method)) {
      t_serve_after_body = true;
      return httplib::Server::HandlerResponse::Unhandled;
    }
    t_serve_after_body = false;
    s.Serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  s.server.set_error_handler(httplib::Server::HandlerWithResponse(
      [&s](const httplib::Request& req, httplib::Response& res) {
        if (!t_serve_after_body) return httplib::Server::HandlerResponse::Unhandled;
        t_serve_after_body = false;
        // Anything but "no route" means the body could not be read; the
        // library's answer stands.
        if (res.status != 404) return httplib::Server::HandlerResponse::Unhandled;
        res = httplib::Response();
        s.Serve(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));

  if (s.options.stats_port == 0) {
    s.port = s.server.bind_to_any_port(s.options.listen_host);
    if (s.port < 0) {
      return Fail(fmt::format("listen tcp {}:0: bind failed", s.options.listen_host));
    }
  } else if (!s.server.bind_to_port(s.options.listen_host, s.options.stats_port)) {
    return Fail(fmt::format("listen tcp {}:{}: bind: {}", s.options.listen_host,
                            s.options.stats_port, std::strerror(errno == 0 ? EADDRINUSE : errno)));
  } else {
    s.port = s.options.stats_port;
  }
  // The library listens with a backlog of 5, which refuses connections under
  // a burst of new clients.
  if (::listen(s.server.listen_socket(), 1024) != 0) {
    return Fail(fmt::format("listen tcp {}:{}: {}", s.options.listen_host, s.port,
                            std::strerror(errno)));
  }
  s.serve_thread = std::thread([&s] {
    s.server.listen_after_bind();
    s.serve_done = true;
  });
  // The library's stop() does nothing until the accept loop runs, so a Stop()
  // right after Start() could otherwise leave that loop waiting forever.
  while (!s.server.is_running() && !s.serve_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.ticker_thread = std::thread([&s] { s.RunTicker(); });
  return Ok();
}

void Sim::Stop() {
  State& s = *state_;
  std::lock_guard<std::mutex> stop_lock(s.stop_mu);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = true;
  }
  s.wake.notify_all();
  if (s.client) s.client->Close();
  if (s.demo_thread.joinable()) s.demo_thread.join();
  if (s.ticker_thread.joinable()) s.ticker_thread.join();
  if (s.serve_thread.joinable()) {
    s.server.stop();
    // The library waits for every connection to end, and an idle keep-alive
    // connection ends only when its client leaves or its time-out passes.
    // Shutting the reading side ends the idle ones now; a request in
    // progress can still write its answer.
    while (!s.serve_done) {
      ShutdownAccepted(s.port, nullptr, SHUT_RD);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.serve_thread.join();
  }
}

int Sim::stats_port() const { return state_->port; }

ConnectResult Sim::Connect(const std::string& auth, const std::string& addr, int64_t tx) {
  return state_->Connect(auth, addr, tx);
}

void Sim::ConnectAsync(const std::string& auth, const std::string& addr, int64_t tx,
                       std::function<void(ConnectResult)> done) {
  state_->ConnectAsync(auth, addr, tx, std::move(done));
}

int64_t Sim::ConnectionsOpened() const {
  return state_->client ? state_->client->ConnectionsOpened() : 0;
}

size_t Sim::IdleConnections() const {
  return state_->client ? state_->client->IdleConnections() : 0;
}

void Sim::SettleNow() { state_->SettleNow(); }

bool Sim::Disconnect(int64_t device) { return state_->Disconnect(device); }

void Sim::DisconnectUser(const std::string& id) { state_->DisconnectUser(id); }

bool Sim::IsConnected(int64_t device) const { return state_->IsConnected(device); }

void Sim::AddTraffic(const std::string& id, int64_t tx, int64_t rx) {
  state_->AddTraffic(id, tx, rx);
}

std::map<std::string, int64_t> Sim::Online() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->PromoteDueLocked(Clock::now());
  return state_->CountLocked(true);
}

std::map<std::string, int64_t> Sim::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->PromoteDueLocked(Clock::now());
  return state_->CountLocked(false);
}

void Sim::SetFault(ApiFault fault, std::chrono::milliseconds fault_delay) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fault = fault;
  state_->fault_delay = fault_delay;
}

void Sim::SetKickMode(KickMode mode) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->kick_mode = mode;
}

void Sim::SetSecret(std::string secret) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->secret = std::move(secret);
}

std::map<std::string, int64_t> Sim::PeakDevices() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->peak_devices;
}

TrafficTotals Sim::HandedOverTraffic() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return TrafficTotals{state_->handed_over.tx, state_->handed_over.rx};
}

TrafficTotals Sim::UnreadTraffic() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  TrafficTotals unread;
  for (const auto& [id, counters] : state_->traffic) {
    unread.tx += counters.tx;
    unread.rx += counters.rx;
  }
  return unread;
}

std::vector<std::vector<std::string>> Sim::Kicks() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->kicks;
}

int64_t Sim::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->requests.find(path);
  return it == state_->requests.end() ? 0 : it->second;
}

OnlineAnswerTimes Sim::OnlineAnswers() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->online_answers;
}

void Sim::StartDemo(const std::vector<std::string>& secrets, int clients_per_secret) {
  State& s = *state_;
  std::lock_guard<std::mutex> stop_lock(s.stop_mu);
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping || s.demo_thread.joinable()) return;
  }
  s.demo_thread = std::thread(
      [&s, secrets, clients_per_secret] { s.RunDemo(secrets, clients_per_secret); });
}

}  // namespace kelto::sim
