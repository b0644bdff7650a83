#include "api/frontend.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "http/static_files.h"
#include "util/crypto.h"
#include "util/strings.h"

namespace kelto::api {
namespace {

constexpr std::string_view kIndexName = "dist/index.html";
constexpr std::string_view kIconName = "dist/favicon.ico";
constexpr std::string_view kAssetsName = "dist/assets";

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

// A JavaScript string literal in double quotes; '<' escaped too, so the text
// can never close the script element around it.
std::string JavaScriptString(std::string_view text) {
  std::string literal = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': literal += "\\\""; break;
      case '\\': literal += "\\\\"; break;
      case '\n': literal += "\\n"; break;
      case '\r': literal += "\\r"; break;
      case '\t': literal += "\\t"; break;
      case '<': literal += "\\u003c"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          literal += escape;
        } else {
          literal.push_back(static_cast<char>(c));
        }
    }
  }
  literal.push_back('"');
  return literal;
}

std::string_view LastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// True when `text` at `at` holds the tag name `name` (lower case, with its
// '<' or "</"), without regard to case, and the name ends there.
bool TagAt(std::string_view text, size_t at, std::string_view name) {
  if (at + name.size() >= text.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ToLowerAscii(text[at + i]) != name[i]) return false;
  }
  const char next = text[at + name.size()];
  return IsHtmlSpace(next) || next == '>' || next == '/';
}

// Where the script element whose text starts at `from` ends: its "</script"
// end tag, or npos.
size_t ScriptEnd(std::string_view page, size_t from) {
  for (size_t at = page.find("</", from); at != std::string_view::npos; at = page.find("</", at + 2)) {
    if (TagAt(page, at, "</script")) return at;
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from `at` (just after its name) to its
// '>'; sets `*has_src` when one is named "src". Returns the position after
// the '>', or npos when the tag never ends.
size_t ReadScriptAttributes(std::string_view page, size_t at, bool* has_src) {
  *has_src = false;
  while (at < page.size()) {
    while (at < page.size() && (IsHtmlSpace(page[at]) || page[at] == '/')) ++at;
    if (at >= page.size()) break;
    if (page[at] == '>') return at + 1;
    const size_t name_start = at;
    while (at < page.size() && !IsHtmlSpace(page[at]) && page[at] != '/' && page[at] != '>' &&
           page[at] != '=') {
      ++at;
    }
    std::string name;
    for (char c : page.substr(name_start, at - name_start)) name.push_back(ToLowerAscii(c));
    if (name == "src") *has_src = true;
    while (at < page.size() && IsHtmlSpace(page[at])) ++at;
    if (at >= page.size() || page[at] != '=') continue;
    ++at;
    while (at < page.size() && IsHtmlSpace(page[at])) ++at;
    if (at < page.size() && (page[at] == '"' || page[at] == '\'')) {
      const size_t close = page.find(page[at], at + 1);
      if (close == std::string_view::npos) break;
      at = close + 1;
    } else {
      while (at < page.size() && !IsHtmlSpace(page[at]) && page[at] != '>') ++at;
    }
  }
  return std::string_view::npos;
}

// The texts of the page's inline scripts (script elements without src) as a
// browser reads them: line breaks are "\n" whatever the page used. Scripts
// inside comments are passed over.
std::vector<std::string> InlineScripts(std::string_view page) {
  std::vector<std::string> scripts;
  size_t at = 0;
  while (at < page.size()) {
    const size_t open = page.find('<', at);
    if (open == std::string_view::npos) break;
    if (page.substr(open).starts_with("<!--")) {
      const size_t close = page.find("-->", open + 4);
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    constexpr std::string_view kOpen = "<script";
    if (!TagAt(page, open, kOpen)) {
      at = open + 1;
      continue;
    }
    bool has_src = false;
    const size_t body = ReadScriptAttributes(page, open + kOpen.size(), &has_src);
    if (body == std::string_view::npos) break;
    const size_t end = ScriptEnd(page, body);
    const std::string_view text =
        page.substr(body, end == std::string_view::npos ? std::string_view::npos : end - body);
    if (!has_src) {
      std::string normalized;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
          normalized.push_back(text[i]);
        } else {
          normalized.push_back('\n');
          if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
      }
      scripts.push_back(std::move(normalized));
    }
    if (end == std::string_view::npos) break;
    at = end;
  }
  return scripts;
}

// "'sha256-<Base64 of the digest>'", the source expression of `text`.
std::string HashSource(std::string_view text) {
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  digest.resize(length);
  return "'sha256-" + EncodeBase64(digest) + "'";
}

// The headers a browser heeds on every answer of the console.
void SetBrowserHeaders(http::Context& c, const std::string& policy) {
  c.response().set_header("Content-Security-Policy", policy);
  c.response().set_header("X-Frame-Options", "DENY");
  c.response().set_header("Referrer-Policy", "no-referrer");
}

void NotFound(http::Context& c) { c.Data(404, http::kPlainTextType, "404"); }

void InternalError(http::Context& c) { c.Data(500, http::kPlainTextType, "Internal Server Error"); }

// Sends the tree's bytes as they are, without copying them.
void SendBorrowed(http::Context& c, std::string_view content_type, std::string_view bytes) {
  c.response().status = 200;
  c.response().set_header("Content-Type", content_type);
  c.response().borrowed_body = bytes;
}

class Frontend {
 public:
  Frontend(std::string base, const web::BuiltinTree& tree) : base_(std::move(base)), tree_(tree) {
    if (const web::BuiltinTree::Entry* page = tree_.Find(kIndexName)) {
      index_page_ = ReplaceRelativePaths(page->file.bytes, base_);
    }
    policy_ = ContentSecurityPolicy(index_page_.value_or(""));
  }

  // Every answer of the console's routes, the fallback's too.
  void Handle(http::Context& c, void (Frontend::*handler)(http::Context&) const) const {
    SetBrowserHeaders(c, policy_);
    (this->*handler)(c);
  }

  void Index(http::Context& c) const {
    if (!index_page_) return InternalError(c);
    c.Data(200, "text/html", *index_page_);
    c.response().set_header("Cache-Control", kRevalidate);
  }

  void Icon(http::Context& c) const {
    const web::BuiltinTree::Entry* icon = tree_.Find(kIconName);
    if (icon == nullptr) return InternalError(c);
    SendBorrowed(c, "image/x-icon", icon->file.bytes);
  }

  // `rest` is what follows "assets" in the path: "/app.js", "/" or "/sub/".
  void Assets(http::Context& c) const {
    const std::string rest = c.Param("filepath");
    const bool names_directory = c.Path().ends_with('/');
    const std::string name = std::string(kAssetsName) + rest;
    if (!names_directory) {
      if (const web::BuiltinTree::Entry* entry = tree_.Find(name)) {
        const std::string_view file_name = LastElement(name);
        http::ServeStaticFile(c.request(), c.response(),
                              http::StaticFile{.name = file_name,
                                               .bytes = entry->file.bytes,
                                               .modified_unix = entry->file.modified_unix,
                                               .etag = entry->etag},
                              http::HasContentHash(file_name) ? kImmutable : kRevalidate);
        return;
      }
    }
    if (!tree_.IsDirectory(name)) return Fallback(c);
    if (!names_directory) {
      // The listing's links are relative to the directory: send the client
      // there first ("sub" -> "sub/").
      c.response().status = 301;
      c.response().set_header("Location", std::string(LastElement(c.Path())) + "/");
      return;
    }
    std::vector<http::ListingEntry> listing;
    for (web::DirEntry& entry : tree_.List(name)) {
      listing.push_back(http::ListingEntry{std::move(entry.name), entry.is_directory});
    }
    http::ServeDirectoryListing(c.response(), listing);
  }

  // Exact names of the tree only; everything else, a directory included, is
  // 404 "404".
  void Fallback(http::Context& c) const {
    const std::string& path = c.Path();
    if (base_ != "/" && !path.starts_with(base_)) return NotFound(c);
    const web::BuiltinTree::Entry* entry = tree_.Find("dist" + path);
    if (entry == nullptr) return NotFound(c);
    SendBorrowed(c, http::ContentTypeFor(LastElement(path), entry->file.bytes), entry->file.bytes);
  }

 private:
  const std::string base_;
  const web::BuiltinTree& tree_;
  std::optional<std::string> index_page_;  // as served under base_; none without a console
  std::string policy_;
};

}  // namespace

std::string ReplaceRelativePaths(std::string_view page, std::string_view base) {
  const std::string_view shown = base == "/" ? std::string_view() : base;
  constexpr std::string_view kPlaceholder = "/__dynamic_base__/";
  std::string result;
  result.reserve(page.size() + 64);
  for (size_t at = 0;;) {
    size_t found = page.find(kPlaceholder, at);
    if (found == std::string_view::npos) {
      result.append(page.substr(at));
      break;
    }
    result.append(page.substr(at, found - at));
    result.append(shown);
    result.push_back('/');
    at = found + kPlaceholder.size();
  }
  size_t head_end = result.find("</head>");
  if (head_end != std::string::npos) {
    result.insert(head_end, "\n\t<script>\n\t\twindow.__dynamic_base__ = " +
                                JavaScriptString(shown) + ";\n\t</script>");
  }
  return result;
}

std::string ContentSecurityPolicy(std::string_view page) {
  std::string scripts = "'self'";
  std::vector<std::string> seen;
  for (const std::string& script : InlineScripts(page)) {
    std::string source = HashSource(script);
    if (std::find(seen.begin(), seen.end(), source) != seen.end()) continue;
    scripts += " " + source;
    seen.push_back(std::move(source));
  }
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
         "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
         "frame-ancestors 'none'";
}

void InitFrontend(http::Router& engine, std::string_view base, const web::BuiltinTree& tree) {
  auto frontend = std::make_shared<const Frontend>(std::string(base), tree);
  // Every handler answers from memory at once.
  const http::RouteOptions quick{.quick = true};
  http::RouteGroup root = engine.Group("/");
  root.GET(base, [frontend](http::Context& c) { frontend->Handle(c, &Frontend::Index); }, quick);
  root.GET(http::Router::JoinRoutePath(base, "favicon.ico"),
           [frontend](http::Context& c) { frontend->Handle(c, &Frontend::Icon); }, quick);
  const std::string assets = http::Router::JoinRoutePath(base, "assets/*filepath");
  root.GET(assets, [frontend](http::Context& c) { frontend->Handle(c, &Frontend::Assets); }, quick);
  root.HEAD(assets, [frontend](http::Context& c) { frontend->Handle(c, &Frontend::Assets); }, quick);
  engine.NoRoute([frontend](http::Context& c) { frontend->Handle(c, &Frontend::Fallback); }, quick);
}

}  // namespace kelto::api
