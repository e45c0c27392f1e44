/*
 * Walks the buckets of a database depth-first inside one read transaction and gathers a line per
 * entry in a single string. dumpLayout starts dumpBucket at the root path, and dumpBucket calls
 * itself for each nested bucket it meets. Both renderers ask printable() first and fall back to a
 * number, escapes or hexadecimal digits.
 */
#include "Process/filemanager/storage/dump.h"

#include "Process/filemanager/storage/object.h"

namespace corvelle::fm::storage {

namespace {

// Valid UTF-8 without control characters.
bool printable(std::string_view bytes) {
    // Empty input passes, so an empty value is shown as nothing and an empty key as a bare pair of
    // quotes.
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
        // The lead byte gives the sequence length: c3 in "c3 a9" gives 2, while a stray a9 gives 0
        // and is refused below.
        size_t len = c < 0x80                 ? 1
                     : c >= 0xc2 && c < 0xe0  ? 2
                     : c >= 0xe0 && c < 0xf0  ? 3
                     : c >= 0xf0 && c <= 0xf4 ? 4
                                              : 0;
        if (len == 0 || i + len > bytes.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xc0) != 0x80)
                return false;
        }
        i += len;
    }
    return true;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out = "0x";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

std::string renderPath(const BucketPath& path) {
    std::string out;
    for (const auto& name : path) {
        // A rendered name holds at least its quotes or a "#", so out is empty only before the
        // first one.
        if (!out.empty())
            out += '/';
        out += renderKey(name);
    }
    return out;
}

Result<> dumpBucket(Tx& tx, const BucketPath& path, std::string& out) {
    auto entries = tx.entries(path);
    if (!entries)
        return fail(entries.error());
    for (const auto& entry : *entries) {
        if (!entry.value) {
            BucketPath nested = path;
            nested.push_back(entry.key);
            out += "bucket " + renderPath(nested) + "\n";
            CORVELLE_TRY(dumpBucket(tx, nested, out));
            continue;
        }
        out += renderPath(path) + " " + renderKey(entry.key) + " = " + renderValue(*entry.value) +
               "\n";
    }
    return {};
}

}  // namespace

std::string renderKey(std::string_view bytes) {
    // encodeUint64(1) starts with zero bytes and prints as #1, while the 8-byte text "Username"
    // stays quoted. The length test also makes the dereference valid.
    if (bytes.size() == 8 && !printable(bytes))
        return "#" + std::to_string(*decodeUint64(bytes));
    // Once one byte makes the key unprintable, its bytes from 0x80 up are escaped too.
    bool text = printable(bytes);
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !text)) {
            out += "\\x";
            out += hex(std::string_view(reinterpret_cast<const char*>(&c), 1)).substr(2);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string renderValue(std::string_view bytes) {
    if (printable(bytes))
        return std::string(bytes);
    if (bytes.size() == 8)
        return "#" + std::to_string(*decodeUint64(bytes));
    return hex(bytes);
}

Result<std::string> dumpLayout(Database& db) {
    std::string out;
    auto r = db.view([&](Tx& tx) -> Result<> { return dumpBucket(tx, {}, out); });
    if (!r)
        return fail(r.error());
    return out;
}

}  // namespace corvelle::fm::storage
