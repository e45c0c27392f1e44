// corvelle-dbdump: prints the logical layout of a file manager database.
// Usage: corvelle-dbdump <database file>
// The database is opened for reading only and without the process lock, so a
// database that a running Process holds can be read too.
#include <cstdio>
#include <string>

#include "Process/filemanager/storage/database.h"
#include "Process/filemanager/storage/dump.h"

int main(int argc, char** argv) {
    using namespace corvelle::fm::storage;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <database file>\n", argv[0]);
        return 2;
    }
    auto db = Database::open(argv[1], OpenOptions{.readOnly = true});
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        return 1;
    }
    auto text = dumpLayout(**db);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().message().c_str());
        return 1;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
}
