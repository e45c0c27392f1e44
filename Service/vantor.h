// The cloud calls of Service, bound to its instance.
#pragma once

#include <string>

#include "common/result.h"

namespace corvelle::service {

// Lists the services of this machine; on success the list replaces the
// instance's list under its write lock. A failure leaves the old list.
Result<> loadResourceServices();

// Registers this machine; true only when the cloud answers 200.
bool createResource();

// Reports this machine's sync device ID; true only when the cloud answers 200.
bool updateResource(const std::string& syncthingPeerId);

}  // namespace corvelle::service
