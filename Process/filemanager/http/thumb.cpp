/*
 * Answers requests for picture thumbnails from a cache, making those that are missing. A request
 * passes the checks of a raw download, gets a key from the file and the edge, and may end there
 * with 304. Otherwise the cache is asked, and on a miss the request waits for a job, asks the
 * cache again, makes the picture and stores it. Failures of the cache are logged and do not fail
 * the request.
 */
#include "Process/filemanager/http/thumb.h"

#include "Process/filemanager/http/raw.h"
#include "Process/filemanager/http/serve_content.h"
#include "Process/filemanager/thumbs/thumbs.h"
#include "common/log.h"

namespace corvelle::fm::http {

Status thumbHandler(ResponseWriter& w, Request& r, Data& d) {
    auto file = rawTarget(r, d);
    if (!file)
        return file.error();
    return serveThumbnail(w, r, d, *file);
}

Status serveThumbnail(ResponseWriter& w, const Request& r, const Data& d,
                      const files::FileInfo& file) {
    thumbs::Thumbnails* thumbnails = d.env ? d.env->thumbs.get() : nullptr;
    if (thumbnails == nullptr)
        return {404, std::nullopt};
    if (file.IsDir)
        return {415, std::nullopt};
    auto opened = openRegular(file, 415);
    if (!opened)
        return opened.error();
    auto& [f, st] = *opened;
    int edge = thumbs::fitEdge(r.query("size"));
    // The scope's root is part of the name: the same path in another user's
    // scope is another file.
    std::string key = thumbs::key(file.Fs->rootPath() + "\n" + file.Path, st, edge);
    // Both headers are set before the check for 304, so that answer carries them too.
    w.header().set("Etag", "\"" + key + "\"");
    w.header().set("Cache-Control", "private, no-cache");
    // Placed before the cache and the jobs, so a client with a current copy costs neither a read
    // nor a decoding.
    if (answerNotModified(w, r, 0))
        return {};

    // Holds an error, nothing, or the data. An error is logged and then treated like a miss.
    auto cached = thumbnails->cached(key);
    if (!cached)
        log::error("thumbnail cache read error", {log::errorField(cached.error())});
    std::string data;
    if (cached && *cached) {
        data = std::move(**cached);
    } else {
        // Waiting for a place among the jobs is no work of this thread.
        auto job = [&] {
            // Ends with the lambda, so only the wait is marked as waiting; job itself lives until
            // the thumbnail is stored.
            WaitingScope waiting;
            return thumbnails->job();
        }();
        if (!job) {
            w.header().set("Retry-After", "1");
            return {503, std::nullopt};
        }
        // Another request may have made it meanwhile.
        if (auto again = thumbnails->cached(key); again && *again) {
            data = std::move(**again);
        } else {
            auto made = thumbnails->make(f, edge);
            if (!made) {
                const Error& e = made.error();
                // Not a supported picture gives 415, too large or broken gives 422, and the rest
                // counts as a failure of the server.
                int code = e.is(std::errc::not_supported)                                     ? 415
                           : e.is(std::errc::value_too_large) || e.is(std::errc::bad_message) ? 422
                                                                                              : 500;
                return {code, e};
            }
            data = std::move(*made);
            // Without the cache the thumbnail is still good for this answer.
            if (auto stored = thumbnails->store(key, data); !stored)
                log::error("thumbnail cache write error", {log::errorField(stored.error())});
        }
    }
    w.header().set("Content-Type", "image/webp");
    w.header().set("Content-Length", std::to_string(data.size()));
    w.header().set("X-Content-Type-Options", "nosniff");
    (void)w.write(data);
    return {};
}

}  // namespace corvelle::fm::http
