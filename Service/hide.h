// Hiding marker files from file browsers.
#pragma once

#include <string>

#include "common/result.h"

namespace corvelle::service {

// On Linux a name beginning with "." is already hidden and nothing is done;
// otherwise the file is renamed, within its directory, to "." + its name.
Result<> HideFile(const std::string& path);

}  // namespace corvelle::service
