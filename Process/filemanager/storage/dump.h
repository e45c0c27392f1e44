// A readable listing of a database's buckets, keys and values, for support
// and for tests that check the stored layout. One line per entry, in byte
// order, nested buckets at their place:
//
//   bucket "User"
//   "User" #1 = {"id":1,...}
//   bucket "User"/"__storm_metadata"
//   "User"/"__storm_metadata" "IDcounter" = #1
//
// Keys and bucket names are quoted (\" \\ and \xNN escapes); values are shown
// as they are when they are printable text. An 8-byte key or value that is not
// printable text is shown as its big-endian number (#N); any other binary data
// as 0x followed by hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

#include "Process/filemanager/storage/database.h"
#include "common/result.h"

namespace corvelle::fm::storage {

std::string renderKey(std::string_view bytes);
std::string renderValue(std::string_view bytes);

Result<std::string> dumpLayout(Database& db);

}  // namespace corvelle::fm::storage
