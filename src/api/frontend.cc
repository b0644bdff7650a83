#include "api/frontend.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "http/static_files.h"

namespace kelto::api {
namespace {

constexpr std::string_view kIndexName = "dist/index.html";
constexpr std::string_view kIconName = "dist/favicon.ico";
constexpr std::string_view kAssetsName = "dist/assets";

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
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

void NotFound(http::Context& c) { c.Data(404, kPlainText, "404"); }

void InternalError(http::Context& c) { c.Data(500, kPlainText, "Internal Server Error"); }

// Sends the tree's bytes as they are, without copying them.
void SendBorrowed(http::Context& c, std::string_view content_type, std::string_view bytes) {
  c.response().status = 200;
  c.response().set_header("Content-Type", content_type);
  c.response().borrowed_body = bytes;
}

class Frontend {
 public:
  Frontend(std::string base, const web::BuiltinTree& tree) : base_(std::move(base)), tree_(tree) {}

  void Index(http::Context& c) const {
    const web::BuiltinTree::Entry* page = tree_.Find(kIndexName);
    if (page == nullptr) return InternalError(c);
    c.Data(200, "text/html", ReplaceRelativePaths(page->file.bytes, base_));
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

void InitFrontend(http::Router& engine, std::string_view base, const web::BuiltinTree& tree) {
  auto frontend = std::make_shared<const Frontend>(std::string(base), tree);
  // Every handler answers from memory at once.
  const http::RouteOptions quick{.quick = true};
  http::RouteGroup root = engine.Group("/");
  root.GET(base, [frontend](http::Context& c) { frontend->Index(c); }, quick);
  root.GET(http::Router::JoinRoutePath(base, "favicon.ico"),
           [frontend](http::Context& c) { frontend->Icon(c); }, quick);
  const std::string assets = http::Router::JoinRoutePath(base, "assets/*filepath");
  root.GET(assets, [frontend](http::Context& c) { frontend->Assets(c); }, quick);
  root.HEAD(assets, [frontend](http::Context& c) { frontend->Assets(c); }, quick);
  engine.NoRoute([frontend](http::Context& c) { frontend->Fallback(c); }, quick);
}

}  // namespace kelto::api
