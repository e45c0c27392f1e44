/*
 * Runs a search from the request path and streams the hits as one JSON array. Each reported hit is
 * appended to a buffer, which is written out once it reaches the limit; the remainder and the
 * closing bracket follow after the walk.
 */
#include "Process/filemanager/http/search.h"

#include "Process/filemanager/search/search.h"

namespace corvelle::fm::http {

namespace {

// Hits are sent in pieces of about this size.
constexpr size_t kFlushAt = 32 * 1024;

}  // namespace

Status searchHandler(ResponseWriter& w, Request& r, Data& d) {
    const users::User& user = *d.user;
    std::string pending = "[";
    bool first = true;
    bool sent = false;
    auto report = [&](std::string_view path, bool dir) -> Result<> {
        if (!first)
            pending += ',';
        first = false;
        pending += dir ? R"({"dir":true,"path":)" : R"({"dir":false,"path":)";
        pending += json::write(json::Ordered(std::string(path)));
        pending += '}';
        if (pending.size() >= kFlushAt) {
            w.header().set("Content-Type", "application/json; charset=utf-8");
            // Set before the write, since a failing write may already have put out part of the
            // response; from then on errors return 0 instead of 500.
            sent = true;
            CORVELLE_TRY(w.write(pending));
            pending.clear();
        }
        return {};
    };
    files::Checker check = [&d](std::string_view path) { return d.Check(path); };
    auto walked = search::Search(*user.Fs, r.path, r.query("query"), check, report);
    if (!walked) {
        // Once part of the array is out, the answer can only be cut short.
        return {sent ? 0 : 500, walked.error()};
    }
    // With no hits the buffer still holds "[", so the body becomes "[]".
    pending += ']';
    w.header().set("Content-Type", "application/json; charset=utf-8");
    if (auto written = w.write(pending); !written)
        return {sent ? 0 : 500, written.error()};
    return {};
}

}  // namespace corvelle::fm::http
