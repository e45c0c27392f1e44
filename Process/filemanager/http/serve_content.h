// Serving one file's content as a static file server does.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "Process/filemanager/http/server.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "common/result.h"

namespace corvelle::fm::http {

// Answers a request for the `size` bytes of `file` (read at offsets, so the
// file's position does not matter), handed on by ResponseWriter::sendFile:
// - Content-Type: a value already set on `w` is kept; otherwise the type
//   registered for the extension of `name`, or else the type sniffed from the
//   first 512 bytes. Last-Modified from `modtime` (0 or less: unknown, not
//   sent), Accept-Ranges, Content-Length.
// - Conditional requests (RFC 7232): If-Match and If-Unmodified-Since (412),
//   If-None-Match and If-Modified-Since (304 for GET and HEAD), If-Range. An
//   ETag already set on `w` takes part in the entity-tag comparisons; dates
//   compare at whole seconds.
// - Byte ranges (RFC 7233): one satisfiable range answers 206 with
//   Content-Range; several answer 206 with a multipart/byteranges body; none
//   satisfiable answers 416 with "Content-Range: bytes */<size>"; a malformed
//   byte range answers 416. A Range of another unit, or ranges asking for
//   more bytes than the file has in total, are ignored (the whole file, 200).
// HEAD answers carry the headers only. Fails with the error of a read or of
// a write; when it fails after the header went out, the answer is cut short.
Result<> serveContent(ResponseWriter& w, const Request& r, std::string_view name, time_t modtime,
                      uint64_t size, scopedfs::File& file);

// For a GET or HEAD whose If-None-Match names the ETag already set on `w`,
// or (without If-None-Match) whose If-Modified-Since is not before
// `modtime`: writes 304 Not Modified and returns true.
bool answerNotModified(ResponseWriter& w, const Request& r, time_t modtime);

// The HTTP date form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string formatHttpDate(time_t t);
// Parses the three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
std::optional<time_t> parseHttpDate(std::string_view text);

}  // namespace corvelle::fm::http
