// The built-in console over real HTTP: the index page and its base, the icon,
// the assets with their caching, the directory listing, the fallback, and the
// headers that keep a browser to the console's own scripts and out of frames.
#include "api/frontend.h"

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/api_fixture.h"
#include "http/router.h"
#include "support/router_server.h"
#include "util/crypto.h"
#include "web/builtin_tree.h"

namespace kelto::api {
namespace {

// The built index page; its script path starts with the /__dynamic_base__ placeholder, which
// ReplaceRelativePaths swaps for the served base.
constexpr std::string_view kIndex =
    "<!doctype html>\n<html>\n<head>\n<title>KELTO admin</title>\n"
    "<script type=\"module\" src=\"/__dynamic_base__/assets/index-B7xQ2k9a.js\"></script>\n"
    "</head>\n<body><div id=\"app\"></div></body>\n</html>\n";
// Built with an explicit length so the embedded zero bytes stay part of the view; from the bare
// literal it would end at the first one.
constexpr std::string_view kIcon("\0\0\1\0\1\0icon", 10);
constexpr std::string_view kScript = "console.log('app')";
// Explicit length for the same reason as kIcon.
constexpr std::string_view kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// One modification time shared by every file; the Last-Modified header checked for the assets is
// its HTTP-date form.
constexpr int64_t kModified = 1700000000;

// Paths carry a dist/ prefix that the served URLs drop, as the 404 for /dist/index.html shows. The
// set mixes hashed asset names, plain ones, a nested fonts directory and a name with HTML-special
// characters for the listing to escape.
const web::BuiltinFile kFiles[] = {
    {"dist/index.html", kIndex, kModified},
    {"dist/favicon.ico", kIcon, kModified},
    {"dist/robots.txt", "User-agent: *\n", kModified},
    {"dist/assets/index-B7xQ2k9a.js", kScript, kModified},
    {"dist/assets/index-Cq81_zPw.css", "body{margin:0}", kModified},
    {"dist/assets/404-9aZ_k3Lm.png", kPng, kModified},
    {"dist/assets/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", kModified},
    {"dist/assets/LICENSE", "MIT License\n", kModified},
    {"dist/assets/fonts/inter-Ab12Cd34.woff2", "wOF2", kModified},
    {"dist/assets/<b>&.txt", "odd name", kModified},
};

// The CSP source expression a browser matches `script` against.
std::string Sha256Source(std::string_view script) {
  // Sized for the largest digest, then cut to the length EVP_Digest reports before encoding.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  // A failed digest is recorded as a test failure, but the function still returns a source.
  EXPECT_EQ(EVP_Digest(script.data(), script.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  digest.resize(length);
  return "'sha256-" + EncodeBase64(digest) + "'";
}

// The value of the `name` directive of a policy ("script-src 'self' ..."
// gives "'self' ..."); "(none)" when the policy has no such directive.
std::string Directive(std::string_view policy, std::string_view name) {
  // Walks the ';'-separated directives. For "default-src 'self'; script-src 'self' 'sha256-x'" and
  // the name script-src, the first piece does not match. The second has its leading space stripped
  // and yields "'self' 'sha256-x'".
  while (!policy.empty()) {
    size_t semicolon = policy.find(';');
    std::string_view directive = policy.substr(0, semicolon);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    // The name must be followed by a space, so a directive whose name merely begins with `name` is
    // not taken for it.
    if (directive.starts_with(name) && directive.substr(name.size()).starts_with(' ')) {
      return std::string(directive.substr(name.size() + 1));
    }
    // The last directive has no ';'. Without this break, remove_prefix(npos + 1) would wrap to
    // zero and the loop would never end.
    if (semicolon == std::string_view::npos) break;
    policy.remove_prefix(semicolon + 1);
  }
  return "(none)";
}

TEST(ContentSecurityPolicy, AllowsTheInlineScriptsOfThePageByTheirHash) {
  struct Case {
    std::string what, page, script_src;
  };
  const std::string self = "'self'";
  // script-src is 'self' followed by one hash per distinct inline script, in order of first
  // appearance. Scripts with a src, those inside comments, other elements with similar names and
  // an unfinished opening tag add nothing. A script never closed runs to the end of the page, and
  // CR and CRLF become LF before hashing.
  const Case kCases[] = {
      {"no scripts", "<html><head></head></html>", self},
      {"only files", "<script type=\"module\" crossorigin src=\"/assets/a.js\"></script>", self},
      {"unquoted src", "<script src=/a.js></script><script src></script>", self},
      {"one inline", "<head><script>go()</script></head>", self + " " + Sha256Source("go()")},
      {"any case", "<SCRIPT type=text/javascript>go()</Script >", self + " " + Sha256Source("go()")},
      {"an attribute named like src", "<script data-src=\"x\">go()</script>",
       self + " " + Sha256Source("go()")},
      {"'>' inside a quoted attribute", "<script data-x=\"a>b\" id='c>d'>go()</script>",
       self + " " + Sha256Source("go()")},
      {"line breaks as the browser reads them", "<script>\r\na\rb\n</script>",
       self + " " + Sha256Source("\na\nb\n")},
      {"an end tag of another name inside", "<script>s = \"</scripts>\"</script>",
       self + " " + Sha256Source("s = \"</scripts>\"")},
      {"two, each once",
       "<script>a()</script><script src=\"/x.js\"></script><script>b()</script><script>a()</script>",
       self + " " + Sha256Source("a()") + " " + Sha256Source("b()")},
      {"inside a comment", "<!-- <script>old()</script> --><p>", self},
      {"another element", "<scripts>x()</scripts><noscript>y</noscript>", self},
      {"never closed", "<script>tail()", self + " " + Sha256Source("tail()")},
      {"an unfinished tag", "<script type=\"module", self},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Directive(ContentSecurityPolicy(c.page), "script-src"), c.script_src);
  }

  // The rest of the policy, whatever the page.
  EXPECT_EQ(ContentSecurityPolicy("<p>"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; font-src 'self'; connect-src 'self'; object-src 'none'; "
            "base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
}

// Runs the console alone on a router over a built-in tree, behind a real server.
class FrontendTest : public ::testing::Test {
 protected:
  // The console under `base` on a tree of `files`.
  void Serve(std::string_view base, std::span<const web::BuiltinFile> files = kFiles) {
    // The old server goes first, before the router and tree it was built over are replaced, so
    // Serve can be called again within one test.
    server_.reset();
    router_ = std::make_unique<http::Router>();
    tree_ = std::make_unique<web::BuiltinTree>(files);
    InitFrontend(*router_, base, *tree_);
    server_ = std::make_unique<testing::RouterServer>(*router_);
  }

  // Builds the request by hand so any method, HEAD and DELETE included, and extra headers such as
  // Range or If-None-Match reach the server.
  httplib::Result Send(const std::string& method, const std::string& target,
                       const httplib::Headers& headers = {}) {
    httplib::Request request;
    request.method = method;
    request.path = target;
    request.headers = headers;
    // The result is empty when no response came back; callers assert on it before reading.
    return server_->Client().send(request);
  }

  // One request and the status and body it must get; a 404 is always the
  // plain-text "404".
  struct Exchange {
    std::string method, target;
    int status;
    std::string body;
  };

  void ExpectAnswers(std::span<const Exchange> exchanges) {
    for (const Exchange& e : exchanges) {
      SCOPED_TRACE(e.method + " " + e.target);
      auto answer = Send(e.method, e.target);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, e.status);
      EXPECT_EQ(answer->body, e.body);
      // Error answers, 404 and 500 alike, are plain text.
      if (e.status == 404 || e.status == 500) {
        EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }

  // Same order as in Serve: the server before the router it serves.
  void TearDown() override {
    server_.reset();
    router_.reset();
  }

  std::unique_ptr<web::BuiltinTree> tree_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<testing::RouterServer> server_;
};

TEST(ReplaceRelativePaths, SetsTheBaseBeforeTheFirstHeadEnd) {
  struct Case {
    std::string page, base, expected;
  };
  const Case kCases[] = {
      {"<head></head>", "/", "<head>\n\t<script>\n\t\twindow.__dynamic_base__ = \"\";\n\t</script></head>"},
      {"<head></head>", "/console",
       "<head>\n\t<script>\n\t\twindow.__dynamic_base__ = \"/console\";\n\t</script></head>"},
      {"<a href=\"/__dynamic_base__/x\"></head></head>", "/",
       "<a href=\"/x\">\n\t<script>\n\t\twindow.__dynamic_base__ = \"\";\n\t</script></head></head>"},
      {"/__dynamic_base__/a /__dynamic_base__/b</head>", "/console",
       "/console/a /console/b\n\t<script>\n\t\twindow.__dynamic_base__ = \"/console\";\n\t</script></head>"},
      {"no head end /__dynamic_base__/", "/", "no head end /"},
      {"</head>", "/a\"b</script>",
       "\n\t<script>\n\t\twindow.__dynamic_base__ = \"/a\\\"b\\u003c/script>\";\n\t</script></head>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.page + " at " + c.base);
    EXPECT_EQ(ReplaceRelativePaths(c.page, c.base), c.expected);
  }
}

TEST_F(FrontendTest, IndexPageIsToldItsBaseAndNeverCached) {
  Serve("/");
  auto index = Send("GET", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(index->get_header_value("Cache-Control"), "no-cache");
  // The body is exactly the rewrite of kIndex for base "/", so the placeholder prefix is gone from
  // the script path.
  EXPECT_EQ(index->body, ReplaceRelativePaths(kIndex, "/"));
  EXPECT_NE(index->body.find("src=\"/assets/index-B7xQ2k9a.js\""), std::string::npos);
  EXPECT_NE(index->body.find("\n\t<script>\n\t\twindow.__dynamic_base__ = \"\";\n\t</script></head>"),
            std::string::npos);

  // The shell under its own name comes as it is built.
  auto shell = Send("GET", "/index.html");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->status, 200);
  EXPECT_EQ(shell->body, kIndex);
  EXPECT_EQ(shell->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

// The text of the first script element of `page` that has no attributes.
std::string BareScriptText(const std::string& page) {
  // Looks only for the bare tag: the built script tag has attributes, so the match is the inserted
  // base script.
  const size_t open = page.find("<script>");
  if (open == std::string::npos) return "(no script)";
  const size_t start = open + std::string_view("<script>").size();
  const size_t end = page.find("</script>", start);
  // An unclosed script gives the same marker as none.
  if (end == std::string::npos) return "(no script)";
  return page.substr(start, end - start);
}

TEST_F(FrontendTest, PolicyAllowsTheBaseScriptOfTheServedPage) {
  std::string sources_at_root;
  // Each base is served in turn, and the hash in the policy is checked against the script text
  // actually sent.
  for (const std::string base : {"/", "/console"}) {
    SCOPED_TRACE(base);
    Serve(base);
    auto index = Send("GET", base);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->status, 200);
    const std::string script = BareScriptText(index->body);
    EXPECT_NE(script.find("window.__dynamic_base__"), std::string::npos) << index->body;
    const std::string policy = index->get_header_value("Content-Security-Policy");
    // The page's own files and its one inline script; nothing inline else.
    EXPECT_EQ(Directive(policy, "script-src"), "'self' " + Sha256Source(script)) << policy;
    EXPECT_EQ(Directive(policy, "frame-ancestors"), "'none'");
    EXPECT_EQ(Directive(policy, "default-src"), "'self'");
    EXPECT_EQ(Directive(policy, "object-src"), "'none'");
    EXPECT_EQ(Directive(policy, "base-uri"), "'self'");
    if (base == "/") {
      sources_at_root = Directive(policy, "script-src");
    } else {
      // The base is part of the script, so its hash differs.
      EXPECT_NE(Directive(policy, "script-src"), sources_at_root);
    }
  }

  // Without a console there is no inline script to allow.
  Serve("/", {});
  auto missing = Send("GET", "/");
  ASSERT_TRUE(missing);
  // With an empty tree the page answers 500, and the policy then lists only 'self'.
  EXPECT_EQ(missing->status, 500);
  EXPECT_EQ(Directive(missing->get_header_value("Content-Security-Policy"), "script-src"), "'self'");
}

TEST_F(FrontendTest, EveryAnswerKeepsTheBrowserOutOfFramesAndForeignScripts) {
  Serve("/");
  auto index = Send("GET", "/");
  ASSERT_TRUE(index);
  const std::string policy = index->get_header_value("Content-Security-Policy");
  ASSERT_FALSE(policy.empty());
  struct Case {
    std::string method, target;
    int status;
  };
  // Every kind of answer, from the listing and the redirect to the 404, must carry the very same
  // policy string as the index page, hash included.
  const Case kCases[] = {
      {"GET", "/", 200},
      {"GET", "/favicon.ico", 200},
      {"GET", "/assets/index-B7xQ2k9a.js", 200},
      {"HEAD", "/assets/404-9aZ_k3Lm.png", 200},
      {"GET", "/assets/", 200},        // the listing
      {"GET", "/assets/fonts", 301},
      {"GET", "/robots.txt", 200},     // the fallback's exact names
      {"GET", "/index.html", 200},
      {"GET", "/peers/list", 404},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = Send(c.method, c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->get_header_value("Content-Security-Policy"), policy);
    EXPECT_EQ(answer->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(answer->get_header_value("Referrer-Policy"), "no-referrer");
  }
  // A range of an asset too.
  auto range = Send("GET", "/assets/index-B7xQ2k9a.js", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->get_header_value("X-Frame-Options"), "DENY");
}

TEST_F(FrontendTest, ConsoleUnderAnotherBase) {
  Serve("/console");
  auto index = Send("GET", "/console");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("src=\"/console/assets/index-B7xQ2k9a.js\""), std::string::npos);
  EXPECT_NE(index->body.find("window.__dynamic_base__ = \"/console\";"), std::string::npos);

  // Only paths under the base reach the console; the root, /index.html and unprefixed assets are
  // 404.
  const Exchange kExchanges[] = {
      {"GET", "/console/assets/index-B7xQ2k9a.js", 200, std::string(kScript)},
      {"GET", "/console/favicon.ico", 200, std::string(kIcon)},
      {"GET", "/assets/index-B7xQ2k9a.js", 404, "404"},  // outside the base
      {"GET", "/", 404, "404"},
      {"GET", "/index.html", 404, "404"},
  };
  ExpectAnswers(kExchanges);
}

TEST_F(FrontendTest, IconIsServedAsIs) {
  Serve("/");
  auto icon = Send("GET", "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon->body, kIcon);
}

TEST_F(FrontendTest, WithoutABuiltConsoleThePagesFailAndTheRestIsMissing) {
  // With an empty tree the base page and the icon answer 500, while /index.html, the listing and
  // the assets fall through to 404.
  Serve("/", {});
  const Exchange kExchanges[] = {
      {"GET", "/", 500, "Internal Server Error"},
      {"GET", "/favicon.ico", 500, "Internal Server Error"},
      {"GET", "/index.html", 404, "404"},
      {"GET", "/assets/", 404, "404"},
      {"GET", "/assets/index-B7xQ2k9a.js", 404, "404"},
  };
  ExpectAnswers(kExchanges);
}

TEST_F(FrontendTest, AssetsCarryTypeAndCaching) {
  Serve("/");
  struct Case {
    std::string target, content_type, cache_control;
  };
  // One year in seconds (365 × 86400). In these cases the hashed names get it, while logo.svg,
  // LICENSE and the odd name get no-cache.
  const std::string kImmutable = "public, max-age=31536000, immutable";
  const Case kCases[] = {
      {"/assets/index-B7xQ2k9a.js", "text/javascript; charset=utf-8", kImmutable},
      {"/assets/index-Cq81_zPw.css", "text/css; charset=utf-8", kImmutable},
      {"/assets/404-9aZ_k3Lm.png", "image/png", kImmutable},
      {"/assets/fonts/inter-Ab12Cd34.woff2", "font/woff2", kImmutable},
      {"/assets/logo.svg", "image/svg+xml", "no-cache"},
      {"/assets/LICENSE", "text/plain; charset=utf-8", "no-cache"},  // sniffed
      {"/assets/%3Cb%3E&.txt", "text/plain; charset=utf-8", "no-cache"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    auto answer = Send("GET", c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(answer->get_header_value("Cache-Control"), c.cache_control);
    EXPECT_EQ(answer->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(answer->get_header_value("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  }

  // Each file's own strong tag, which revalidates it.
  auto script = Send("GET", "/assets/index-B7xQ2k9a.js");
  auto style = Send("GET", "/assets/index-Cq81_zPw.css");
  ASSERT_TRUE(script);
  ASSERT_TRUE(style);
  // The tag is web::EntityTag of the content and differs between the two files. Sending it back in
  // If-None-Match gives 304.
  const std::string tag = script->get_header_value("ETag");
  EXPECT_EQ(tag, web::EntityTag(kScript));
  EXPECT_NE(tag, style->get_header_value("ETag"));
  auto revalidated = Send("GET", "/assets/index-B7xQ2k9a.js", {{"If-None-Match", tag}});
  ASSERT_TRUE(revalidated);
  EXPECT_EQ(revalidated->status, 304);

  // Ranges and HEAD on the assets route too.
  auto range = Send("GET", "/assets/index-B7xQ2k9a.js", {{"Range", "bytes=0-6"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "console");
  auto head = Send("HEAD", "/assets/404-9aZ_k3Lm.png");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD reports the full length with an empty body.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(kPng.size()));
  EXPECT_EQ(head->body, "");
}

TEST_F(FrontendTest, AssetsDirectoryListsItsEntries) {
  Serve("/");
  auto listing = Send("GET", "/assets/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Links come in byte order of the raw names: '4', '<', 'L', 'f', 'i', 'l'. The href
  // percent-encodes the special characters while the text HTML-escapes them, and directories end
  // in '/'.
  const std::vector<std::string> kLinks = {
      "<a href=\"404-9aZ_k3Lm.png\">404-9aZ_k3Lm.png</a>",
      "<a href=\"%3Cb%3E%26.txt\">&lt;b&gt;&amp;.txt</a>",
      "<a href=\"LICENSE\">LICENSE</a>",
      "<a href=\"fonts/\">fonts/</a>",
      "<a href=\"index-B7xQ2k9a.js\">index-B7xQ2k9a.js</a>",
      "<a href=\"index-Cq81_zPw.css\">index-Cq81_zPw.css</a>",
      "<a href=\"logo.svg\">logo.svg</a>",
  };
  size_t at = 0;
  for (const std::string& link : kLinks) {
    SCOPED_TRACE(link);
    size_t found = listing->body.find(link, at);
    ASSERT_NE(found, std::string::npos) << listing->body;
    // Searching on from the last match checks the order without needing exact offsets.
    at = found;  // in name order
  }
  EXPECT_EQ(listing->body.find("inter-Ab12Cd34"), std::string::npos) << "only direct entries";

  auto fonts = Send("GET", "/assets/fonts/");
  ASSERT_TRUE(fonts);
  EXPECT_NE(fonts->body.find("<a href=\"inter-Ab12Cd34.woff2\">"), std::string::npos);

  // Without the final '/', relative links would resolve one level up.
  struct Redirect {
    std::string target, location;
  };
  // Relative Locations: from /assets, "assets/" resolves to /assets/.
  const Redirect kRedirects[] = {{"/assets", "assets/"}, {"/assets/fonts", "fonts/"}};
  for (const Redirect& r : kRedirects) {
    SCOPED_TRACE(r.target);
    auto answer = Send("GET", r.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 301);
    EXPECT_EQ(answer->get_header_value("Location"), r.location);
  }
}

TEST_F(FrontendTest, FallbackServesExactBuiltInNamesOnly) {
  Serve("/");
  // Only exact built-in names answer: no missing chunks, no trailing '/' on files, no dot
  // segments, no client routes and no paths under /dist. POST to the base is 404, yet a DELETE of
  // an exact name still gets the file.
  const Exchange kExchanges[] = {
      {"GET", "/robots.txt", 200, "User-agent: *\n"},
      {"GET", "/assets/index-NoSuch12.js", 404, "404"},  // a chunk that isn't there
      {"GET", "/assets/index-B7xQ2k9a.js/", 404, "404"}, // a file is no directory
      {"GET", "/assets/../index.html", 404, "404"},      // names are exact
      {"GET", "/peers/list", 404, "404"},                // a client route typed as a path
      {"GET", "/api/no/such/route", 404, "404"},
      {"POST", "/", 404, "404"},                         // the base with another method
      {"DELETE", "/assets/index-B7xQ2k9a.js", 200, std::string(kScript)},  // still an exact name
      {"GET", "/fonts/inter-Ab12Cd34.woff2", 404, "404"},
      {"GET", "/dist/index.html", 404, "404"},
  };
  ExpectAnswers(kExchanges);
}

// The whole route table: the console beside the API.
class ConsoleInRouteTableTest : public testing::ApiServerTest {};

// In the full table, /api/peers without a token answers with the API envelope at HTTP 200 and code
// 50401. Unknown API paths, client routes, internal paths and POST to the base all get the
// console's plain 404.
TEST_F(ConsoleInRouteTableTest, ApiRoutesStillAnswerAndTheRestFallsBack) {
  httplib::Client client = Client();
  // The API's own answer to a missing token, not the console's 404.
  auto peers = client.Get("/api/peers");
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->status, 200);
  // Parsed without exceptions; a non-JSON body fails the next check instead.
  nlohmann::json envelope = nlohmann::json::parse(peers->body, nullptr, false);
  ASSERT_TRUE(envelope.is_object()) << peers->body;
  EXPECT_EQ(envelope["code"], 50401);

  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  // Any answer but the console's 404 shows the health route is still reached.
  EXPECT_NE(health->body, "404");

  for (const std::string target : {"/api/unknown", "/peers/list", "/internal/hysteria/nothing"}) {
    SCOPED_TRACE(target);
    auto answer = client.Get(target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "404");
  }
  auto post_base = client.Post("/", "", "text/plain");
  ASSERT_TRUE(post_base);
  EXPECT_EQ(post_base->status, 404);
  EXPECT_EQ(post_base->body, "404");
}

}  // namespace
}  // namespace kelto::api
