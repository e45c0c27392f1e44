#include "common/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <mutex>

namespace corvelle::http {

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<Header>*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers->clear();  // a new response (after 100 Continue) starts afresh
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() &&
               (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
            value.remove_suffix(1);
        }
        headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

}  // namespace

std::string methodWord(std::string_view method) {
    std::string out;
    for (size_t i = 0; i < method.size(); ++i) {
        char c = method[i];
        out += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                      : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0)
            return v;
    }
    return {};
}

// Idle easy handles; each keeps its own live connections, so taking one that
// talked to the same host before reuses its connection.
struct Client::Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;

    CURL* take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* h) {
        curl_easy_reset(h);
        std::lock_guard lock(mutex);
        if (idle.size() < 16) {
            idle.push_back(h);
            return;
        }
        curl_easy_cleanup(h);
    }
    ~Pool() {
        for (CURL* h : idle)
            curl_easy_cleanup(h);
    }
};

Client::Client() : pool_(std::make_unique<Pool>()) {
    globalInit();
}
Client::~Client() = default;

Result<Response> Client::perform(const Request& request) {
    CURL* h = pool_->take();
    if (!h)
        return fail("http: cannot create a client handle");
    Response response;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) {
        headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    // No "Expect: 100-continue" round trip on posts.
    headers = curl_slist_append(headers, "Expect:");
    std::string cookie;
    for (const auto& [name, value] : request.cookies) {
        if (!cookie.empty())
            cookie += "; ";
        cookie += name + "=" + value;
    }

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Paths are sent as given: no dot-segment squashing.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (!cookie.empty())
        curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "POST" || !request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size()));
        }
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    pool_->give(h);
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        std::error_code code;
        if (rc == CURLE_OPERATION_TIMEDOUT)
            code = std::make_error_code(std::errc::timed_out);
        if (rc == CURLE_COULDNT_CONNECT) {
            code = std::make_error_code(std::errc::connection_refused);
        }
        return fail(methodWord(request.method) + " \"" + request.url + "\": " + text, code);
    }
    response.status = static_cast<int>(status);
    return response;
}

}  // namespace corvelle::http
