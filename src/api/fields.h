// File: api/fields.h
//
// Field declarations of request objects. A request object lists each of its
// fields once, in a static `Fields()`: the C++ member, the JSON key (also the
// query parameter name), the validation rules and the normalisation. The
// query binder, the JSON decoder, the normaliser and the validator all walk
// that one list, in declaration order.
//
//   struct LogDto {
//     std::optional<int64_t> num_line;
//     static constexpr auto Fields() {
//       return std::tuple{Field(&LogDto::num_line, "numLine", "omitempty,min=1,max=300",
//                               Normalization::kZeroToNil)};
//     }
//   };
//
// Every field is a std::optional: an absent key stays absent, so that the
// rule `required` can tell a missing value from a zero one. Supported field
// types: optional int64_t, std::string, bool, and optional vectors of
// std::string, int64_t or another request object. `Embed<Base>()` places the
// fields of a base class (the object derives from it) at that position.
//
// Rules are a comma-separated list checked in order: `required`, `omitempty`,
// `min=N`, `max=N`, `len=N`, `gt=N`, `oneof=a b c`, and custom rules
// registered by name with the validator (no parameter). Field() is consteval:
// a rule that does not fit the field's type, a malformed parameter or a
// normalisation of the wrong type stops the build at the declaration.
//
// Thread-safe: declarations are compile-time constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kelto::api {

// What happens to a field's value after binding and before validation.
enum class Normalization {
  kNone,
  kTrim,        // text: surrounding white space removed; stays present
  kBlankToNil,  // text: trimmed; blank becomes absent (blankToNil)
  kEmptyToNil,  // text: empty becomes absent; never trimmed
  kZeroToNil,   // integer: 0 becomes absent
};

enum class FieldKind { kText, kInteger, kBool, kTextList, kIntegerList, kObjectList };

// A type whose fields are declared with a static Fields().
template <typename T>
concept RequestObject = requires { std::tuple_size<decltype(T::Fields())>::value; };

// A type that offers its own normalisation step, run after the declared one.
template <typename T>
concept Normalizable = requires(T& value) { value.Normalize(); };

template <typename Member>
struct FieldTraits {
  static constexpr bool kSupported = false;
};
template <>
struct FieldTraits<std::optional<std::string>> {
  static constexpr bool kSupported = true;
  static constexpr FieldKind kKind = FieldKind::kText;
};
template <>
struct FieldTraits<std::optional<int64_t>> {
  static constexpr bool kSupported = true;
  static constexpr FieldKind kKind = FieldKind::kInteger;
};
template <>
struct FieldTraits<std::optional<bool>> {
  static constexpr bool kSupported = true;
  static constexpr FieldKind kKind = FieldKind::kBool;
};
template <>
struct FieldTraits<std::optional<std::vector<std::string>>> {
  static constexpr bool kSupported = true;
  static constexpr FieldKind kKind = FieldKind::kTextList;
};
template <>
struct FieldTraits<std::optional<std::vector<int64_t>>> {
  static constexpr bool kSupported = true;
  static constexpr FieldKind kKind = FieldKind::kIntegerList;
};
template <RequestObject Element>
struct FieldTraits<std::optional<std::vector<Element>>> {
  static constexpr bool kSupported = true;
  static constexpr FieldKind kKind = FieldKind::kObjectList;
};

// One declared field of `Owner`.
template <typename Owner, typename Member>
struct FieldSpec {
  using OwnerType = Owner;
  using MemberType = Member;
  static constexpr FieldKind kKind = FieldTraits<Member>::kKind;

  Member Owner::*member;
  std::string_view json;           // JSON key; text after a comma is ignored
  std::string_view rules;          // "required,min=6,max=32"
  Normalization normalization;
  std::string_view declared_name;  // used when the JSON key is empty or "-"
};

// The fields of `Base` (a base class of the declaring object), in place.
template <typename Base>
struct EmbedSpec {
  using BaseType = Base;
};

namespace internal {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Base-10 int64 with an optional sign; nullopt on anything else.
constexpr std::optional<int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  size_t i = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  constexpr int64_t kMin = INT64_MIN;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// One rule of a rule list: "min=6" gives name "min", param "6".
struct RuleToken {
  std::string_view name;
  std::string_view param;
  bool has_param = false;
};

// Walks a comma-separated rule list.
class RuleReader {
 public:
  constexpr explicit RuleReader(std::string_view rules) : rest_(rules), done_(rules.empty()) {}

  // Stores the next rule in `token`; false when the list is exhausted.
  constexpr bool Next(RuleToken& token) {
    if (done_) return false;
    size_t comma = rest_.find(',');
    std::string_view part = rest_.substr(0, comma);
    if (comma == std::string_view::npos) {
      done_ = true;
    } else {
      rest_ = rest_.substr(comma + 1);
    }
    size_t equals = part.find('=');
    token.name = part.substr(0, equals);
    token.has_param = equals != std::string_view::npos;
    token.param = token.has_param ? part.substr(equals + 1) : std::string_view();
    return true;
  }

 private:
  std::string_view rest_;
  bool done_;
};

constexpr bool IsRuleName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && IsDigit(c))) return false;
  }
  return true;
}

constexpr bool IsSizeRule(std::string_view name) {
  return name == "min" || name == "max" || name == "len" || name == "gt";
}

constexpr bool IsBuiltinRule(std::string_view name) {
  return name == "required" || name == "omitempty" || IsSizeRule(name) || name == "oneof";
}

constexpr bool IsListKind(FieldKind kind) {
  return kind == FieldKind::kTextList || kind == FieldKind::kIntegerList ||
         kind == FieldKind::kObjectList;
}

// Splits the blank-separated values of `oneof`; calls `each` per value until
// it returns false.
template <typename Each>
constexpr bool ForEachWord(std::string_view text, Each each) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start && !each(text.substr(start, i - start))) return false;
  }
  return true;
}

// Null when `rules` fit a field of `kind`, else the reason.
constexpr const char* CheckRules(std::string_view rules, FieldKind kind) {
  RuleReader reader(rules);
  RuleToken token;
  while (reader.Next(token)) {
    if (!IsRuleName(token.name)) return "malformed rule name";
    if (!IsBuiltinRule(token.name)) {
      if (token.has_param) return "custom rules take no parameter";
      continue;
    }
    if (token.name == "required" || token.name == "omitempty") {
      if (token.has_param) return "rule takes no parameter";
      continue;
    }
    if (!token.has_param || token.param.empty()) return "rule needs a parameter";
    if (kind == FieldKind::kBool) return "no size or value rule applies to a bool";
    if (IsSizeRule(token.name)) {
      std::optional<int64_t> bound = ParseDecimal(token.param);
      if (!bound) return "parameter is not an integer";
      if (kind != FieldKind::kInteger && *bound < 0) return "a length cannot be negative";
      continue;
    }
    // oneof
    if (IsListKind(kind)) return "oneof does not apply to a list";
    bool has_word = false;
    bool words_ok = ForEachWord(token.param, [&](std::string_view word) {
      has_word = true;
      return kind != FieldKind::kInteger || ParseDecimal(word).has_value();
    });
    if (!has_word || !words_ok) return "oneof needs values of the field's type";
  }
  return nullptr;
}

constexpr std::string_view FirstPart(std::string_view json) {
  return json.substr(0, json.find(','));
}

}  // namespace internal

// Declares one field. Evaluated at compile time; a declaration fault is a
// build error pointing at the offending call.
template <typename Owner, typename Member>
consteval FieldSpec<Owner, Member> Field(Member Owner::*member, std::string_view json,
                                         std::string_view rules = {},
                                         Normalization normalization = Normalization::kNone,
                                         std::string_view declared_name = {}) {
  static_assert(FieldTraits<Member>::kSupported, "unsupported request field type");
  constexpr FieldKind kind = FieldTraits<Member>::kKind;
  // A throw in a consteval function is a compile error; the text names the fault.
  if (const char* fault = internal::CheckRules(rules, kind)) throw fault;
  bool is_text = kind == FieldKind::kText;
  switch (normalization) {
    case Normalization::kNone:
      break;
    case Normalization::kTrim:
    case Normalization::kBlankToNil:
    case Normalization::kEmptyToNil:
      if (!is_text) throw "text normalisation on a field that is not text";
      break;
    case Normalization::kZeroToNil:
      if (kind != FieldKind::kInteger) throw "zero-to-nil on a field that is not an integer";
      break;
  }
  std::string_view first = internal::FirstPart(json);
  if ((first.empty() || first == "-") && declared_name.empty()) {
    throw "a field without a JSON key needs a declared name";
  }
  return {member, json, rules, normalization, declared_name};
}

template <typename Base>
consteval EmbedSpec<Base> Embed() {
  static_assert(RequestObject<Base>, "only a request object can be embedded");
  return {};
}

// The name the validator and the query binder use: the JSON key's first part,
// or the declared name when that part is empty or "-".
template <typename Owner, typename Member>
constexpr std::string_view FieldName(const FieldSpec<Owner, Member>& spec) {
  std::string_view first = internal::FirstPart(spec.json);
  return first.empty() || first == "-" ? spec.declared_name : first;
}

// False for a field whose JSON key is "-": it is never bound.
template <typename Owner, typename Member>
constexpr bool IsBound(const FieldSpec<Owner, Member>& spec) {
  return internal::FirstPart(spec.json) != "-";
}

namespace internal {

template <typename From, typename To>
using CopyConst = std::conditional_t<std::is_const_v<From>, const To, To>;

template <typename Object, typename Visitor, typename Owner, typename Member>
bool VisitSpec(Object& object, const FieldSpec<Owner, Member>& spec, Visitor& visit) {
  auto& owner = static_cast<CopyConst<Object, Owner>&>(object);
  return visit(spec, owner.*spec.member);
}

template <typename Object, typename Visitor, typename Base>
bool VisitSpec(Object& object, const EmbedSpec<Base>&, Visitor& visit);

}  // namespace internal

// Calls `visit(spec, member)` for every declared field of `object`, embedded
// fields in place, until a call returns false. Returns false if one did.
template <typename Object, typename Visitor>
bool ForEachField(Object& object, Visitor&& visit) {
  using Plain = std::remove_const_t<Object>;
  static_assert(RequestObject<Plain>, "request objects declare static Fields()");
  static constexpr auto kFields = Plain::Fields();
  return std::apply(
      [&](const auto&... spec) { return (internal::VisitSpec(object, spec, visit) && ...); },
      kFields);
}

namespace internal {

template <typename Object, typename Visitor, typename Base>
bool VisitSpec(Object& object, const EmbedSpec<Base>&, Visitor& visit) {
  return ForEachField(static_cast<CopyConst<Object, Base>&>(object), visit);
}

}  // namespace internal

// Trims `value`; an empty result makes it absent.
void blankToNil(std::optional<std::string>& value);

// Applies one declared normalisation to a text field.
void NormalizeText(std::optional<std::string>& value, Normalization normalization);

// Applies the declared normalisations of every field, then the object's own
// Normalize() if it has one. Elements of object lists are normalised too.
template <RequestObject T>
void NormalizeObject(T& object) {
  ForEachField(object, [](const auto& spec, auto& value) {
    using Spec = std::remove_cvref_t<decltype(spec)>;
    if constexpr (Spec::kKind == FieldKind::kText) {
      NormalizeText(value, spec.normalization);
    } else if constexpr (Spec::kKind == FieldKind::kInteger) {
      if (spec.normalization == Normalization::kZeroToNil && value == 0) value.reset();
    } else if constexpr (Spec::kKind == FieldKind::kObjectList) {
      if (value) {
        for (auto& element : *value) NormalizeObject(element);
      }
    }
    return true;
  });
  if constexpr (Normalizable<T>) object.Normalize();
}

}  // namespace kelto::api
