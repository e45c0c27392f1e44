// The file manager's route table.
#pragma once

#include <memory>

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

// Builds the routes over the stores and the server record. Routes of parts
// that this build does not have yet fall through to the fallback.
Result<Handler> NewHandler(std::shared_ptr<const Environment> env);

}  // namespace corvelle::fm::http
