// The multipart/form-data reader: a table of bodies with what each must
// give, the limits at their edges, and one upload over real HTTP.
#include "http/multipart.h"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "http/context.h"
#include "http/router.h"
#include "http/server.h"
#include "util/cleanup.h"

namespace kelto::http {
namespace {

// The content type of every table case whose test is not about the header itself. Boundary "B"
// makes the delimiter lines "--B" and "--B--".
constexpr std::string_view kFormB = "multipart/form-data; boundary=B";

// The text with every "\n" turned into CRLF, so bodies read as they look.
std::string Crlf(std::string_view text) {
  // A '\r' only ever goes in front of a '\n'. Any '\r' already in the text is kept as it is, so
  // "a\r\n" becomes "a\r\r\n".
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// One complete part: the delimiter line, a Content-Disposition header with the given parameters,
// the empty line, the content, and the CRLF that the next delimiter needs in front of it. The
// default parameters name the field "file" with filename "peers.json", which is what Read asks for
// and prints.
std::string FilePart(std::string_view content, std::string_view disposition_params =
                                                   R"(name="file"; filename="peers.json")") {
  // The content is appended without Crlf, so its bytes reach the body exactly as written, stray CR
  // and LF included.
  return Crlf("--B\nContent-Disposition: form-data; " + std::string(disposition_params) + "\n\n") +
         std::string(content) + "\r\n";
}

// Like FilePart but with no filename parameter. When the named field is "file", the reader answers
// "not a file".
std::string FieldPart(std::string_view name, std::string_view value) {
  return Crlf("--B\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\n\n") +
         std::string(value) + "\r\n";
}

// The part before it already ended with CRLF, so X + kClose puts the closing delimiter right after
// a line end, where the reader looks for it.
const std::string kClose = "--B--\r\n";

// `text` without its last `bytes` bytes.
std::string Cut(const std::string& text, size_t bytes) { return text.substr(0, text.size() - bytes); }

// What a read gave, in one line: "peers.json:<content>" or the error's name.
std::string Read(std::string_view content_type, std::string body, size_t max_file_bytes = 1024,
                 bool is_cut = false, MultipartLimits limits = {}) {
  // Only the method, Content-Type, body and cut flag are set, so each case differs from the others
  // in nothing but these.
  Request request;
  request.method = "POST";
  // An empty content_type leaves the header out entirely, and the table expects "not multipart"
  // for that.
  if (!content_type.empty()) request.set_header("Content-Type", content_type);
  request.body = std::move(body);
  // is_cut marks a body the server stopped reading. FileLimit shows the reader then answers "too
  // big" whenever the body ends before the closing delimiter.
  request.body_cut = is_cut;
  // This overwrites whatever max_file_bytes the passed limits held, so callers set the file limit
  // only through the parameter.
  limits.max_file_bytes = max_file_bytes;
  Result<FormFile> file = ReadFormFile(request, "file", limits);
  // The result is filename, a colon, then the content. An empty file name therefore starts the
  // string with ':', as the last WellFormedBodies case expects.
  if (file.has_value()) return file->filename + ":" + std::string(file->content);
  const Error& err = file.error();
  if (err.Is(kNotMultipart)) return "not multipart";
  if (err.Is(kBadMultipartBoundary)) return "bad boundary";
  if (err.Is(kMalformedMultipart)) return "malformed";
  if (err.Is(kFormFieldMissing)) return "missing";
  if (err.Is(kFormFieldNotFile)) return "not a file";
  if (err.Is(kFormFileTooBig)) return "too big";
  // An error of any kind not listed above falls through to its message, so an unexpected error
  // shows its text in the failure.
  return "foreign error: " + err.message();
}

// A table row: a label for SCOPED_TRACE, the request body, and the string Read must return.
struct Case {
  const char* what;
  std::string body;
  std::string expected;
};

// Every row is sent under kFormB with Read's default file limit of 1024 bytes.
TEST(ReadFormFile, WellFormedBodies) {
  // Besides plain bodies, these rows pin what the reader passes over: a preamble, anything after
  // the closing delimiter, blanks after a delimiter, header case, other headers, filename*, and
  // delimiter-like text not preceded by CRLF. They also pin how it chooses: the first part named
  // "file" decides, even when it carries no filename and a later part does.
  const Case kCases[] = {
      {"one part", FilePart(R"([{"name":"alice1"}])") + kClose, R"(peers.json:[{"name":"alice1"}])"},
      {"several parts, preamble and epilogue",
       "this is the preamble\r\n" + FieldPart("note", "hi") + FilePart("abc") +
           FieldPart("other", "x") + kClose + "epilogue\r\n--B\r\nanything",
       "peers.json:abc"},
      {"closing delimiter without line end", FilePart("abc") + "--B--", "peers.json:abc"},
      {"blanks after the boundaries", Crlf("--B \t\nContent-Disposition: form-data; "
                                           "name=file; filename=a.json\n\nabc\n--B--  \n"),
       "a.json:abc"},
      {"header names in any case, other headers, blanks around values",
       Crlf("--B\ncontent-TYPE: application/json\nCONTENT-DISPOSITION:FORM-DATA ; "
            "Name=\"file\";  FILENAME=\"a.json\"  \n\nabc\n--B--\n"),
       "a.json:abc"},
      {"empty file", FilePart("") + kClose, "peers.json:"},
      {"content with CR, LF and the boundary not after a CRLF",
       FilePart("a\rb\nc--B\r\n-B\r\n--\r\n--C\r\nx--B--") + kClose,
       "peers.json:a\rb\nc--B\r\n-B\r\n--\r\n--C\r\nx--B--"},
      {"backslash escapes in a quoted file name",
       FilePart("x", R"(name="file"; filename="a\\b\"c.json")") + kClose, R"(a\b"c.json:x)"},
      {"file name with a directory and UTF-8, as sent",
       FilePart("x", "name=\"file\"; filename=\"C:/dir/\xd0\xbf.json\"") + kClose,
       "C:/dir/\xd0\xbf.json:x"},
      {"filename* is not read",
       FilePart("x", R"(name="file"; filename*=UTF-8''b.json; filename="a.json")") + kClose,
       "a.json:x"},
      {"the first part of the field wins",
       FilePart("first") + FilePart("second", R"(name="file"; filename="other.json")") + kClose,
       "peers.json:first"},
      {"field names match with case", FilePart("x", R"(name="File"; filename="a")") + kClose,
       "missing"},
      {"no such field", FieldPart("note", "hi") + kClose, "missing"},
      {"field without a file name", FieldPart("file", "plain") + kClose, "not a file"},
      {"only filename*", FilePart("x", R"(name="file"; filename*=UTF-8''b.json)") + kClose,
       "not a file"},
      {"a later file does not replace a first field that is no file",
       FieldPart("file", "plain") + FilePart("x") + kClose, "not a file"},
      {"an empty file name still makes a file", FilePart("", R"(name="file"; filename="")") + kClose,
       ":"},
  };
  for (const Case& c : kCases) {
    // All rows share one EXPECT_EQ, so the trace label is what tells a failure's row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Read(kFormB, c.body), c.expected);
  }
}

// Every body here is well typed with a valid boundary, so any failure is the reader's "malformed"
// and not a header error.
TEST(ReadFormFile, MalformedBodies) {
  // CRLF is required everywhere: a bare LF or CR in a delimiter or header line fails, as does a
  // folded header. A part must have exactly one Content-Disposition of type form-data with one
  // name. A broken part after the file still fails the read, so the whole body is checked, not
  // just the part up to the file.
  const Case kCases[] = {
      {"empty body", "", "malformed"},
      {"no opening delimiter", Crlf("Content-Disposition: form-data; name=\"file\"\n\nx\n") + kClose,
       "malformed"},
      {"closing delimiter before any part", kClose, "malformed"},
      {"boundary followed by more text", Crlf("--BC\nContent-Disposition: form-data; name=file; "
                                              "filename=a\n\nx\n--B--\n"),
       "malformed"},
      {"the delimiter inside content", FilePart("abc\r\n--Bx") + kClose, "malformed"},
      {"LF line ends",
       "--B\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\n\nx\n--B--\n",
       "malformed"},
      {"LF header end",
       "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\n\nx\r\n--B--\r\n",
       "malformed"},
      {"bare CR in a header line",
       "--B\r\nContent-Disposition: form-data;\r name=\"file\"; filename=\"a\"\r\n\r\nx\r\n--B--",
       "malformed"},
      {"part header without its empty line",
       Crlf("--B\nContent-Disposition: form-data; name=file; filename=a\n--B--\n"), "malformed"},
      {"no closing delimiter after the file", FilePart("abc"), "malformed"},
      {"body ends inside the file", Cut(FilePart("abcdef"), 5), "malformed"},
      {"body ends inside the closing delimiter", FilePart("abc") + "--B-", "malformed"},
      {"a later part never ends", FilePart("abc") + FieldPart("note", "x"), "malformed"},
      {"junk after the closing delimiter", FilePart("abc") + "--B--x\r\n", "malformed"},
      {"part without Content-Disposition", Crlf("--B\nContent-Type: text/plain\n\nx\n") + kClose,
       "malformed"},
      {"part without any header", Crlf("--B\n\nx\n") + kClose, "malformed"},
      {"Content-Disposition twice",
       Crlf("--B\nContent-Disposition: form-data; name=file; filename=a\n"
            "Content-Disposition: form-data; name=note\n\nx\n") + kClose,
       "malformed"},
      {"not form-data",
       Crlf("--B\nContent-Disposition: attachment; name=file; filename=a\n\nx\n") + kClose,
       "malformed"},
      {"no name", FilePart("x", R"(filename="a.json")") + kClose, "malformed"},
      {"name twice", FilePart("x", R"(name="file"; name="x"; filename="a")") + kClose, "malformed"},
      {"unterminated quote", FilePart("x", R"(name="file"; filename="a.json)") + kClose,
       "malformed"},
      {"parameter without value", FilePart("x", R"(name="file"; filename)") + kClose, "malformed"},
      {"blank before '='", FilePart("x", R"(name ="file"; filename="a")") + kClose, "malformed"},
      {"folded header line",
       Crlf("--B\nContent-Disposition: form-data;\n name=file; filename=a\n\nx\n") + kClose,
       "malformed"},
      {"header line without a colon",
       Crlf("--B\nContent-Disposition: form-data; name=file; filename=a\nX-Junk\n\nx\n") + kClose,
       "malformed"},
      {"malformed part after the file",
       FilePart("abc") + Crlf("--B\nContent-Type: text/plain\n\nx\n") + kClose, "malformed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Read(kFormB, c.body), c.expected);
  }
}

// One valid body is read under many Content-Type values, so only the header decides each row.
TEST(ReadFormFile, ContentTypeAndBoundary) {
  const std::string body = FilePart("abc") + kClose;
  // Seventy characters is the widest boundary that is accepted. Appending one more 'b' in the
  // table makes 71, which is "bad boundary".
  const std::string boundary70(70, 'b');
  struct ContentTypeCase {
    std::string content_type;
    std::string expected;
  };
  // The media type must be exactly multipart/form-data, matched without regard to case and with
  // blanks around it allowed; anything else is "not multipart". A form-data type whose boundary is
  // missing, empty, unclosed, repeated, too long, holds a character outside the allowed set, ends
  // in a blank inside quotes, or has no ';' before it, is "bad boundary".
  const ContentTypeCase kCases[] = {
      {"", "not multipart"},
      {"application/json", "not multipart"},
      {"multipart/mixed; boundary=B", "not multipart"},
      {"multipart/form-datax; boundary=B", "not multipart"},
      {"Multipart/Form-Data; BOUNDARY=B", "peers.json:abc"},
      {"multipart/form-data;boundary=\"B\"; charset=utf-8;", "peers.json:abc"},
      {"  multipart/form-data ; boundary=B  ", "peers.json:abc"},
      {"multipart/form-data", "bad boundary"},
      {"multipart/form-data; charset=utf-8", "bad boundary"},
      {"multipart/form-data; boundary=", "bad boundary"},
      {"multipart/form-data; boundary=\"\"", "bad boundary"},
      {"multipart/form-data; boundary=\"B", "bad boundary"},
      {"multipart/form-data; boundary=B; boundary=B", "bad boundary"},
      {"multipart/form-data; boundary=B@", "bad boundary"},
      {"multipart/form-data; boundary=\"B@\"", "bad boundary"},
      {"multipart/form-data; boundary=\"B \"", "bad boundary"},
      {"multipart/form-data; boundary=" + boundary70 + "b", "bad boundary"},
      {"multipart/form-data boundary=B", "bad boundary"},
  };
  for (const ContentTypeCase& c : kCases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(Read(c.content_type, body), c.expected);
  }

  // The widest boundaries: 70 characters, and every character RFC 2046
  // allows, blanks inside included (quoted, as a bare token cannot hold them).
  for (std::string boundary : {boundary70, std::string("0aZ'()+_,-./:=? x")}) {
    SCOPED_TRACE(boundary);
    // A fresh copy per boundary, so the second loop pass starts again from delimiters that still
    // use "B".
    std::string wide = body;
    // Each "--B" has its 'B' replaced by the wide boundary. The search resumes two bytes after the
    // match, inside the inserted text. For example, "--B--\r\n" becomes "--" + boundary +
    // "--\r\n", and neither test boundary contains "--B" to be found again.
    for (size_t at = wide.find("--B"); at != std::string::npos; at = wide.find("--B", at + 2)) {
      wide.replace(at + 2, 1, boundary);
    }
    // With every delimiter rewritten, the result must equal the read under "B".
    EXPECT_EQ(Read("multipart/form-data; boundary=\"" + boundary + "\"", wide), "peers.json:abc");
  }
}

// Rows pair a body with a file limit and cut flag, and show where "too big" wins over "malformed".
TEST(ReadFormFile, FileLimit) {
  // Ten bytes, so a limit of 10 sits exactly at the content's size.
  const std::string ten = "0123456789";
  struct LimitCase {
    const char* what;
    std::string body;
    size_t max_file_bytes;
    bool is_cut;
    std::string expected;
  };
  // A file of exactly max_file_bytes passes, and one more byte is "too big", also at limit 0. Once
  // the file passes the limit, the rest of the body is not checked. A cut body that ends anywhere
  // before the closing delimiter is "too big" rather than malformed. A cut after it still yields
  // the file, and a fault before the cut stays "malformed".
  const LimitCase kCases[] = {
      {"exactly the limit", FilePart(ten) + kClose, 10, false, "peers.json:" + ten},
      {"one byte over", FilePart(ten + "x") + kClose, 10, false, "too big"},
      {"empty file at limit 0", FilePart("") + kClose, 0, false, "peers.json:"},
      {"one byte at limit 0", FilePart("x") + kClose, 0, false, "too big"},
      // Past the limit nothing more is read: what follows is never looked at.
      {"over the limit and never ending", FilePart(ten + std::string(100, 'x')), 10, false,
       "too big"},
      {"over the limit, a broken part after it",
       FilePart(ten + "x") + Crlf("--B\nX-Junk\n\n"), 10, false, "too big"},
      {"other fields are not held to the file limit",
       FieldPart("note", std::string(100, 'n')) + FilePart(ten) + kClose, 10, false,
       "peers.json:" + ten},
      // A cut body: the client sent more than the route reads.
      {"cut inside the file", Cut(FilePart(ten), 5), 1024, true, "too big"},
      {"cut inside the header of a part before the file",
       Crlf("--B\nContent-Disposition: form-data; name=note\n"), 1024, true, "too big"},
      {"cut after the file, before the closing delimiter", FilePart(ten) + "--B", 1024, true,
       "too big"},
      {"cut after the closing delimiter", FilePart(ten) + kClose + "epilo", 1024, true,
       "peers.json:" + ten},
      {"cut, but broken before the cut", Crlf("--B\nX-Junk\n\n") + "abc", 1024, true, "malformed"},
  };
  for (const LimitCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each row sets both the file limit and the cut flag; the part and header limits stay at their
    // defaults.
    EXPECT_EQ(Read(kFormB, c.body, c.max_file_bytes, c.is_cut), c.expected);
  }
}

// The default part count and part header size limits, each met exactly and then passed by one.
TEST(ReadFormFile, PartAndHeaderLimits) {
  std::string sixteen;
  // Fifteen fields plus the file make sixteen parts, which is read. One more field makes
  // seventeen, which is "malformed".
  for (int i = 0; i < 15; ++i) sixteen += FieldPart("note" + std::to_string(i), "v");
  sixteen += FilePart("abc");
  EXPECT_EQ(Read(kFormB, sixteen + kClose), "peers.json:abc");
  EXPECT_EQ(Read(kFormB, sixteen + FieldPart("one-more", "v") + kClose), "malformed");
  // The file comes first, yet the parts after it still count.
  std::string many = FilePart("abc");
  // Each empty field adds only a few bytes, so it is the number of parts, not the body's size,
  // that fails here.
  for (int i = 0; i < 10'000; ++i) many += FieldPart("n", "");
  EXPECT_EQ(Read(kFormB, many + kClose), "malformed");

  // A header section of exactly the limit: its lines with their CRLFs.
  const std::string prefix = "Content-Disposition: form-data; name=\"file\"; filename=\"";
  // The suffix closes the filename quote and ends the header line with its CRLF. The empty line's
  // CRLF is not part of the counted section.
  const std::string suffix = "\"\r\n";
  // Taken from the defaults, so the test follows any change to the limit.
  const size_t limit = MultipartLimits{}.max_part_header_bytes;
  // For a limit L the name holds L − 55 − 3 bytes, 55 and 3 being the lengths of prefix and
  // suffix. The header line is then exactly L bytes long.
  const std::string name(limit - prefix.size() - suffix.size(), 'n');
  // The file name is the run of 'n's, so a successful read gives that name, a colon, and "abc".
  const std::string at_limit = "--B\r\n" + prefix + name + suffix + "\r\nabc\r\n" + kClose;
  EXPECT_EQ(Read(kFormB, at_limit), name + ":abc");
  // One extra 'n' puts the header section one byte over the limit.
  const std::string over = "--B\r\n" + prefix + name + "n" + suffix + "\r\nabc\r\n" + kClose;
  EXPECT_EQ(Read(kFormB, over), "malformed");
  // Also when the body is cut: the header is too long whatever was not read.
  EXPECT_EQ(Read(kFormB, over, 1024, /*is_cut=*/true), "malformed");
}

// Shows that content points into request.body instead of holding a copy. A FormFile is therefore
// usable only while its request's body is alive and unchanged.
TEST(ReadFormFile, ContentIsAViewIntoTheBody) {
  Request request;
  request.set_header("Content-Type", kFormB);
  request.body = FieldPart("note", "hi") + FilePart("abc") + kClose;
  // Only the file limit is given, and 16 bytes leaves room for the three-byte file.
  Result<FormFile> file = ReadFormFile(request, "file", {.max_file_bytes = 16});
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // Compares addresses, not text: the view must start at the file's bytes inside the body.
  EXPECT_EQ(file->content.data(), request.body.data() + request.body.find("abc"));
  EXPECT_EQ(file->content.size(), 3u);
}

// What a real client sends, through the server: the route reads up to its
// body limit and the reader takes the file out.
TEST(ReadFormFile, UploadOverHttp) {
  // The file limit of both the reader and the rows below. The route's body limit is set to twice
  // it.
  constexpr size_t kMaxFile = 4096;
  Router router;
  router.Group("/").POST(
      "/upload",
      [](Context& c) {
        // The handler runs on the server's own request. Any error goes back as its message with
        // status 400, which the rows compare to kFormFileTooBig's message.
        Result<FormFile> file = ReadFormFile(c.request(), "file", {.max_file_bytes = kMaxFile});
        if (!file.has_value()) return c.Data(400, "text/plain", file.error().message());
        c.Data(200, "text/plain", file->filename + "|" + std::string(file->content));
      },
      RouteOptions{.body_limit = 2 * kMaxFile});
  Server server(router, ServerOptions{});
  ASSERT_TRUE(server.Bind().has_value());
  // Serve blocks, so it runs on its own thread. The Cleanup below shuts the server down and joins
  // that thread when the test ends, a failed ASSERT included.
  std::thread loop([&] { (void)server.Serve(); });
  Cleanup stop([&] {
    EXPECT_TRUE(server.Shutdown(std::chrono::seconds(3)).has_value());
    loop.join();
  });

  // The content mixes CRLF, "--" and delimiter-like text with a NUL and two high bytes, all of
  // which must come back unchanged.
  std::string binary = "[{\"name\":\"alice1\"}]\r\n--\r\n";
  // The NUL is pushed on its own because a "\0" inside a literal would end the text that +=
  // copies.
  binary.push_back('\0');
  binary += "\xff\xfe--cpp-httplib-multipart-data-";
  struct UploadCase {
    const char* what;
    std::string content;
    int status;
    std::string body;
  };
  const UploadCase kCases[] = {
      {"a small file", binary, 200, "peers.json|" + binary},
      {"exactly the file limit", std::string(kMaxFile, 'x'), 200,
       "peers.json|" + std::string(kMaxFile, 'x')},
      {"over the file limit, within the body limit", std::string(kMaxFile + 1, 'x'), 400,
       std::string(kFormFileTooBig.message())},
      {"over the body limit", std::string(3 * kMaxFile, 'x'), 400,
       std::string(kFormFileTooBig.message())},
  };
  for (const UploadCase& c : kCases) {
    SCOPED_TRACE(c.what);
    httplib::Client client("127.0.0.1", server.port());
    // A plain field comes first, then the file, then a second "file" part. The reader takes the
    // first "file" part, so every answer names peers.json and never "second".
    const httplib::MultipartFormDataItems items = {
        {"note", "hello", "", ""},
        {"file", c.content, "peers.json", "application/json"},
        {"file", "second", "ignored.json", "application/json"},
    };
    auto answer = client.Post("/upload", items);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // On failure the body is the error's message text, so both outcomes are compared as plain
    // strings.
    EXPECT_EQ(answer->body, c.body);
  }
}

}  // namespace
}  // namespace kelto::http
