/*
 * Works out a content type from bytes or from an extension, and supplies natural ordering and
 * lower-casing of strings. Sniffing cuts the data to 512 bytes and runs it through signature
 * tables in a fixed order, ending in a scan for binary bytes. The separate text-or-binary check
 * and the lower-casing share one UTF-8 decoder, which reports a bad byte as U+FFFD with length 1.
 * The MIME table keeps each type under the exact and the lower-cased extension; a process-wide one
 * is filled from the system files on first use and only read afterwards.
 */
#include "Process/filemanager/files/detect.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "Process/filemanager/files/files.h"

namespace corvelle::fm::files {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at data[i]; an undecodable byte gives the
// replacement character and a length of 1.
std::pair<char32_t, size_t> decodeRune(std::string_view data, size_t i) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and fail the
    // range checks below.
    auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
    unsigned char c0 = b(i);
    if (c0 < 0x80)
        return {c0, 1};
    size_t left = data.size() - i;
    // Tests the length before touching the byte, so a sequence cut off by the end of the data
    // fails here instead of reading past it.
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && b(i + k) >= lo && b(i + k) <= hi;
    };
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they and stray continuation bytes
    // fall through to the last return.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        if (cont(1))
            return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
        return {kReplacement, 1};
    }
    if (c0 >= 0xE0 && c0 <= 0xEF) {
        // Two lead bytes narrow the range of the second byte: 0xE0 needs at least 0xA0, which bars
        // overlong forms, and 0xED at most 0x9F, which bars the surrogates U+D800 to U+DFFF.
        unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
        if (cont(1, lo, hi) && cont(2)) {
            // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
            return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) |
                                          (b(i + 2) & 0x3F)),
                    3};
        }
        return {kReplacement, 1};
    }
    if (c0 >= 0xF0 && c0 <= 0xF4) {
        // At least 0x90 after 0xF0 bars overlong forms; at most 0x8F after 0xF4 keeps the result
        // within U+10FFFF.
        unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
        if (cont(1, lo, hi) && cont(2) && cont(3)) {
            return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) |
                                          ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F)),
                    4};
        }
    }
    return {kReplacement, 1};
}

// Appends r in its shortest UTF-8 form without checking it, so r must be a valid code point.
// U+00FC becomes 0xC0 | 3 and 0x80 | 0x3C, that is C3 BC.
void encodeRune(char32_t r, std::string& out) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// ---------------------------------------------------------------- sniffing

// WHATWG "binary data byte".
bool isBinaryDataByte(unsigned char c) {
    // The gaps leave out tab, LF, FF, CR and ESC (0x1B), which may occur in text.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// WHATWG "whitespace byte".
bool isWhitespaceByte(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// WHATWG "tag-terminating byte".
bool isTagTerminating(unsigned char c) {
    return c == ' ' || c == '>';
}

// Gives data.size() when there is nothing but whitespace, so data.size() - start in the callers is
// then 0 and cannot wrap.
size_t firstNonWhitespace(std::string_view data) {
    size_t i = 0;
    while (i < data.size() && isWhitespaceByte(static_cast<unsigned char>(data[i])))
        ++i;
    return i;
}

// An exact signature at the start.
struct Exact {
    std::string_view sig;
    std::string_view type;
};

// A pattern under a mask; leading whitespace skipped when asked.
struct Masked {
    std::string_view mask;
    std::string_view pattern;
    bool skipWhitespace;
    std::string_view type;
};

bool matchMasked(std::string_view data, const Masked& m) {
    size_t start = m.skipWhitespace ? firstNonWhitespace(data) : 0;
    if (m.pattern.size() != m.mask.size() || data.size() - start < m.pattern.size())
        return false;
    for (size_t i = 0; i < m.pattern.size(); ++i) {
        // A zero mask byte clears the data byte, so the pattern must hold zero at that place or
        // the entry could never match.
        if ((data[start + i] & m.mask[i]) != m.pattern[i])
            return false;
    }
    return true;
}

// An HTML tag name, case-insensitive, after leading whitespace, followed by
// a tag-terminating byte.
bool matchHtml(std::string_view data, std::string_view tag) {
    size_t start = firstNonWhitespace(data);
    // The extra byte is the terminator, so a tag name that ends the data does not match.
    if (data.size() - start < tag.size() + 1)
        return false;
    for (size_t i = 0; i < tag.size(); ++i) {
        char c = data[start + i];
        char want = tag[i];
        // Clearing bit 0x20 turns h (0x68) into H (0x48). Only letters of the tag get this, since
        // it would also turn the 1 of <H1 (0x31) into 0x11.
        if (want >= 'A' && want <= 'Z')
            c = static_cast<char>(c & 0xDF);
        if (c != want)
            return false;
    }
    return isTagTerminating(static_cast<unsigned char>(data[start + tag.size()]));
}

// Looks for a brand starting with "mp4" in a leading ftyp box. The box must lie wholly within the
// data, so one longer than the 512 bytes DetectContentType passes on is not recognised.
bool matchMp4(std::string_view data) {
    if (data.size() < 12)
        return false;
    auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
    uint32_t boxSize = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
    if (data.size() < boxSize || boxSize % 4 != 0)
        return false;
    if (data.substr(4, 4) != "ftyp")
        return false;
    // A box of 24 bytes is checked at offsets 8, 16 and 20. Since its size is a multiple of 4 and
    // no larger than the data, each 3-byte read stays inside.
    for (uint32_t st = 8; st < boxSize; st += 4) {
        if (st == 12)
            continue;  // the minor version
        if (data.substr(st, 3) == "mp4")
            return true;
    }
    return false;
}

using namespace std::string_view_literals;

// Letters must be upper case here, because matchHtml folds the data only where the tag has a
// capital. The required terminator keeps "<B" from matching "<BODY>", so the order of the entries
// does not matter.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

const std::array kBeforeImages = {
    Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"sv},
};

constexpr std::array kExactDocs = {
    Exact{"%PDF-"sv, "application/pdf"sv},
    Exact{"%!PS-Adobe-"sv, "application/postscript"sv},
};

// The zero mask bytes check nothing but still count towards the length, so a byte order mark
// matches only when the data has at least four bytes.
const std::array kBoms = {
    Masked{"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    Masked{"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    Masked{"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"sv},
};

// The sv suffix keeps the embedded NUL bytes; made from a plain pointer, the first two signatures
// would be empty and match everything.
constexpr std::array kExactImages = {
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Exact{"BM"sv, "image/bmp"sv},
    Exact{"GIF87a"sv, "image/gif"sv},
    Exact{"GIF89a"sv, "image/gif"sv},
};

const std::array kMaskedMedia = {
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"sv},
};

constexpr std::array kExactImages2 = {
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
};

// The literals are split before AIFF and AVI because A is a hex digit and would be read as part of
// the \x00 escape. The zero mask bytes skip the chunk size, which differs from file to file.
const std::array kMaskedAudioVideo = {
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "FORM\x00\x00\x00\x00"
           "AIFF"sv,
           false, "audio/aiff"sv},
    Masked{"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"sv},
    Masked{"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"sv},
    Masked{"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "RIFF\x00\x00\x00\x00"
           "AVI "sv,
           false, "video/avi"sv},
    Masked{"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv,
           false, "audio/wave"sv},
};

constexpr std::array kExactAfterMp4 = {
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
};

// Only the letters LP at the end of the pattern are compared; the zero mask lets the bytes before
// them be anything.
const std::array kMaskedFonts = {
    Masked{
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
        false, "application/vnd.ms-fontobject"sv},
};

constexpr std::array kExactFontsArchives = {
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Exact{"OTTO"sv, "font/otf"sv},
    Exact{"ttcf"sv, "font/collection"sv},
    Exact{"wOFF"sv, "font/woff"sv},
    Exact{"wOF2"sv, "font/woff2"sv},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Exact{"PK\x03\x04"sv, "application/zip"sv},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

// An empty result means no match and tells sniff to go on, so no entry may carry an empty type.
template <class List>
std::string_view firstExact(std::string_view data, const List& list) {
    for (const auto& e : list) {
        if (data.starts_with(e.sig))
            return e.type;
    }
    return {};
}

template <class List>
std::string_view firstMasked(std::string_view data, const List& list) {
    for (const auto& m : list) {
        if (matchMasked(data, m))
            return m.type;
    }
    return {};
}

// The first match wins. The byte order marks have to come before the closing scan, which would
// take the NUL bytes of UTF-16 text for binary data. The returned view points at string literals,
// so it outlives data.
std::string_view sniff(std::string_view data) {
    for (auto tag : kHtmlTags) {
        if (matchHtml(data, tag))
            return "text/html; charset=utf-8";
    }
    if (auto t = firstMasked(data, kBeforeImages); !t.empty())
        return t;
    if (auto t = firstExact(data, kExactDocs); !t.empty())
        return t;
    if (auto t = firstMasked(data, kBoms); !t.empty())
        return t;
    if (auto t = firstExact(data, kExactImages); !t.empty())
        return t;
    if (auto t = firstMasked(data, kMaskedMedia); !t.empty())
        return t;
    if (auto t = firstExact(data, kExactImages2); !t.empty())
        return t;
    if (auto t = firstMasked(data, kMaskedAudioVideo); !t.empty())
        return t;
    if (matchMp4(data))
        return "video/mp4";
    if (auto t = firstExact(data, kExactAfterMp4); !t.empty())
        return t;
    if (auto t = firstMasked(data, kMaskedFonts); !t.empty())
        return t;
    if (auto t = firstExact(data, kExactFontsArchives); !t.empty())
        return t;
    // Empty or all-whitespace data never enters the loop and counts as text.
    for (size_t i = firstNonWhitespace(data); i < data.size(); ++i) {
        if (isBinaryDataByte(static_cast<unsigned char>(data[i])))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Goes over the bytes twice: the first pass counts the code points, so that the second can tell
// how far from the end a replacement character stands.
bool isBinary(std::string_view bytes) {
    size_t total = 0;
    for (size_t i = 0; i < bytes.size(); ++total)
        i += decodeRune(bytes, i).second;
    size_t index = 0;
    size_t firstReplacement = 0;
    size_t replacements = 0;
    for (size_t i = 0; i < bytes.size(); ++index) {
        auto [r, n] = decodeRune(bytes, i);
        i += n;
        if (r <= 8)
            return true;
        if (r == kReplacement) {
            // The test for total > 4 keeps the unsigned subtraction from wrapping. With "hello"
            // and five bad bytes total is 10, and the first bad one at index 5 is below 6, so the
            // data is binary.
            if (total > 4 && index < total - 4)
                return true;
            if (replacements == 0)
                firstReplacement = index;
            ++replacements;
        }
    }
    // The replacements form one run up to the end only if they make up everything from the first
    // one on. FF FF 'a' FF has total 4, first index 0 and 3 replacements, and 4 != 3 makes it
    // binary.
    return replacements != 0 && total - firstReplacement != replacements;
}

bool naturalLess(std::string_view a, std::string_view b) {
    for (;;) {
        if (a == b)
            return false;
        size_t i = 0;
        // Stops at a digit even when both strings share it, so that whole numbers are compared.
        // Skipping the common 1 of "a100" and "a11" would leave 00 against 1 and put 100 first.
        while (i < a.size() && i < b.size() && a[i] == b[i] && !isDigit(a[i]))
            ++i;
        a.remove_prefix(i);
        b.remove_prefix(i);
        size_t da = 0;
        while (da < a.size() && isDigit(a[da]))
            ++da;
        size_t db = 0;
        while (db < b.size() && isDigit(b[db]))
            ++db;
        if (da == 0 || db == 0)
            break;
        auto number = [](std::string_view digits, uint64_t& out) {
            out = 0;
            for (char c : digits) {
                auto d = static_cast<uint64_t>(c - '0');
                // Checked before the multiplication, so out never wraps. A number above UINT64_MAX
                // gives false, and the rest of both strings is then compared bytewise.
                if (out > (UINT64_MAX - d) / 10)
                    return false;
                out = out * 10 + d;
            }
            return true;
        };
        uint64_t na = 0;
        uint64_t nb = 0;
        if (!number(a.substr(0, da), na) || !number(b.substr(0, db), nb))
            break;
        if (na != nb)
            return na < nb;
        // The numbers are equal and one string ends here, so the bytes decide with the digits
        // still in place: "01" sorts before "1", and "1" before "1a".
        if (da == a.size() || db == b.size())
            break;
        // Equal numbers with something after both: drop the digits and compare what follows in the
        // next round.
        a.remove_prefix(da);
        b.remove_prefix(db);
    }
    return a < b;
}

std::string ToLower(std::string_view text) {
    // Made once and kept for the life of the process. If the locale cannot be created this is
    // null, and characters outside ASCII keep their case.
    static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
            ++i;
            continue;
        }
        auto [r, n] = decodeRune(text, i);
        // The decoder gives U+FFFD both for a bad byte and for a real U+FFFD in the text; the
        // length of 3 tells the real one apart, which is then re-encoded like other characters.
        if (r == kReplacement && !(n == 3 && text.substr(i, 3) == "\xEF\xBF\xBD")) {
            out += text[i];  // an undecodable byte stays as it is
        } else {
            char32_t lower = utf8 != nullptr
                                 ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), utf8))
                                 : r;
            encodeRune(lower, out);
        }
        i += n;
    }
    return out;
}

std::string DetectContentType(std::string_view data) {
    // Only the first 512 bytes count, so a binary byte further on does not change the result.
    if (data.size() > 512)
        data = data.substr(0, 512);
    return std::string(sniff(data));
}

MimeTable::MimeTable() {
    static constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    for (auto [ext, type] : kBuiltin)
        set(ext, type);
}

// Replaces an earlier entry for the same extension, which is what lets later files win. The
// charset is searched without regard to case, so "text/x; Charset=..." gets no second one.
void MimeTable::set(std::string_view ext, std::string_view type) {
    std::string value(type);
    if (value.starts_with("text/") && asciiLower(value).find("charset=") == std::string::npos)
        value += "; charset=utf-8";
    exact_[std::string(ext)] = value;
    // Extensions that differ only in case share this slot, and the last one registered holds it.
    lower_[ToLower(ext)] = value;
}

bool MimeTable::load(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string w; fields >> w;)
            words.push_back(std::move(w));
        // Skips blank lines, types without extensions and comment lines.
        if (words.size() <= 1 || words[0].starts_with('#'))
            continue;
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i].starts_with('#'))
                break;
            set("." + words[i], words[0]);
        }
    }
    return true;
}

std::string MimeTable::byExtension(std::string_view ext) const {
    if (ext.empty())
        return {};
    // The exact spelling goes first so that ".Mixed" and ".mixed" can have different types.
    if (auto it = exact_.find(std::string(ext)); it != exact_.end())
        return it->second;
    if (auto it = lower_.find(ToLower(ext)); it != lower_.end())
        return it->second;
    return {};
}

const MimeTable& systemMimeTable() {
    // Initialising a local static is thread-safe, and the table is const from then on, so readers
    // need no lock. Later changes to the files go unnoticed until a restart.
    static const MimeTable table = [] {
        MimeTable t;
        for (const char* file :
             {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
            // The result is ignored because a missing file simply adds nothing.
            t.load(file);
        }
        return t;
    }();
    return table;
}

std::string TypeByExtension(std::string_view ext) {
    return systemMimeTable().byExtension(ext);
}

}  // namespace corvelle::fm::files
