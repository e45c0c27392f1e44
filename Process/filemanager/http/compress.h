// Content codings: choosing one from Accept-Encoding, and gzip for the API's
// JSON answers while they are written.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

// The first of `offered` (in the server's order of preference) that the
// Accept-Encoding value allows: a coding is allowed when it is listed, or
// "*" is, with a q-value above 0 (an explicit entry wins over "*"). Empty
// when none is, so the answer goes out unencoded.
std::string chooseEncoding(std::string_view acceptEncoding,
                           std::initializer_list<std::string_view> offered);

// Whether the request's Accept-Encoding takes gzip.
bool takesGzip(const Request& r);

// JSON answers of at least this size are worth compressing.
inline constexpr size_t kCompressFrom = 1024;

// The whole of text as one gzip stream, at zlib's fastest level (it is made
// beside an answer that the client waits for); empty when zlib fails.
std::string gzipText(std::string_view text);

// Runs fn with a writer that gzips its answer for clients that accept gzip,
// as it is written, when that answer is JSON (Content-Type
// "application/json..."), at least kCompressFrom bytes, a 200 and carries no
// Content-Length, Content-Range or Content-Encoding of its own; it then gets
// Content-Encoding: gzip and Vary: Accept-Encoding, and goes out chunked.
// Each write of fn is flushed through, so an answer written in pieces (a
// search) still reaches the client piece by piece. Anything else passes
// through unchanged. Meant for the API's JSON routes only: never for raw
// downloads, archives or front-end files.
HandlerFunc withGzipJson(HandlerFunc fn);

}  // namespace corvelle::fm::http
