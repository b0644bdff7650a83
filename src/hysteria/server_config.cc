#include "hysteria/server_config.h"

namespace kelto {

ObfsShareConfig Hysteria2ServerConfig::ObfsShare() const {
  if (!Obfs.has_value() || !Obfs->Type.has_value()) return {};
  const std::string& type = *Obfs->Type;
  // A matching type without its password gives the same empty pair as an unknown type.
  if (type == "gecko" && Obfs->Gecko.has_value() && Obfs->Gecko->Password.has_value()) {
    return {"gecko", *Obfs->Gecko->Password};
  }
  if (type == "salamander" && Obfs->Salamander.has_value() &&
      Obfs->Salamander->Password.has_value()) {
    return {"salamander", *Obfs->Salamander->Password};
  }
  return {};
}

std::string Hysteria2ServerConfig::AcmeDomain() const {
  // Testing for emptiness first keeps front() off an empty list.
  if (!ACME.has_value() || ACME->Domains.empty()) return "";
  return ACME->Domains.front();
}

}  // namespace kelto
