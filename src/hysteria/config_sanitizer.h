// File: hysteria/config_sanitizer.h
//
// The sanitized copy of Hysteria2's configuration that administrators may
// download: the whole document with every secret value replaced by
// "<redacted>" and the secrets inside URLs removed, comments, key order,
// anchors and aliases kept (see yaml_writer.h for how it is written).
//
// What is secret:
// - the value (scalar, list or mapping, whole) of every key for which
//   isSecretKey holds (password, token, apiKey, clientSecretFile, ...); keys
//   of nested mappings stay;
// - every value of the mappings at "auth.userpass" and "acme.dns.config";
//   their keys stay;
// - inside any other text value: what sanitizeURLValue takes out of a URL;
// - in every comment: what redactSecretsInText masks in log text
//   ("# password: old" becomes "# password: <redacted>").
// Numbers, booleans and other typed scalars under ordinary keys are never
// touched. A value anchored in one place and used by alias under a secret
// key is redacted where it is defined.
//
//   Result<std::string> text = ExportHysteria2ConfigYaml();
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kelto {

// The file at HysteriaConfigPath(), read afresh and sanitized. Errors: the
// file-system error naming the path, or those of the sanitizer.
Result<std::string> ExportHysteria2ConfigYaml();

// Errors: "hysteria2 config is empty" for a text that is empty or only white
// space; the parser's text for YAML that does not parse.
Result<std::string> SanitizeHysteria2ConfigYaml(std::string_view yaml);

// True for the dotted paths whose every value is secret: "auth.userpass" and
// "acme.dns.config".
bool isSecretMapPath(std::string_view path);

}  // namespace kelto
