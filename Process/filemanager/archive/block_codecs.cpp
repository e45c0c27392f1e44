#include "Process/filemanager/archive/block_codecs.h"

#include <bzlib.h>
#include <lz4hc.h>
#include <lzma.h>
#include <zlib.h>

#include <bit>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace corvelle::fm::archive {

namespace {

// ---- gzip ----

constexpr size_t kDeflateWindow = 32 * 1024;

// A deflate state set up for raw deflate at one level. Setting one up costs
// more than a block of work (it allocates ~270 KiB), so the states are kept
// for the next block, a few at most.
struct Deflater {
    z_stream z{};
    int level = -1;
    ~Deflater() { deflateEnd(&z); }
};

class DeflaterCache {
  public:
    std::unique_ptr<Deflater> take(int level) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if ((*it)->level == level) {
                    auto d = std::move(*it);
                    free_.erase(it);
                    return d;
                }
            }
        }
        auto d = std::make_unique<Deflater>();
        if (deflateInit2(&d->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return nullptr;
        d->level = level;
        return d;
    }
    void give(std::unique_ptr<Deflater> d) {
        std::lock_guard lock(mutex_);
        if (free_.size() < CompressPool::shared().maxThreads())
            free_.push_back(std::move(d));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Deflater>> free_;
};

DeflaterCache& deflaters() {
    static DeflaterCache* cache = new DeflaterCache;
    return *cache;
}

// Whether deflate would leave `input` about as large as it is (2 % smaller
// at most): its bytes spread almost evenly over all 256 values, as in data
// already compressed or encrypted (photos, videos, archives), and hardly a
// run of 8 bytes that comes again within deflate's window (`history` is the
// window before it). Deflate searches such data as long as text, only to end
// up storing it.
bool incompressible(std::string_view history, std::string_view input) {
    // Byte frequencies: at 7.95 bits of entropy per byte or more, Huffman
    // codes alone would save under 0.7 % (JPEG data has about 7.98, random
    // data 8; PNG images whose deflate still saves a few percent, 7.92).
    if (input.size() < 4096)
        return false;
    std::array<std::array<uint32_t, 256>, 4> counts{};
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    size_t i = 0;
    for (; i + 4 <= input.size(); i += 4) {
        ++counts[0][bytes[i]];
        ++counts[1][bytes[i + 1]];
        ++counts[2][bytes[i + 2]];
        ++counts[3][bytes[i + 3]];
    }
    for (; i < input.size(); ++i)
        ++counts[0][bytes[i]];
    const double n = static_cast<double>(input.size());
    double sum = 0;
    for (int b = 0; b < 256; ++b) {
        const double c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
        if (c > 0)
            sum += c * std::log2(c);
    }
    if (std::log2(n) - sum / n < 7.95)
        return false;
    // Repeats: every fourth position of the window and the block goes into a
    // table by the hash of its 8 bytes; every position of the block looks up
    // the last one with the same hash. A repeat at any distance meets a
    // stored position within its first 4 bytes. Matched positions above
    // 1/64 of the block: deflate has matches worth making (random data has
    // none, JPEG data under 1/2000, a tar header's zero padding a few hundred
    // positions).
    constexpr int kBits = 15;
    constexpr size_t kWindow = 32 * 1024;
    thread_local std::vector<uint32_t> table;
    thread_local std::string joined;
    table.assign(size_t{1} << kBits, 0);  // a position + 1; 0 is none
    const size_t before = std::min(history.size(), kWindow);
    joined.assign(history.substr(history.size() - before));
    joined.append(input);
    auto at = [&](size_t pos) {
        uint64_t v;
        std::memcpy(&v, joined.data() + pos, 8);
        return v;
    };
    auto slot = [](uint64_t v) { return (v * 0x9E3779B97F4A7C15ull) >> (64 - kBits); };
    const size_t end = joined.size() - 7;  // the positions with 8 bytes
    for (size_t pos = 0; pos < before; pos += 4)
        table[slot(at(pos))] = static_cast<uint32_t>(pos + 1);
    const size_t enough = input.size() / 64;
    size_t matched = 0;
    for (size_t pos = before; pos < end; ++pos) {
        const uint64_t v = at(pos);
        uint32_t& entry = table[slot(v)];
        if (entry != 0 && pos - (entry - 1) <= kWindow && at(entry - 1) == v && ++matched > enough)
            return false;
        if (pos % 4 == 0)
            entry = static_cast<uint32_t>(pos + 1);
    }
    return true;
}

// The low `N` bytes of `v`, least significant first.
template <int N>
void storeLe(char* at, uint32_t v) {
    for (int i = 0; i < N; ++i)
        at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// `input` as stored deflate blocks of at most 65,535 bytes, the last one
// final when `last`. A block starts at a byte edge (where a sync flush leaves
// the stream), so a stored block's 3 header bits and padding are one byte.
void storeBlocks(std::string_view input, bool last, std::string& out, size_t& outSize) {
    constexpr size_t kMaxStored = 65535;
    const size_t blocks = std::max<size_t>(1, (input.size() + kMaxStored - 1) / kMaxStored);
    if (out.size() < input.size() + 5 * blocks)
        out.resize(input.size() + 5 * blocks);
    char* o = out.data();
    for (size_t b = 0; b < blocks; ++b) {
        const size_t n = std::min(kMaxStored, input.size() - b * kMaxStored);
        *o++ = static_cast<char>(last && b + 1 == blocks ? 1 : 0);
        const auto len = static_cast<uint16_t>(n);
        storeLe<2>(o, len);
        storeLe<2>(o + 2, static_cast<uint16_t>(~len));
        o += 4;
        std::memcpy(o, input.data() + b * kMaxStored, n);
        o += n;
    }
    outSize = static_cast<size_t>(o - out.data());
}

void putLe32(std::string& out, uint32_t v) {
    char bytes[4];
    storeLe<4>(bytes, v);
    out.append(bytes, 4);
}

class Gzip : public BlockCodec {
  public:
    explicit Gzip(int level) : level_(level) {}

    std::string_view name() const override { return "gzip"; }
    size_t history() const override { return kDeflateWindow; }
    bool endsWithBlock() const override { return true; }

    bool compress(std::string_view history, std::string_view input, bool last, std::string& out,
                  size_t& outSize, uint64_t& check) const override {
        check = crc32_z(0, reinterpret_cast<const Bytef*>(input.data()), input.size());
        // Data that would not shrink is stored, at memory speed.
        if (level_ > 0 && incompressible(history, input)) {
            storeBlocks(input, last, out, outSize);
            return true;
        }
        auto d = deflaters().take(level_);
        if (!d)
            return false;
        z_stream& z = d->z;
        if (deflateReset(&z) != Z_OK ||
            (!history.empty() &&
             deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(history.data()),
                                  static_cast<uInt>(history.size())) != Z_OK))
            return false;
        // Room for the whole block in one call: the bound, and the few bytes
        // of the flush marker.
        size_t room = deflateBound(&z, input.size()) + 16;
        if (out.size() < room)
            out.resize(room);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z.avail_in = static_cast<uInt>(input.size());
        size_t have = 0;
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        while (true) {
            z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
            z.avail_out = static_cast<uInt>(out.size() - have);
            int rc = deflate(&z, flush);
            have = out.size() - z.avail_out;
            if (rc == Z_STREAM_ERROR)
                return false;
            bool complete = last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0;
            if (complete)
                break;
            out.resize(out.size() * 2);
        }
        outSize = have;
        deflaters().give(std::move(d));
        return true;
    }

    Result<std::string> header() const override {
        // No name, no time; the extra flags tell of the slowest and the
        // fastest level; the system is Unix.
        char xfl = level_ == 9 ? 2 : level_ == 1 ? 4 : 0;
        const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, xfl, 3};
        return std::string(header, sizeof header);
    }

    Result<> write(std::string_view input, uint64_t check, std::string_view output,
                   const Sink& sink) override {
        crc_ = static_cast<uint32_t>(
            crc32_combine(crc_, static_cast<uLong>(check), static_cast<z_off_t>(input.size())));
        length_ += input.size();
        return sink(output);
    }

    Result<std::string> trailer() override {
        std::string trailer;
        putLe32(trailer, crc_);
        putLe32(trailer, static_cast<uint32_t>(length_));
        return trailer;
    }

  private:
    const int level_;
    uint32_t crc_ = 0;
    uint64_t length_ = 0;
};

// ---- xz ----

// An encoder for each thread that compresses xz blocks, set up again for
// every block: it keeps its memory (several MiB at preset 1, which would
// otherwise be allocated and cleared for every block) and gives it back when
// the thread ends, as the pool's threads do after a while without work.
lzma_stream& threadEncoder() {
    struct Encoder {
        lzma_stream stream = LZMA_STREAM_INIT;
        ~Encoder() { lzma_end(&stream); }
    };
    thread_local Encoder encoder;
    return encoder.stream;
}

class Xz : public BlockCodec {
  public:
    explicit Xz(uint32_t preset) : preset_(preset), index_(lzma_index_init(nullptr)) {}
    ~Xz() override { lzma_index_end(index_, nullptr); }

    std::string_view name() const override { return "xz"; }

    bool compress(std::string_view, std::string_view input, bool, std::string& out, size_t& outSize,
                  uint64_t& check) const override {
        lzma_options_lzma options;
        if (lzma_lzma_preset(&options, preset_))
            return false;
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_block block{};
        block.version = 0;
        block.check = LZMA_CHECK_CRC64;
        block.filters = filters;
        block.compressed_size = LZMA_VLI_UNKNOWN;
        block.uncompressed_size = LZMA_VLI_UNKNOWN;
        size_t room = lzma_block_buffer_bound(input.size());
        if (out.size() < room)
            out.resize(room);
        if (lzma_block_header_size(&block) != LZMA_OK ||
            lzma_block_header_encode(&block, reinterpret_cast<uint8_t*>(out.data())) != LZMA_OK)
            return false;
        lzma_stream& z = threadEncoder();
        if (lzma_block_encoder(&z, &block) != LZMA_OK)
            return false;
        z.next_in = reinterpret_cast<const uint8_t*>(input.data());
        z.avail_in = input.size();
        size_t have = block.header_size;
        while (true) {
            z.next_out = reinterpret_cast<uint8_t*>(out.data() + have);
            z.avail_out = out.size() - have;
            lzma_ret rc = lzma_code(&z, LZMA_FINISH);
            have = out.size() - z.avail_out;
            if (rc == LZMA_STREAM_END)
                break;
            if (rc != LZMA_OK)
                return false;
            out.resize(out.size() * 2);
        }
        outSize = have;
        check = lzma_block_unpadded_size(&block);
        return check != 0;
    }

    Result<std::string> header() const override {
        std::string header(LZMA_STREAM_HEADER_SIZE, '\0');
        lzma_stream_flags flags{};
        flags.version = 0;
        flags.check = LZMA_CHECK_CRC64;
        if (lzma_stream_header_encode(&flags, reinterpret_cast<uint8_t*>(header.data())) != LZMA_OK)
            return fail("xz: compressing failed");
        return header;
    }

    Result<> write(std::string_view input, uint64_t check, std::string_view output,
                   const Sink& sink) override {
        if (index_ == nullptr || lzma_index_append(index_, nullptr, check, input.size()) != LZMA_OK)
            return fail("xz: indexing failed");
        return sink(output);
    }

    Result<std::string> trailer() override {
        if (index_ == nullptr)
            return fail("xz: indexing failed");
        size_t indexSize = lzma_index_size(index_);
        std::string out(indexSize + LZMA_STREAM_HEADER_SIZE, '\0');
        size_t at = 0;
        if (lzma_index_buffer_encode(index_, reinterpret_cast<uint8_t*>(out.data()), &at,
                                     indexSize) != LZMA_OK)
            return fail("xz: indexing failed");
        lzma_stream_flags flags{};
        flags.version = 0;
        flags.check = LZMA_CHECK_CRC64;
        flags.backward_size = indexSize;
        if (lzma_stream_footer_encode(&flags, reinterpret_cast<uint8_t*>(out.data() + at)) !=
            LZMA_OK)
            return fail("xz: indexing failed");
        return out;
    }

  private:
    const uint32_t preset_;
    lzma_index* index_;
};

// ---- bzip2 ----

// A bzip2 stream is "BZh" and the level, blocks that are not aligned to
// bytes, then a 48-bit end marker, the stream's CRC (each block's CRC folded
// in after rotating the sum by one bit) and zero bits up to a byte edge.
// libbzip2 makes each block here as a stream of its own, small enough for one
// block of the level's size; the block's bits are cut out of it and put one
// after the other in a single stream, so that readers which stop after one
// stream still see everything.
constexpr uint64_t kBlockMagic = 0x314159265359, kEndMagic = 0x177245385090;

uint64_t bitsAt(std::string_view data, uint64_t at, int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i, ++at) {
        uint8_t byte = static_cast<uint8_t>(data[at / 8]);
        v = (v << 1) | ((byte >> (7 - at % 8)) & 1);
    }
    return v;
}

class Bzip2 : public BlockCodec {
  public:
    explicit Bzip2(int level) : level_(level) {}

    std::string_view name() const override { return "bzip2"; }

    bool compress(std::string_view, std::string_view input, bool, std::string& out, size_t& outSize,
                  uint64_t& check) const override {
        // libbzip2's bound: 1 % more than the input, and 600 bytes.
        size_t room = input.size() + input.size() / 100 + 600;
        if (out.size() < room)
            out.resize(room);
        auto length = static_cast<unsigned>(out.size());
        if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(input.data()),
                                     static_cast<unsigned>(input.size()), level_, 0, 0) != BZ_OK)
            return false;
        std::string_view stream(out.data(), length);
        // One block: its magic right after the header, its CRC after that,
        // and the same CRC as the stream's at the end.
        if (length < 4 + 10 + 10 || bitsAt(stream, 32, 48) != kBlockMagic)
            return false;
        uint64_t crc = bitsAt(stream, 80, 32);
        uint64_t end = 0;
        for (uint64_t pad = 0; pad < 8 && end == 0; ++pad) {
            uint64_t at = uint64_t(length) * 8 - pad - 80;
            if (bitsAt(stream, at, 48) == kEndMagic && bitsAt(stream, at + 48, 32) == crc &&
                bitsAt(stream, at + 80, static_cast<int>(pad)) == 0)
                end = at;
        }
        if (end <= 32)
            return false;
        uint64_t bits = end - 32;
        outSize = static_cast<size_t>((bits + 7) / 8);
        std::memmove(out.data(), out.data() + 4, outSize);
        check = (bits << 32) | crc;
        return true;
    }

    Result<std::string> header() const override {
        return std::string("BZh") + static_cast<char>('0' + level_);
    }

    Result<> write(std::string_view, uint64_t check, std::string_view output,
                   const Sink& sink) override {
        auto crc = static_cast<uint32_t>(check);
        crc_ = std::rotl(crc_, 1) ^ crc;
        uint64_t bits = check >> 32;
        piece_.clear();
        for (uint64_t i = 0; i < bits / 8; ++i)
            put(static_cast<uint8_t>(output[i]), 8);
        if (bits % 8)
            put(static_cast<uint8_t>(output[bits / 8]), static_cast<int>(bits % 8));
        return sink(piece_);
    }

    Result<std::string> trailer() override {
        piece_.clear();
        for (int shift = 40; shift >= 0; shift -= 8)
            put(static_cast<uint8_t>(kEndMagic >> shift), 8);
        for (int shift = 24; shift >= 0; shift -= 8)
            put(static_cast<uint8_t>(crc_ >> shift), 8);
        if (pendingBits_ > 0)
            piece_.push_back(static_cast<char>(pending_));
        pendingBits_ = 0;
        return piece_;
    }

  private:
    // Appends the top `count` bits of `byte` after the bits before them.
    void put(uint8_t byte, int count) {
        byte &= static_cast<uint8_t>(0xff << (8 - count));
        if (pendingBits_ + count >= 8) {
            piece_.push_back(static_cast<char>(pending_ | (byte >> pendingBits_)));
            pending_ = static_cast<uint8_t>(byte << (8 - pendingBits_));
            pendingBits_ = pendingBits_ + count - 8;
        } else {
            pending_ |= static_cast<uint8_t>(byte >> pendingBits_);
            pendingBits_ += count;
        }
    }

    const int level_;
    uint32_t crc_ = 0;
    uint8_t pending_ = 0;  // bits not yet making a byte, from the top
    int pendingBits_ = 0;
    std::string piece_;
};

// ---- LZ4 ----

// XXH32, the checksum of the LZ4 frame format (its header's and the
// content's), fed in pieces.
class Xxh32 {
  public:
    void update(std::string_view data) {
        total_ += data.size();
        if (!buffered_.empty()) {
            size_t take = std::min(data.size(), 16 - buffered_.size());
            buffered_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (buffered_.size() < 16)
                return;
            stripe(buffered_.data());
            buffered_.clear();
        }
        while (data.size() >= 16) {
            stripe(data.data());
            data.remove_prefix(16);
        }
        buffered_.assign(data);
    }

    uint32_t digest() const {
        uint32_t h = total_ >= 16 ? std::rotl(v_[0], 1) + std::rotl(v_[1], 7) +
                                        std::rotl(v_[2], 12) + std::rotl(v_[3], 18)
                                  : kP5;
        h += static_cast<uint32_t>(total_);
        std::string_view rest = buffered_;
        while (rest.size() >= 4) {
            h = std::rotl(h + le32(rest.data()) * kP3, 17) * kP4;
            rest.remove_prefix(4);
        }
        for (char c : rest)
            h = std::rotl(h + static_cast<uint8_t>(c) * kP5, 11) * kP1;
        h ^= h >> 15;
        h *= kP2;
        h ^= h >> 13;
        h *= kP3;
        h ^= h >> 16;
        return h;
    }

  private:
    static constexpr uint32_t kP1 = 0x9E3779B1u, kP2 = 0x85EBCA77u, kP3 = 0xC2B2AE3Du,
                              kP4 = 0x27D4EB2Fu, kP5 = 0x165667B1u;

    static uint32_t le32(const char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;  // little-endian machines only, as the rest of the program
    }
    void stripe(const char* p) {
        for (int i = 0; i < 4; ++i)
            v_[i] = std::rotl(v_[i] + le32(p + 4 * i) * kP2, 13) * kP1;
    }

    uint32_t v_[4] = {kP1 + kP2, kP2, 0, 0u - kP1};
    uint64_t total_ = 0;
    std::string buffered_;
};

// One LZ4 frame of independent blocks of at most 256 KiB, each compressed
// with LZ4's high-compression coder at `level`, with the content's checksum
// (the block size, independence and checksum libarchive's writer uses).
class Lz4 : public BlockCodec {
  public:
    explicit Lz4(int level) : level_(level) {}

    std::string_view name() const override { return "lz4"; }

    bool compress(std::string_view, std::string_view input, bool, std::string& out, size_t& outSize,
                  uint64_t& check) const override {
        check = 0;
        if (input.size() > kLz4BlockSize)
            return false;
        out.resize(4 + input.size());
        // A block that does not shrink goes as it is, flagged by the size's top bit.
        int packed = LZ4_compress_HC(input.data(), out.data() + 4, static_cast<int>(input.size()),
                                     static_cast<int>(input.size()) - 1, level_);
        uint32_t size = packed > 0 ? static_cast<uint32_t>(packed)
                                   : static_cast<uint32_t>(input.size()) | 0x80000000u;
        if (packed <= 0)
            std::memcpy(out.data() + 4, input.data(), input.size());
        storeLe<4>(out.data(), size);
        outSize = 4 + (size & 0x7fffffffu);
        return true;
    }

    Result<std::string> header() const override {
        // Version 1, independent blocks, content checksum; blocks up to 256 KiB.
        std::string header("\x04\x22\x4d\x18\x64\x50", 6);
        Xxh32 descriptor;
        descriptor.update(std::string_view(header).substr(4, 2));
        header.push_back(static_cast<char>((descriptor.digest() >> 8) & 0xff));
        return header;
    }

    Result<> write(std::string_view input, uint64_t, std::string_view output,
                   const Sink& sink) override {
        content_.update(input);
        return sink(output);
    }

    Result<std::string> trailer() override {
        std::string trailer(4, '\0');  // the end mark
        putLe32(trailer, content_.digest());
        return trailer;
    }

  private:
    const int level_;
    Xxh32 content_;
};

}  // namespace

std::shared_ptr<BlockCodec> GzipCodec(int level) {
    return std::make_shared<Gzip>(level);
}

std::shared_ptr<BlockCodec> XzCodec(uint32_t preset) {
    return std::make_shared<Xz>(preset);
}

std::shared_ptr<BlockCodec> Lz4Codec(int level) {
    return std::make_shared<Lz4>(level);
}

std::shared_ptr<BlockCodec> Bzip2Codec(int level) {
    return std::make_shared<Bzip2>(level);
}

size_t Bzip2BlockSize(int level) {
    // libbzip2's first stage can make input a quarter longer (runs of four
    // bytes gain a count byte); 4/5 of the level's block size always fits.
    return static_cast<size_t>(level) * 100000 * 4 / 5 - 100;
}

}  // namespace corvelle::fm::archive
