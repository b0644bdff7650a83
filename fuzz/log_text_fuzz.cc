// The log masking on arbitrary bytes. Besides not crashing or blowing up on
// long inputs (the patterns run in linear time):
// - the same bytes always mask the same way;
// - text with neither ':' nor '=' holds nothing to mask (no URL, no
//   assignment) and comes back unchanged;
// - lines are masked on their own: text, a line break and more text mask to
//   the two masked texts joined by that line break;
// - a credential planted in one of the forms below never comes out, neither
//   whole nor in part. It stands either on a line of its own between two
//   parts of the input, or on one line amid input text that holds no
//   separator, quote or "@" (which nothing masks). The forms are the
//   spellings seen in logs (assignments, quoted values, JSON, JSON inside
//   a JSON line's message, authorization schemes, URLs readable or not);
//   those written with kAnyName take each of kSecretNames in turn, so that
//   every kind of secret name is planted in every shape.
// The input's first byte picks the form and the placement, the next bytes
// (up to a 0 byte, at most 16) the pieces the secret is made of, and the
// rest is the text around it; a hash of everything after the first byte
// picks the name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "service/logs/log_text.h"

namespace {

using kelto::service::SanitizeLogText;

[[noreturn]] void Fault(const char* what, std::string_view input, std::string_view output = {}) {
  std::fprintf(stderr, "log_text_fuzz: %s\n  input:  %.*s\n  output: %.*s\n", what,
               static_cast<int>(input.size()), input.data(), static_cast<int>(output.size()),
               output.data());
  std::abort();
}

// A credential as it shows in a log: the text before the secret, the text
// after it, and the pieces that its value may hold besides letters, digits
// and kPlainPieces (for quoted forms, each escape whole as that quoting
// writes it).
struct Form {
  std::string_view before;
  std::string_view after;
  std::vector<std::string_view> pieces;
};

// Where a form's text holds this, the planted name goes.
constexpr std::string_view kAnyName = "@NAME@";

// Names that make a value secret, as programs spell them: every word that
// marks a secret (password, passwd, passphrase, secret, token, credential,
// apikey, api_key, privatekey, private_key, accesskey, access_key,
// secretkey, secret_key, authorization, cookie, bearer, signature), alone
// and inside longer names, in any letter case. Written here apart from the
// masking's own list, so that a word dropped there shows.
constexpr std::string_view kSecretNames[] = {
    "password",      "DB_PASSWORD",   "userPassword2",     "passwd",
    "db_passwd",     "passphrase",    "gpgPassphrase",     "secret",
    "client_secret", "clientSecretFile", "token",          "X-Auth-Token",
    "x-access_token-v2", "credential", "CREDENTIALS",      "apikey",
    "apiKey",        "x_api_key",     "privatekey",        "PrivateKey",
    "private_key_pem", "accesskey",   "accessKeyId",       "aws_access_key_id",
    "secretkey",     "SecretKey",     "secret_key",        "authorization",
    "Proxy-Authorization", "cookie",  "Set-Cookie",        "bearer",
    "signature",     "requestSignature",
};

constexpr std::string_view kPlainPieces[] = {"a", "B", "7", "-", "_", ".", "~",
                                             "+", "*", "!", "$", "(", ")"};

const std::vector<Form>& Forms() {
  static const std::vector<Form> forms = {
      // Unquoted assignments.
      {"password=", "", {"/", "%", "=", ":", R"(\x)"}},
      {"login password: ", " ok", {"=", ":", "?", "#"}},
      {"api_key = ", ";", {"%"}},
      {"X-Auth-Token:", ",", {}},
      {"Authorization: Bearer ", "", {"="}},
      {"Set-Cookie: sid=", "; Path=/", {}},
      {R"({"msg":"login secret=)", R"("})", {R"(\\)", R"(\u0026)"}},
      // Quoted assignments.
      {R"(req={"password":")", R"("})", {" ", R"(\")", R"(\\)", "'", "&", ",", ";"}},
      {R"({"password":")", R"("})", {" ", R"(\")", "<", ">"}},
      {R"({"user": "bob", "client_secret" : ")", R"(", "n": 1})", {" ", R"(\")"}},
      {R"(password=")", R"(")", {" ", "\t", R"(\")", "'", "="}},
      {R"(password: ")", R"(")", {" ", R"(\")", ":"}},
      {"passphrase='", "'", {" ", R"(\')", "\""}},
      {R"(Authorization: "Bearer )", R"(")", {" "}},
      // A JSON string inside the message of a JSON line: its escapes are
      // escaped once more (\\\" is its quote, \\\\ its backslash).
      {R"({"msg":"req={\"password\":\")", R"(\"}"})",
       {" ", R"(\\\\)", R"(\\\")", R"(\\n)", R"(\u003c)", R"(\n)"}},
      {R"({"msg":"password: \")", R"(\" sent"})", {" ", R"(\\\")", "'"}},
      {R"({"msg":"token=\")", R"(\""})", {" ", R"(\\\\)"}},
      // URLs, readable or not.
      {"fetch https://user:", "@host.example/p.", {"%41", ";", "&", "="}},
      {"http://admin:", "@10.0.0.1/", {"%", "%zz", "@", ":"}},
      {"dial socks5://bob:", "@host:1080 failed", {" ", "%", "@", ":"}},
      {"redis://", "@cache:6379/0", {":", "%"}},
      {"callback https://h.example/cb?code=1&access_token=", "&x=2", {"%41", "%", ";"}},
      {"GET https://h.example:port/cb?z=1&signature=", "#top", {"%"}},
      {R"({"msg":"dial \"socks5://bob:)", R"(@h\""})", {" ", "%"}},
      {R"({"msg":"GET https://h/p?a=1\u0026access_token=)", R"("})", {"%"}},
      // Every secret name in each shape of an assignment.
      {"@NAME@=", " next", {"/", "%", "=", ":"}},
      {"@NAME@: ", ", next", {"=", ":", "?", "#"}},
      {"@NAME@ :", "&x=1", {"%"}},
      {"@NAME@=Bearer ", "", {"="}},
      {"@NAME@: Basic ", " ok", {"="}},
      {"@NAME@ = digest ", ";", {"="}},
      {R"(@NAME@=")", R"(" ok)", {" ", "\t", R"(\")", "'", "="}},
      {R"({"user": "bob", "@NAME@" : ")", R"(", "n": 1})", {" ", R"(\")", R"(\\)", "<"}},
      {"{'@NAME@': '", "', 'user': 'bob'}", {" ", R"(\')", "\""}},
      {R"("@NAME@": "Bearer )", R"(")", {" "}},
      {R"(@NAME@: Bearer ")", R"(" next)", {" ", R"(\")"}},
      {R"({"msg":"{\"@NAME@\":\")", R"(\",\"n\":1}"})", {" ", R"(\\\\)", R"(\\\")"}},
      {R"({"msg":"@NAME@=)", R"( sent"})", {R"(\\)", R"(\u0026)"}},
      {"GET https://h.example/p?a=1&@NAME@=", "&b=2 200", {"%41", "%", ";"}},
      {"GET https://h.example:bad/p?a=1;@NAME@=", "&b=2 200", {"%41", "%"}},
  };
  return forms;
}

// The secret's fixed parts: its start, its middle and its end. None of them
// is in a form, a piece or a mask, so the text around the secret cannot
// make them up.
constexpr std::string_view kSecretParts[] = {"Q7", "Y8", "Z9"};

size_t Count(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// `text` without the bytes that could start or join an assignment, a URL
// or a quoted string, without line breaks, and without the letters of the
// secret's fixed parts.
std::string Inert(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (std::string_view(":=\"'`\\@<>\r\n").find(c) != std::string_view::npos) c = '_';
    if (c == 'Q' || c == 'Y' || c == 'Z') c = 'q';
  }
  return out;
}

// FNV-1a.
uint64_t Hash(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

std::string WithName(std::string_view text, std::string_view name) {
  std::string out(text);
  if (size_t at = out.find(kAnyName); at != std::string::npos) out.replace(at, kAnyName.size(), name);
  return out;
}

void CheckPlanted(std::string_view input) {
  const std::vector<Form>& forms = Forms();
  const auto choice = static_cast<unsigned char>(input[0]);
  const Form& form = forms[(choice >> 1) % forms.size()];
  const bool own_line = (choice & 1) == 0;
  const std::string_view name = kSecretNames[Hash(input.substr(1)) % std::size(kSecretNames)];

  // The secret: its start, half of the chosen pieces, its middle, the other
  // half, its end.
  std::string_view rest = input.substr(1);
  size_t count = 0;
  while (count < rest.size() && count < 16 && rest[count] != '\0') ++count;
  std::string secret(kSecretParts[0]);
  for (size_t i = 0; i < count; ++i) {
    if (i == count / 2) secret += kSecretParts[1];
    const size_t pick = static_cast<unsigned char>(rest[i]) %
                        (std::size(kPlainPieces) + form.pieces.size());
    secret += pick < std::size(kPlainPieces) ? kPlainPieces[pick]
                                             : form.pieces[pick - std::size(kPlainPieces)];
  }
  if (count == 0) secret += kSecretParts[1];
  secret += kSecretParts[2];
  rest.remove_prefix(count);
  const std::string planted = WithName(form.before, name) + secret + WithName(form.after, name);
  const std::string_view prefix = rest.substr(0, rest.size() / 2);
  const std::string_view suffix = rest.substr(rest.size() / 2);

  std::string text;
  std::string masked;
  if (own_line) {
    text = std::string(prefix) + "\n" + planted + "\n" + std::string(suffix);
    masked = SanitizeLogText(text);
    const std::string masked_line = SanitizeLogText(planted);
    if (masked != SanitizeLogText(prefix) + "\n" + masked_line + "\n" + SanitizeLogText(suffix)) {
      Fault("a line was masked differently beside other lines", text, masked);
    }
    // The line is masked as if alone, so the secret must be gone from it.
    for (std::string_view part : kSecretParts) {
      if (Count(masked_line, part) > 0) Fault("the planted secret survived", text, masked);
    }
  } else {
    text = Inert(prefix) + " " + planted + " " + Inert(suffix);
    masked = SanitizeLogText(text);
    for (std::string_view part : kSecretParts) {
      if (Count(masked, part) > 0) Fault("the planted secret survived", text, masked);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string masked = SanitizeLogText(input);
  if (SanitizeLogText(input) != masked) Fault("masked two ways", input, masked);
  if (input.find_first_of(":=") == std::string_view::npos && masked != input) {
    Fault("changed text that has nothing to mask", input, masked);
  }

  const kelto::service::TrailingPunctuation split = kelto::service::splitTrailingPunctuation(input);
  if (split.rest.size() + split.tail.size() != input.size() ||
      std::string(split.rest) + std::string(split.tail) != input) {
    Fault("split does not add up to the text", input);
  }
  if (!split.rest.empty() &&
      std::string_view(".,;:)]}!?").find(split.rest.back()) != std::string_view::npos) {
    Fault("punctuation left at the end of the rest", input);
  }

  if (!input.empty()) CheckPlanted(input);
  return 0;
}
