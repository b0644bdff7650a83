// File: util/error.h
//
// Error values and Result<T>. An Error is a message for humans plus, when it
// was made from a FixedError, the identity of that fixed error, so callers can
// branch on `err.Is(kSomething)` without comparing texts.
//
//   Result<Peer> FindPeer(int64_t id) {
//     Peer peer = TRY(LoadPeer(id));
//     if (peer.disabled) return Fail(kPeerDisabled);
//     return peer;
//   }
//
// An error may also carry one structured payload beside its text (a domain
// error's code and field, say), read back by its type:
//
//   Error err = Error::WithPayload(Rejection{.code = "taken"}, "name taken");
//   if (const Rejection* why = err.payload<Rejection>()) ...
//
// The payload lives as long as the last copy of the error and no longer.
//
// Errors are plain values: safe to copy and to read from many threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelto {

class FixedError;

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error with text `message` that carries `payload`.
  template <typename P>
  static Error WithPayload(P payload, std::string message) {
    Error err{std::move(message)};
    err.payload_ = std::make_shared<const Holder<P>>(std::move(payload));
    return err;
  }

  const std::string& message() const { return message_; }

  // The payload when it is a P; null for none or another type.
  template <typename P>
  const P* payload() const {
    auto* holder = dynamic_cast<const Holder<P>*>(payload_.get());
    return holder == nullptr ? nullptr : &holder->value;
  }

  // True when this error was made from `fixed`, directly or through With().
  bool Is(const FixedError& fixed) const { return origin_ == &fixed; }
  const FixedError* origin() const { return origin_; }

  // Returns "context: message" with the same origin and payload.
  Error With(std::string_view context) const;

 private:
  friend class FixedError;

  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <typename P>
  struct Holder final : HolderBase {
    explicit Holder(P v) : value(std::move(v)) {}
    const P value;
  };

  std::string message_;
  const FixedError* origin_ = nullptr;  // null for one-off errors
  std::shared_ptr<const HolderBase> payload_;  // immutable, shared by copies
};

// One named object per fixed error; its address is its identity.
class FixedError {
 public:
  constexpr explicit FixedError(std::string_view message) : message_(message) {}
  FixedError(const FixedError&) = delete;
  FixedError& operator=(const FixedError&) = delete;

  std::string_view message() const { return message_; }
  operator Error() const {  // NOLINT: implicit on purpose, `return kNotFound;`
    Error err{std::string(message_)};
    err.origin_ = this;
    return err;
  }

 private:
  std::string_view message_;
};

inline Error Error::With(std::string_view context) const {
  Error err{std::string(context) + ": " + message_};
  err.origin_ = origin_;
  err.payload_ = payload_;
  return err;
}

// A value or the reason it is missing. [[nodiscard]] because std::expected is
// not marked so in this standard library.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Error& err) : Base(std::unexpected(err)) {}          // NOLINT
  Result(Error&& err) : Base(std::unexpected(std::move(err))) {}   // NOLINT
  Result(const FixedError& err) : Base(std::unexpected(Error(err))) {}  // NOLINT
  Result(std::unexpected<Error> err) : Base(std::move(err)) {}     // NOLINT
};

// Result of an operation that yields nothing but can fail.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Fail(const FixedError& err) { return std::unexpected(Error(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

inline Status Ok() { return {}; }

// The generic internal failure of any layer ("system error"): a storage
// failure of a record operation, a request to a local service that could not
// be built or decoded. Whoever returns it has logged the cause first; callers
// test it by identity.
inline constexpr FixedError kSystemError{"system error"};

}  // namespace kelto

// TRY(expr): evaluates a Result once; on error returns the error from the
// enclosing function, otherwise yields the value.
// NOTE: a GNU statement expression; it cannot be used in constructors or in
// lambdas without an explicit return type.
#define TRY(expr)                                                     \
  ({                                                                  \
    auto _kelto_try_result = (expr);                                  \
    if (!_kelto_try_result.has_value()) {                             \
      return ::std::unexpected(std::move(_kelto_try_result).error()); \
    }                                                                 \
    ::kelto::internal::TryValue(std::move(_kelto_try_result));        \
  })

namespace kelto::internal {
template <typename R>
auto TryValue(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return std::move(*r);
  }
}
}  // namespace kelto::internal
