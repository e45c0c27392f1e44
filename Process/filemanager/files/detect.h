// Pieces of type detection and sorting, exposed for tests and for the search.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace corvelle::fm::files {

// Whether the first bytes of a file look binary: any code point of value 8
// or less, or replacement code points (undecodable bytes or a literal U+FFFD)
// other than one unbroken run of at most four at the very end (a multi-byte
// character cut off by the read).
bool isBinary(std::string_view bytes);

// Natural order: runs of ASCII digits compare by their numeric value, the
// rest bytewise ("a2" < "a10"; equal numbers with different leading zeros
// compare bytewise, "a01" < "a1").
bool naturalLess(std::string_view a, std::string_view b);

// MIME types by extension.
class MimeTable {
  public:
    // The built-in types.
    MimeTable();
    // Registers a type for an extension (".png"); text types get
    // "; charset=utf-8" unless they name a charset.
    void set(std::string_view ext, std::string_view type);
    // Adds the lines of a mime.types file ("type ext ext ..."; "#" comments);
    // false when the file cannot be read.
    bool load(const std::string& path);
    // The exact extension first, then its lower-case form; empty when unknown.
    std::string byExtension(std::string_view ext) const;

  private:
    std::unordered_map<std::string, std::string> exact_;
    std::unordered_map<std::string, std::string> lower_;
};

// The built-in table extended by "/etc/mime.types", "/etc/apache2/mime.types"
// and "/etc/apache/mime.types" (later files win), made once.
const MimeTable& systemMimeTable();

}  // namespace corvelle::fm::files
