// The formats ParallelStream can write, one BlockCodec each.
#pragma once

#include <cstdint>
#include <memory>

#include "Process/filemanager/archive/parallel_stream.h"

namespace corvelle::fm::archive {

// gzip: every block is deflated primed with the 32 KiB before it, so matches
// reach back across block edges as they would in one pass. Every block but
// the last ends with a sync flush (an empty stored block that brings the bit
// stream to a byte edge); the last ends the deflate stream. Put one after the
// other, the blocks form a single deflate stream, written as one gzip member
// (no name, no time) whose CRC-32 is combined from the blocks' CRCs. `level`
// is zlib's, 0 to 9. A block deflate would hardly shrink (already compressed
// or random data: bytes spread evenly, no repeats) is stored instead, in a
// small fraction of the time deflate would take to find that out.
std::shared_ptr<BlockCodec> GzipCodec(int level);

// xz: one stream whose blocks are compressed independently with LZMA2 at
// `preset` (as `xz -T` does), each block checked with CRC-64, followed by the
// index of the blocks' sizes. Blocks of a few MiB keep the ratio close to
// one pass.
std::shared_ptr<BlockCodec> XzCodec(uint32_t preset);

// LZ4: one frame of independent blocks of at most kLz4BlockSize bytes,
// compressed by LZ4's high-compression coder at `level` (1 to 12), with the
// content's checksum; blocks that do not shrink are stored.
inline constexpr size_t kLz4BlockSize = 256 * 1024;
std::shared_ptr<BlockCodec> Lz4Codec(int level);

// bzip2: one stream (as `bzip2` writes, so readers that take only the first
// stream see it all) whose blocks libbzip2 compresses one at a time at
// `level`, 1 to 9; every block of input must be at most Bzip2BlockSize(level)
// bytes, which always fits in one bzip2 block.
std::shared_ptr<BlockCodec> Bzip2Codec(int level);
size_t Bzip2BlockSize(int level);

}  // namespace corvelle::fm::archive
