// File: util/version.h
//
// The version the programs report, "v" followed by the VERSION file of the
// tree (or the version the build was configured with); defined in a source
// CMake generates.
#pragma once

#include <string_view>

namespace kelto {

extern const std::string_view kVersion;

}  // namespace kelto
