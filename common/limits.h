// Process-wide resource limits and what servers do when they run short.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>

#include "common/result.h"

namespace corvelle::limits {

// Raises the soft limit of open descriptors to the hard limit (or to the
// kernel's per-process maximum when the hard limit is unlimited) and returns
// the new soft limit. Servers call it at start: the usual soft limit of 1,024
// is far below what many idle client connections need.
Result<uint64_t> raiseOpenFileLimit();

// Whether an accept failure is a shortage of descriptors, buffers or memory,
// which passes as connections close: an accept loop then waits
// kAcceptBackoff before it tries again instead of spinning on the same error.
bool isAcceptShortage(const boost::system::error_code& ec);
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

}  // namespace corvelle::limits
