/*
 * Answers a cloud's HTTP calls from one JSON state document. operator() sends paths under
 * /_devcloud/ to admin; it logs other requests, applies a matching injected fault if there is one,
 * and otherwise leaves the answer to route. admin reads or replaces the state, adds services,
 * queues faults and shows the request log. Two locks divide the data: the state's own mutex guards
 * the document, while mutex_ guards the faults and the log. No function here holds both at once.
 */
#include "devcloud/cloud_api.h"

#include <openssl/rand.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "common/json.h"
#include "common/url.h"

namespace corvelle::devcloud {

namespace {

using http::ServerResponse;
using nlohmann::json;

ServerResponse plain(int status, std::string body) {
    return ServerResponse::text(status, std::move(body));
}

ServerResponse jsonAnswer(int status, const json& value) {
    ServerResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = corvelle::json::write(value);
    return r;
}

// Starts at 1 to skip the leading "/". "/resource/m1/services" gives three parts; a trailing slash
// adds an empty last part, so it changes the count that the callers match on.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    RAND_bytes(buf.data(), static_cast<int>(buf.size()));
    std::string out;
    // Two digits per byte, high half first: the byte 175 becomes "af", and 6 bytes give 12
    // characters.
    for (unsigned char b : buf) {
        static const char* digits = "0123456789abcdef";
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The result points into the services array, so it must not be used after the array grows or is
// replaced. A null list has nothing to visit and gives nullptr.
json* findService(json& resource, int64_t id) {
    for (auto& s : resource["services"]) {
        if (s.value("id", int64_t{0}) == id)
            return &s;
    }
    return nullptr;
}

// Copies a service's state into every sync peer entry that names it.
void propagatePeerState(json& state, int64_t id, const json& service) {
    for (auto& [code, resource] : state["resources"].items()) {
        for (auto& s : resource["services"]) {
            // contains comes first because indexing a mutable JSON object with a missing key would
            // insert a null entry into the state.
            if (!s.contains("sync_services") || !s["sync_services"].is_array())
                continue;
            for (auto& peer : s["sync_services"]) {
                if (peer.value("id", int64_t{0}) != id)
                    continue;
                // Peer entries hold copies of these fields, so callers change the service first
                // and then propagate. Other fields of the entry are left alone.
                peer["started"] = service.value("started", int64_t{0});
                peer["name"] = service.value("name", std::string());
                peer["subdomain"] = service.value("subdomain", std::string());
            }
        }
    }
}

}  // namespace

// Picks the first queued fault whose match is a prefix of the path and uses up one of its count.
// With a count of 2 it serves two requests and is then removed.
std::optional<Fault> CloudApi::takeFault(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (path.rfind(it->match, 0) != 0)
            continue;
        // Copied before the erase below, which would invalidate the entry.
        Fault f = *it;
        if (--it->count <= 0)
            faults_.erase(it);
        return f;
    }
    return std::nullopt;
}

void CloudApi::operator()(http::ServerRequest request, http::Reply reply) {
    // Handled before the log and the faults, so control calls neither show up among the recorded
    // requests nor use up a fault.
    if (request.path.rfind("/_devcloud/", 0) == 0) {
        reply(admin(request));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({{"method", request.method},
                             {"path", request.path},
                             {"body", request.body},
                             {"cookie", request.header("Cookie")},
                             {"content_type", request.header("Content-Type")}});
    }
    // The block above has already released mutex_, which takeFault locks itself.
    auto fault = takeFault(request.path);
    if (fault) {
        // Status 200 with a body that is not JSON, so a client gets past its status check and
        // fails while parsing.
        if (fault->mode == "garbage") {
            reply(plain(200, "<html>this is not json"));
            return;
        }
        if (fault->mode == "close") {
            ServerResponse r;
            r.closeConnection = true;
            reply(std::move(r));
            return;
        }
        if (fault->mode == "hang") {
            // The request is answered normally, only late. route runs after the sleep, so the
            // state is read and changed at that point, and no lock is held while waiting. The
            // callback captures this, so the object must outlive it.
            http::answerOnThread(reply, [this, fault, request = std::move(request)] {
                std::this_thread::sleep_for(std::chrono::duration<double>(fault->seconds));
                return route(request);
            });
            return;
        }
        // Reached by the default mode "status" and by a mode with no branch above.
        reply(plain(fault->status, "injected fault\n"));
        return;
    }
    reply(route(request));
}

ServerResponse CloudApi::route(const http::ServerRequest& request) {
    // Held until the answer is built, because the references and pointers taken below all point
    // into the shared document. It also makes each request's changes appear as one step.
    std::lock_guard lock(state_.mutex());
    state_.refreshIfEdited();
    json& state = state_.data();
    auto parts = split(request.path);
    const std::string& method = request.method;

    if (parts.size() == 2 && parts[0] == "resources" && parts[1] == "create") {
        if (method != "POST")
            return plain(405, "method not allowed\n");
        // With exceptions turned off, broken JSON yields a discarded value, which is not an object
        // and so ends in the 400 below.
        auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("machine_code") ||
            !body["machine_code"].is_string() || body["machine_code"].get<std::string>().empty()) {
            return plain(400, "machine_code required\n");
        }
        auto code = body["machine_code"].get<std::string>();
        // Indexing creates the entry for a new machine code. Repeating the call for a known one
        // keeps its services and only updates os.
        auto& resource = state["resources"][code];
        if (!resource.is_object())
            resource = json::object();
        if (!resource.contains("services"))
            resource["services"] = json::array();
        resource["os"] = body.value("os", std::string());
        (void)state_.save();
        return plain(200, "");
    }
    if (parts.size() < 3 || parts[0] != "resource")
        return plain(404, "not found\n");
    auto resourceIt = state["resources"].find(parts[1]);
    if (resourceIt == state["resources"].end())
        return plain(404, "resource not found\n");
    json& resource = *resourceIt;
    // A null list stays null: the cloud may answer "null" and callers must cope.
    if (!resource["services"].is_array() && !resource["services"].is_null()) {
        resource["services"] = json::array();
    }

    if (parts.size() == 2 + 1 && parts[2] == "services") {
        if (method != "GET")
            return plain(405, "method not allowed\n");
        return jsonAnswer(200, resource["services"]);
    }
    if (parts.size() == 3 && parts[2] == "update") {
        if (method != "POST")
            return plain(405, "method not allowed\n");
        auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object())
            return plain(400, "bad body\n");
        resource["os"] = body.value("os", std::string());
        resource["syncthing_peer_id"] = body.value("syncthing_peer_id", std::string());
        (void)state_.save();
        return plain(200, "");
    }
    if (parts.size() < 5 || parts[2] != "service")
        return plain(404, "not found\n");
    int64_t id = 0;
    // stoll throws for text without a leading number and for values out of range; both are
    // answered as an unknown service.
    try {
        id = std::stoll(parts[3]);
    } catch (...) {
        return plain(404, "service not found\n");
    }
    json* service = findService(resource, id);
    if (!service)
        return plain(404, "service not found\n");
    // Joins the last two parts for user actions: "/resource/m1/service/100/user/start" gives
    // "user/start".
    std::string action = parts[4];
    if (parts.size() == 6 && parts[4] == "user")
        action = "user/" + parts[5];

    // Looks the cookie's value up as a key of users; it must map to an integer. The cookie's name
    // comes from the state, "token" by default. route uses only whether an id was found, not which
    // one.
    auto userId = [&]() -> std::optional<int64_t> {
        auto value = url::cookieValue(request.header("Cookie"),
                                      state.value("cookie_name", std::string("token")));
        auto it = state["users"].find(value);
        if (value.empty() || it == state["users"].end() || !it->is_number_integer()) {
            return std::nullopt;
        }
        return it->get<int64_t>();
    };

    // The only action answered to GET. Past the next check the method is known to be POST.
    if (action == "detail" && method == "GET")
        return jsonAnswer(200, *service);
    if (method != "POST")
        return plain(405, "method not allowed\n");
    // This action and upgrade-to-basic come before the sign-in check, so they work without a
    // cookie. The answer is the bare subdomain as plain text, not JSON.
    if (action == "upgrade-sync") {
        std::string subdomain = randomHex(6);
        (*service)["subdomain"] = subdomain;
        (*service)["name"] = subdomain;
        propagatePeerState(state, id, *service);
        (void)state_.save();
        return plain(200, subdomain);
    }
    if (action == "upgrade-to-basic") {
        std::string old = service->value("old_user_data", std::string());
        (*service)["service_type_id"] = 7;
        (void)state_.save();
        return jsonAnswer(200, json{{"old_user_data", old}});
    }
    // The remaining actions need a signed-in user. An unknown action without a valid cookie
    // therefore gets 401, not 404.
    auto user = userId();
    if (!user)
        return plain(401, "not signed in\n");
    if (action == "user/start") {
        // Only 0 moves to 2. A service at 1, the value user/pause sets, stays there, while
        // started_at is renewed in either case.
        if (service->value("started", int64_t{0}) == 0)
            (*service)["started"] = 2;
        (*service)["started_at"] = static_cast<int64_t>(std::time(nullptr));
        propagatePeerState(state, id, *service);
        (void)state_.save();
        return jsonAnswer(200, *service);
    }
    if (action == "user/update") {
        auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
            return plain(400, "name required\n");
        }
        (*service)["name"] = body["name"];
        propagatePeerState(state, id, *service);
        (void)state_.save();
        return plain(200, "");
    }
    if (action == "user/pause" || action == "user/resume") {
        (*service)["started"] = action == "user/pause" ? 1 : 2;
        propagatePeerState(state, id, *service);
        (void)state_.save();
        return plain(200, "");
    }
    return plain(404, "not found\n");
}

// operator() has already matched the prefix, so parts[0] is "_devcloud" and the checks begin at
// parts[1].
ServerResponse CloudApi::admin(const http::ServerRequest& request) {
    auto parts = split(request.path);
    const std::string& method = request.method;
    if (parts.size() == 2 && parts[1] == "state") {
        std::lock_guard lock(state_.mutex());
        if (method == "GET") {
            state_.refreshIfEdited();
            return jsonAnswer(200, state_.data());
        }
        if (method == "PUT") {
            auto body = json::parse(request.body, nullptr, false);
            if (!body.is_object())
                return plain(400, "state must be a JSON object\n");
            // The body's top-level keys are laid over an empty state, so keys it omits return to
            // their initial values instead of keeping the previous ones.
            json next = emptyState();
            next.update(body);
            state_.data() = std::move(next);
            (void)state_.save();
            return plain(200, "");
        }
        return plain(405, "method not allowed\n");
    }
    // POST /_devcloud/resource/<machine code>/services: add (or replace by id) a service.
    if (parts.size() == 4 && parts[1] == "resource" && parts[3] == "services" && method == "POST") {
        auto record = json::parse(request.body, nullptr, false);
        if (!record.is_object())
            return plain(400, "service must be a JSON object\n");
        std::lock_guard lock(state_.mutex());
        state_.refreshIfEdited();
        json& state = state_.data();
        auto& resource = state["resources"][parts[2]];
        if (!resource.is_object())
            resource = json{{"os", ""}, {"services", json::array()}};
        if (!resource["services"].is_array())
            resource["services"] = json::array();
        int64_t id = record.value("id", int64_t{0});
        // A missing or zero id is assigned from next_id. With no counter stored yet, the first
        // service gets 100 and next_id becomes 101. The id is written into the record so that the
        // answer tells the caller.
        if (id == 0) {
            id = state.value("next_id", int64_t{100});
            state["next_id"] = id + 1;
            record["id"] = id;
        }
        // An existing service is replaced as a whole, not merged, so fields absent from the new
        // record are lost.
        if (json* existing = findService(resource, id)) {
            *existing = record;
        } else {
            resource["services"].push_back(record);
        }
        (void)state_.save();
        return jsonAnswer(200, record);
    }
    if (parts.size() == 2 && parts[1] == "faults") {
        std::lock_guard lock(mutex_);
        if (method == "DELETE") {
            faults_.clear();
            return plain(200, "");
        }
        if (method != "POST")
            return plain(405, "method not allowed\n");
        auto body = json::parse(request.body, nullptr, false);
        if (!body.is_object())
            return plain(400, "fault must be a JSON object\n");
        // The defaults make an empty object useful: it matches any path starting with "/" and
        // answers the next such request once with status 500.
        Fault f;
        f.match = body.value("match", std::string("/"));
        f.mode = body.value("mode", std::string("status"));
        f.status = body.value("status", 500);
        f.seconds = body.value("seconds", 0.0);
        f.count = body.value("count", 1);
        faults_.push_back(f);
        return plain(200, "");
    }
    if (parts.size() == 2 && parts[1] == "requests") {
        std::lock_guard lock(mutex_);
        if (method == "DELETE") {
            // Reset to an empty array, not null, so a reader still gets a list.
            requests_ = json::array();
            return plain(200, "");
        }
        return jsonAnswer(200, requests_);
    }
    return plain(404, "not found\n");
}

}  // namespace corvelle::devcloud
