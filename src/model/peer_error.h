// File: model/peer_error.h
//
// The domain error of the peer service: a code, the JSON name of the field
// concerned (may be empty) and a message, which is also the error's text. It
// travels as the payload of an ordinary Error, so it goes wherever errors go
// and is freed with them.
//
//   return MakePeerError("peer_name_taken", "name", fmt::format("пир с именем {} уже существует", q));
//   ...
//   if (std::optional<PeerError> why = AsPeerError(err)) FailField(c, why->Code, ...);
//
// Thread-safe: plain values.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"

namespace kelto {

struct PeerError {
  std::string Code;
  std::string Field;
  std::string Message;

  bool operator==(const PeerError&) const = default;
};

// The Error whose text is `message` and which carries the PeerError. Context
// added with Error::With keeps it recognisable by AsPeerError.
inline Error MakePeerError(std::string code, std::string field, std::string message) {
  std::string text = message;
  return Error::WithPayload(
      PeerError{.Code = std::move(code), .Field = std::move(field), .Message = std::move(message)},
      std::move(text));
}

// The PeerError that `err` is or wraps; nullopt for any other error.
inline std::optional<PeerError> AsPeerError(const Error& err) {
  if (const PeerError* found = err.payload<PeerError>()) return *found;
  return std::nullopt;
}

}  // namespace kelto
