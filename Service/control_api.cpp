/*
 * Serves the control routes by comparing the request path exactly. Ping and the service list are
 * answered directly, while starting, reloading and refreshing go through answerOnThread, which
 * delivers the returned response. Each path through controlApi leads to one reply, and an unknown
 * path gets 404.
 */
#include "Service/control_api.h"

#include <charconv>

#include "Service/instance.h"
#include "Service/service.h"
#include "Service/syncthing/syncthing.h"
#include "Service/vantor.h"
#include "common/json.h"

namespace corvelle::service {

namespace {

http::ServerResponse empty(int status) {
    http::ServerResponse r;
    r.status = status;
    return r;
}

http::ServerResponse errorText(const Error& err) {
    return http::ServerResponse::text(500, err.message() + "\n");
}

// The shared lock lets other readers in and is held until the text is complete, because the
// records are read in place. A list that is not set gives "null", which callers can tell apart
// from an empty array.
http::ServerResponse servicesJson() {
    auto& inst = instance();
    std::string body;
    {
        std::shared_lock lock(inst.mutex);
        if (!inst.services) {
            body = "null";
        } else {
            auto list = json::Ordered::array();
            for (const auto& s : *inst.services)
                list.push_back(cloud::serviceModelJson(s->record));
            body = json::write(list);
        }
    }
    http::ServerResponse r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body + "\n";
    return r;
}

// A decimal 64-bit integer; anything that does not parse counts as 0.
int64_t parseServiceId(const std::string& text) {
    int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars accepts a minus sign but no plus, so a leading plus is skipped by hand: "+5"
    // gives 5. Without the second test, "+-5" would pass as -5.
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-')
            return 0;
    }
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // Overflow sets ec, and ptr short of the end means trailing text, so "12x" gives 0 rather than
    // 12.
    if (ec != std::errc() || ptr != end)
        return 0;
    return value;
}

}  // namespace

void controlApi(http::ServerRequest request, http::Reply reply) {
    const std::string& path = request.path;
    if (path == pingRoute) {
        http::ServerResponse r;
        r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        r.body = pongResp;
        reply(std::move(r));
    } else if (path == "/start") {
        // Any other method gets an empty 200 and starts nothing.
        if (request.method != "POST") {
            reply(empty(200));
            return;
        }
        // The request moves into the closure because the work may outlive this call. path refers
        // into it, so it must not be used from here on.
        http::answerOnThread(reply, [request = std::move(request)] {
            auto id = parseServiceId(http::formValue(request, "service_id"));
            auto started = startService(id, http::formValue(request, "auth_cookie_name"),
                                        http::formValue(request, "auth_cookie_value"));
            // Only the status tells of a failure; unlike the reload and refresh routes, the error
            // text is not sent.
            return empty(started ? 200 : 500);
        });
    } else if (path == "/syncthing/reload") {
        http::answerOnThread(reply, [] {
            auto reloaded = reloadSyncthing();
            return reloaded ? empty(200) : errorText(reloaded.error());
        });
    } else if (path == "/services") {
        reply(servicesJson());
    } else if (path == "/services/refresh") {
        http::answerOnThread(reply, [] {
            auto loaded = loadResourceServices();
            return loaded ? empty(200) : errorText(loaded.error());
        });
    } else {
        reply(http::ServerResponse::text(404, "404 page not found\n"));
    }
}

}  // namespace corvelle::service
