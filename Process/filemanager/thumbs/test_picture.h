// Pictures for tests, written here: PNG images of any size.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace corvelle::fm::thumbs::testing {

inline void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xff);
}

inline void chunk(std::string& png, const char* type, const std::string& data) {
    put32(png, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    png += body;
    put32(png, static_cast<uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An RGB PNG of width × height; its rows are `rows` (a gradient when empty),
// compressed as they are given.
inline std::string png(uint32_t width, uint32_t height, std::string rows = {}) {
    if (rows.empty()) {
        for (uint32_t y = 0; y < height; ++y) {
            rows += '\0';
            for (uint32_t x = 0; x < width; ++x) {
                rows += static_cast<char>(x * 255 / width);
                rows += static_cast<char>(y * 255 / height);
                rows += static_cast<char>(128);
            }
        }
    }
    uLongf size = compressBound(rows.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    packed.resize(size);
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, width);
    put32(header, height);
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    return out;
}

}  // namespace corvelle::fm::thumbs::testing
