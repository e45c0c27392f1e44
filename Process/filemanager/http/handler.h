// The file manager's route table.
#pragma once

#include <memory>

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

struct Routes {
    Handler handler;
    // Answers the reads that the stores' caches can serve on the network thread.
    QuickHandler quick;
};

// Builds the routes over the stores and the server record. Routes of parts
// that this build does not have yet fall through to the fallback.
Result<Routes> NewHandler(std::shared_ptr<const Environment> env);

}  // namespace corvelle::fm::http
