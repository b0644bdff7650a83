// The bytes of one client connection through the HTTP server and the full
// route table. The server runs once per process on a fresh database in a
// temporary folder; each input is written to a new loopback connection,
// whose sending side is then closed, and everything the server answers is
// read to the end.
//
// What the answer must be: nothing, or a series of well-formed HTTP/1.1
// responses, each with a status line "HTTP/1.1 NNN reason", header lines
// "Name: value" without stray control characters, and a body framed by
// Content-Length or chunked encoding (none for 1xx, 204 and 304). A response
// saying "Connection: close" is the last one. No input may cause a 500: that
// is an exception escaping a handler. The server must close the connection
// by itself once the client has stopped sending; a stall of kReadStall
// counts as a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "store/bootstrap.h"
#include "store/config_store.h"
#include "store/database.h"
#include "store/startup.h"
#include "util/log.h"
#include "util/rate_limiter.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kReadStall = 2s;

// The rate limiter's clock: one simulated hour passes before each input, so
// every input starts with full buckets and the limiter never depends on how
// fast the fuzzer runs.
std::atomic<int64_t> g_clock_hours{1};

int g_port = 0;

[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "http_connection_fuzz: %s\n", what.c_str());
  std::abort();
}

std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char ch : bytes.substr(0, 2048)) {
    if (ch == '\n') {
      out += "\\n\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch < 0x20 || ch >= 0x7f || ch == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", ch);
      out += escaped;
    } else {
      out += static_cast<char>(ch);
    }
  }
  if (bytes.size() > 2048) out += "...";
  return out;
}

[[noreturn]] void BadAnswer(const std::string& what, std::string_view answer) {
  Fatal("malformed answer: " + what + "\n--- answer ---\n" + Printable(answer) + "\n---");
}

// Built once and never destroyed: worker threads may still be finishing a
// connection while the process exits.
kelto::http::Router* g_engine = nullptr;
kelto::http::Server* g_server = nullptr;
std::thread* g_serve_loop = nullptr;
std::string* g_dir = nullptr;

// At a normal exit (the fuzzing time is up): a graceful stop, then the
// temporary folder goes.
void StopServer() {
  kelto::Status stopped = g_server->Shutdown(std::chrono::seconds(3));
  if (!stopped.has_value()) {
    std::fprintf(stderr, "http_connection_fuzz: shutdown: %s\n", stopped.error().message().c_str());
    g_serve_loop->detach();
    return;
  }
  g_serve_loop->join();
  std::error_code ignored;
  std::filesystem::remove_all(*g_dir, ignored);
}

void StartServer() {
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern = (std::filesystem::temp_directory_path() / "kelto-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) Fatal("mkdtemp failed");
  g_dir = new std::string(pattern);

  // The start-up of a real installation: administrator, installer peer and
  // Traffic Stats secret from the environment.
  ::setenv(kelto::kAdminInitialPasswordEnv, "fuzz-admin-pass", 1);
  ::setenv(kelto::kAdminConPassEnv, "fuzz-peer-secret", 1);
  ::setenv(kelto::kTrafficStatsSecretEnv, "fuzz-machine-token", 1);
  kelto::InitLogAt(*g_dir + "/app.log");
  kelto::Status opened = kelto::InitSqlAt(*g_dir + "/kelto-admin.db");
  if (!opened.has_value()) Fatal("database start-up failed: " + opened.error().message());

  auto limiter = std::make_shared<kelto::RateLimiter>(kelto::RateLimiterOptions{}, [] {
    return kelto::RateLimiter::TimePoint() + std::chrono::hours(g_clock_hours.load());
  });
  g_engine = new kelto::http::Router();
  kelto::api::Router(*g_engine, limiter);

  g_server = new kelto::http::Server(
      *g_engine, kelto::http::ServerOptions{.host = "127.0.0.1", .port = 0, .worker_count = 4});
  kelto::Status bound = g_server->Bind();
  if (!bound.has_value()) Fatal("bind failed: " + bound.error().message());
  g_port = g_server->port();
  g_serve_loop = new std::thread([] { (void)g_server->Serve(); });
  // Registered after the logger and the database exist, so it runs before
  // their own clean-up at exit.
  std::atexit(StopServer);
}

struct Exchange {
  std::string answer;
  bool reset = false;  // the server reset the connection; the answer may be cut short
};

Exchange Converse(std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fatal(std::string("socket: ") + std::strerror(errno));
  timeval stall{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kReadStall).count(),
                .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof(stall));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof(stall));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(g_port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listen backlog can be momentarily full of connections the workers
  // have not taken yet; retry briefly before calling it a fault.
  for (int attempt = 0;; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) break;
    if (attempt == 50) Fatal(std::string("connect: ") + std::strerror(errno));
    std::this_thread::sleep_for(10ms);
  }

  Exchange exchange;
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early; what it answered still counts
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  char buffer[8192];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      exchange.answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) {
      exchange.reset = true;
      break;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ::close(fd);
      Fatal("hang: the connection stayed open " + std::to_string(kReadStall.count()) +
            " s after the client stopped sending; answer so far:\n" + Printable(exchange.answer));
    }
    Fatal(std::string("recv: ") + std::strerror(errno));
  }
  ::close(fd);
  return exchange;
}

bool IsTokenChar(unsigned char ch) {
  return std::isalnum(ch) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<size_t> ParseDecimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  size_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(ch - '0');
  }
  return value;
}

// The length of a chunked body at the start of `body` (through the final
// CRLF after the last chunk and its empty trailer), or nullopt when the
// chunk framing is broken; `cut` is set when the bytes end inside it.
std::optional<size_t> ChunkedLength(std::string_view body, bool& cut) {
  size_t pos = 0;
  while (true) {
    size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) {
      cut = true;
      return std::nullopt;
    }
    std::string_view size_text = body.substr(pos, line_end - pos);
    size_text = size_text.substr(0, size_text.find(';'));
    if (size_text.empty() || size_text.size() > 8 ||
        size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
      return std::nullopt;
    }
    size_t chunk = std::stoul(std::string(size_text), nullptr, 16);
    pos = line_end + 2;
    if (chunk == 0) {
      if (body.size() < pos + 2) {
        cut = true;
        return std::nullopt;
      }
      if (body.substr(pos, 2) != "\r\n") return std::nullopt;
      return pos + 2;
    }
    if (body.size() < pos + chunk + 2) {
      cut = true;
      return std::nullopt;
    }
    if (body.substr(pos + chunk, 2) != "\r\n") return std::nullopt;
    pos += chunk + 2;
  }
}

// Checks the whole answer; aborts with the reason on the first fault.
// `may_omit_bodies`: the request may have been HEAD, whose answer carries a
// Content-Length but no body.
void CheckAnswer(const Exchange& exchange, bool may_omit_bodies) {
  const std::string_view all = exchange.answer;
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  size_t pos = 0;
  while (pos < all.size()) {
    const std::string_view rest = all.substr(pos);
    if (rest.size() < kVersion.size() ? !(exchange.reset && kVersion.starts_with(rest))
                                      : !rest.starts_with(kVersion)) {
      BadAnswer("a response does not start with \"HTTP/1.1 \" at byte " + std::to_string(pos),
                all);
    }
    const size_t head_end = rest.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      if (exchange.reset) return;
      BadAnswer("a response head without its blank line", all);
    }
    const std::string_view head = rest.substr(0, head_end);

    const size_t status_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, status_end);
    if (status_line.size() < 13 || status_line[12] != ' ' ||
        !ParseDecimal(status_line.substr(9, 3))) {
      BadAnswer("status line \"" + std::string(status_line) + "\"", all);
    }
    const int status = static_cast<int>(*ParseDecimal(status_line.substr(9, 3)));
    if (status < 100 || status > 599) BadAnswer("status " + std::to_string(status), all);
    if (status == 500) BadAnswer("status 500", all);
    for (unsigned char ch : status_line.substr(13)) {
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) BadAnswer("a control byte in the reason", all);
    }

    std::optional<size_t> content_length;
    bool chunked = false;
    bool closes = false;
    size_t line_start = status_end == std::string_view::npos ? head.size() : status_end + 2;
    while (line_start < head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = head.size();
      const std::string_view line = head.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      const size_t colon = line.find(':');
      if (colon == 0 || colon == std::string_view::npos) {
        BadAnswer("header line \"" + std::string(line) + "\"", all);
      }
      const std::string_view name = line.substr(0, colon);
      for (unsigned char ch : name) {
        if (!IsTokenChar(ch)) BadAnswer("header name \"" + std::string(name) + "\"", all);
      }
      const std::string_view value = Trim(line.substr(colon + 1));
      for (unsigned char ch : value) {
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
          BadAnswer("a control byte in the value of " + std::string(name), all);
        }
      }
      if (EqualsIgnoreCase(name, "Content-Length")) {
        std::optional<size_t> length = ParseDecimal(value);
        if (!length || (content_length && *content_length != *length)) {
          BadAnswer("Content-Length \"" + std::string(value) + "\"", all);
        }
        content_length = length;
      } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
        if (!EqualsIgnoreCase(value, "chunked")) {
          BadAnswer("Transfer-Encoding \"" + std::string(value) + "\"", all);
        }
        chunked = true;
      } else if (EqualsIgnoreCase(name, "Connection")) {
        closes = EqualsIgnoreCase(value, "close");
      }
    }
    if (content_length && chunked) BadAnswer("both Content-Length and chunked", all);

    const std::string_view body = rest.substr(head_end + 4);
    size_t body_length = 0;
    if (status < 200 || status == 204 || status == 304) {
      body_length = 0;
    } else if (chunked) {
      bool cut = false;
      std::optional<size_t> length = ChunkedLength(body, cut);
      if (!length) {
        if (cut && exchange.reset) return;
        BadAnswer(cut ? "a chunked body cut short" : "broken chunk framing", all);
      }
      body_length = *length;
    } else if (content_length) {
      body_length = *content_length;
      const bool next_follows = body.empty() || body.starts_with(kVersion);
      if (may_omit_bodies && body_length > 0 && next_follows) {
        body_length = 0;
      }
      if (body.size() < body_length) {
        if (exchange.reset) return;
        BadAnswer("a body shorter than its Content-Length " + std::to_string(body_length), all);
      }
    } else {
      BadAnswer("a response with a body but neither Content-Length nor chunked", all);
    }
    pos += head_end + 4 + body_length;
    if (closes && pos < all.size()) BadAnswer("bytes after a \"Connection: close\" response", all);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_clock_hours.fetch_add(1);
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const Exchange exchange = Converse(request);
  CheckAnswer(exchange, request.find("HEAD") != std::string_view::npos);
  return 0;
}
