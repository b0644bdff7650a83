// File: api/dto.h
//
// Request objects of the administrator API and of the machine endpoint. Each
// declares its fields once in Fields() (see api/fields.h): member, JSON key
// (also the query parameter name), rules and normalisation. Handlers read
// them with validateField (api/validate_field.h); Hysteria2AuthDto is read
// with strictBindJSON alone and its handler checks the fields itself.
//
// Every field is optional: absent keys stay absent.
//
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/fields.h"

namespace kelto::api {

// POST /api/auth/login.
struct LoginDto {
  std::optional<std::string> username;
  std::optional<std::string> pass;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&LoginDto::username, "username", "required,credentialStr",
              Normalization::kBlankToNil),
        Field(&LoginDto::pass, "pass", "required,adminPassword", Normalization::kEmptyToNil),
    };
  }
};

// The administrator's password change. Passwords are used exactly as sent.
struct AdminChangePasswordDto {
  std::optional<std::string> old_password;
  std::optional<std::string> new_password;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&AdminChangePasswordDto::old_password, "oldPassword", "required,adminPassword",
              Normalization::kEmptyToNil),
        Field(&AdminChangePasswordDto::new_password, "newPassword", "required,adminPassword",
              Normalization::kEmptyToNil),
    };
  }
};

// POST /api/auth/login/totp: the challenge a login answered and a code of
// the authenticator app or a recovery code.
struct LoginTotpDto {
  std::optional<std::string> challenge;
  std::optional<std::string> code;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&LoginTotpDto::challenge, "challenge", "required,max=128",
              Normalization::kBlankToNil),
        Field(&LoginTotpDto::code, "code", "required,max=64", Normalization::kBlankToNil),
    };
  }
};

// POST /api/admin/totp/confirm: a current code of the app being enrolled.
struct AdminTotpConfirmDto {
  std::optional<std::string> code;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&AdminTotpConfirmDto::code, "code", "required,max=64", Normalization::kBlankToNil),
    };
  }
};

// POST /api/admin/totp/disable: the password (used exactly as sent) and a
// current code or a recovery code.
struct AdminTotpDisableDto {
  std::optional<std::string> password;
  std::optional<std::string> code;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&AdminTotpDisableDto::password, "password", "required,adminPassword",
              Normalization::kEmptyToNil),
        Field(&AdminTotpDisableDto::code, "code", "required,max=64", Normalization::kBlankToNil),
    };
  }
};

// Paging shared by list requests; times in milliseconds since the epoch.
struct BaseDto {
  std::optional<int64_t> page_num;
  std::optional<int64_t> page_size;
  std::optional<int64_t> start_time;
  std::optional<int64_t> end_time;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&BaseDto::page_num, "pageNum", "required,gt=0"),
        Field(&BaseDto::page_size, "pageSize", "required,gt=0"),
        Field(&BaseDto::start_time, "startTime", "omitempty,gt=0", Normalization::kZeroToNil),
        Field(&BaseDto::end_time, "endTime", "omitempty,gt=0", Normalization::kZeroToNil),
    };
  }
};

// GET /api/peers (query parameters).
struct PeerPageDto : BaseDto {
  std::optional<std::string> name;
  std::optional<int64_t> disabled;
  std::optional<std::string> remark;

  static constexpr auto Fields() {
    return std::tuple{
        Embed<BaseDto>(),
        Field(&PeerPageDto::name, "name", "omitempty,max=32", Normalization::kBlankToNil),
        Field(&PeerPageDto::disabled, "disabled", "omitempty,oneof=0 1"),
        Field(&PeerPageDto::remark, "remark", "omitempty,max=64", Normalization::kBlankToNil),
    };
  }
};

// POST /api/peers.
struct PeerSaveDto {
  std::optional<std::string> name;
  std::optional<std::string> secret;
  std::optional<int64_t> quota_bytes;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> max_devices;
  std::optional<int64_t> disabled;
  std::optional<std::string> remark;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&PeerSaveDto::name, "name", "required,peerName", Normalization::kTrim),
        Field(&PeerSaveDto::secret, "secret", "omitempty,min=6,max=128",
              Normalization::kBlankToNil),
        Field(&PeerSaveDto::quota_bytes, "quotaBytes", "required,min=-1"),
        Field(&PeerSaveDto::expires_at, "expiresAt", "required,min=0"),
        Field(&PeerSaveDto::max_devices, "maxDevices", "required,min=1"),
        Field(&PeerSaveDto::disabled, "disabled", "required,oneof=0 1"),
        Field(&PeerSaveDto::remark, "remark", "omitempty,max=64", Normalization::kTrim),
    };
  }
};

// PATCH /api/peers/:id. `id` is checked but not used: the path id decides.
// An empty remark stays present and clears the note.
struct PeerUpdateDto {
  std::optional<int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> secret;
  std::optional<int64_t> quota_bytes;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> max_devices;
  std::optional<int64_t> disabled;
  std::optional<std::string> remark;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&PeerUpdateDto::id, "id", "omitempty,gt=0"),
        Field(&PeerUpdateDto::name, "name", "omitempty,peerName", Normalization::kBlankToNil),
        Field(&PeerUpdateDto::secret, "secret", "omitempty,min=6,max=128",
              Normalization::kBlankToNil),
        Field(&PeerUpdateDto::quota_bytes, "quotaBytes", "omitempty,min=-1"),
        Field(&PeerUpdateDto::expires_at, "expiresAt", "omitempty,min=0"),
        Field(&PeerUpdateDto::max_devices, "maxDevices", "omitempty,min=1"),
        Field(&PeerUpdateDto::disabled, "disabled", "omitempty,oneof=0 1"),
        Field(&PeerUpdateDto::remark, "remark", "omitempty,max=64", Normalization::kTrim),
    };
  }
};

// PATCH /api/peers/:id/kick. Milliseconds since the epoch.
struct PeerKickDto {
  std::optional<int64_t> banned_until;

  static constexpr auto Fields() {
    return std::tuple{Field(&PeerKickDto::banned_until, "bannedUntil", "required,min=0")};
  }
};

// POST /api/config/listConfig. An empty list is allowed.
struct ConfigsDto {
  std::optional<std::vector<std::string>> keys;

  static constexpr auto Fields() {
    return std::tuple{Field(&ConfigsDto::keys, "keys", "required")};
  }
};

// One setting change.
struct ConfigUpdateDto {
  std::optional<std::string> key;
  std::optional<std::string> value;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&ConfigUpdateDto::key, "key", "required,min=1,max=128"),
        Field(&ConfigUpdateDto::value, "value", "required,max=128"),
    };
  }
};

// POST /api/config/updateConfigs. An empty list is allowed; every item is
// validated.
struct ConfigsUpdateDto {
  std::optional<std::vector<ConfigUpdateDto>> config_update_dtos;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&ConfigsUpdateDto::config_update_dtos, "configUpdateDtos", "required")};
  }
};

// GET /api/log/logSystem and /api/log/logHysteria2 (query parameters).
struct LogDto {
  std::optional<int64_t> num_line;

  static constexpr auto Fields() {
    return std::tuple{Field(&LogDto::num_line, "numLine", "omitempty,min=1,max=300",
                            Normalization::kZeroToNil)};
  }
};

// POST /api/log/exportLog.
struct LogExportDto {
  std::optional<int64_t> option;

  static constexpr auto Fields() {
    return std::tuple{Field(&LogExportDto::option, "option", "required,oneof=0 1")};
  }
};

// GET /api/peers/:id/usage (query parameters); without a range, 24h.
struct PeerUsageDto {
  std::optional<std::string> range;

  static constexpr auto Fields() {
    return std::tuple{Field(&PeerUsageDto::range, "range", "omitempty,oneof=24h 7d 30d",
                            Normalization::kBlankToNil)};
  }
};

// The filters of GET /api/audit and POST /api/audit/export; times in
// milliseconds since the epoch, both ends included.
struct AuditFilterDto {
  std::optional<std::string> action;
  std::optional<std::string> admin;
  std::optional<int64_t> from;
  std::optional<int64_t> to;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&AuditFilterDto::action, "action", "omitempty,max=64", Normalization::kBlankToNil),
        Field(&AuditFilterDto::admin, "admin", "omitempty,max=128", Normalization::kBlankToNil),
        Field(&AuditFilterDto::from, "from", "omitempty,gt=0", Normalization::kZeroToNil),
        Field(&AuditFilterDto::to, "to", "omitempty,gt=0", Normalization::kZeroToNil),
    };
  }
};

// GET /api/audit (query parameters), newest first.
struct AuditPageDto : AuditFilterDto {
  std::optional<int64_t> page_num;
  std::optional<int64_t> page_size;

  static constexpr auto Fields() {
    return std::tuple{
        Embed<AuditFilterDto>(),
        Field(&AuditPageDto::page_num, "pageNum", "required,gt=0"),
        Field(&AuditPageDto::page_size, "pageSize", "required,gt=0,max=100"),
    };
  }
};

// POST /internal/hysteria/auth, as Hysteria2 sends it.
struct Hysteria2AuthDto {
  std::optional<std::string> Addr;  // the client's address; must be present
  std::optional<std::string> Auth;  // the secret the client presented
  std::optional<int64_t> Tx;        // the client's declared rate; must be present

  static constexpr auto Fields() {
    return std::tuple{
        Field(&Hysteria2AuthDto::Addr, "addr"),
        Field(&Hysteria2AuthDto::Auth, "auth"),
        Field(&Hysteria2AuthDto::Tx, "tx"),
    };
  }
};

}  // namespace kelto::api
