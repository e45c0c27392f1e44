// The record stores of the file manager over its database: users, share
// links, global settings and the local service settings record.
//
// Layout inside the database (bucket names, keys and encodings are fixed so
// that existing files keep being read the same way):
//   "__storm_db"/"version"  = "2.0.0" (JSON text)
//   "config"/"version"      = 2
//   "config"/"settings"     = global settings record
//   "config"/"vantor"       = local service settings record
//   "User"/<8-byte ID>      = user record; unique indexes "ID", "Username"
//   "Link"/<hash>           = share link; list indexes "Hash", "Path"
// Every record bucket has a "__storm_metadata" bucket with "codec" = json;
// "User" also holds "IDcounter" there (last ID handed out, never reused).
#pragma once

#include <memory>

#include "Process/filemanager/settings/settings.h"
#include "Process/filemanager/share/share.h"
#include "Process/filemanager/storage/database.h"
#include "Process/filemanager/users/users.h"
#include "Process/vantor/settings.h"
#include "common/result.h"

namespace corvelle::fm::storage {

struct Storage {
    std::shared_ptr<users::Storage> Users;
    std::shared_ptr<share::Storage> Share;
    std::shared_ptr<settings::Storage> Settings;
    std::shared_ptr<vantor::Storage> Vantor;
};

// Builds the four stores over the open database (which they keep alive) and
// writes "config"/"version" = 2. Also makes sure "__storm_db"/"version" is set.
Result<Storage> NewStorage(std::shared_ptr<Database> db);

}  // namespace corvelle::fm::storage
