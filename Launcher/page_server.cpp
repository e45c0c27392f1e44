/*
 * Turns a request into a response built from the files below one root directory. pageHandler holds
 * the root and passes each request to serve, which checks the method, then the decoded path, and
 * only then touches the disk. A directory leads to a redirect, its index page or a generated
 * listing; anything else is read as a file, with its type taken from the extension. Nothing is
 * kept between requests, so a changed file shows up on the next one.
 */
#include "Launcher/page_server.h"

#include <filesystem>
#include <map>

#include "common/paths.h"
#include "common/url.h"

namespace corvelle::launcher {
namespace {

namespace fs = std::filesystem;

// The match is exact and uses the last extension: "app.min.js" is found as ".js", while "logo.PNG"
// falls back to application/octet-stream.
std::string contentType(const fs::path& path) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"}};
    auto it = types.find(path.extension().string());
    return it == types.end() ? "application/octet-stream" : it->second;
}

// Quotes are replaced too because the result also goes inside a double-quoted href. Working
// character by character keeps the ampersands it adds from being escaped again.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

http::ServerResponse serve(const std::string& root, const http::ServerRequest& request) {
    if (request.method != "GET" && request.method != "HEAD")
        return http::ServerResponse::text(405, "405 method not allowed\n");
    auto decoded = url::decodePath(request.path);
    // The checks below run on the decoded path, the same form that reaches the file system.
    if (!decoded || decoded->empty() || (*decoded)[0] != '/')
        return http::ServerResponse::text(400, "400 bad request\n");
    // Normalising folds inner dots, so "/a/../b" becomes "b", while "/../x" keeps its leading ".."
    // and is refused. "//etc" leaves "/etc" after the first slash is cut; it is refused because
    // joining an absolute path would replace the root.
    fs::path rel = fs::path(decoded->substr(1)).lexically_normal();
    if (!rel.empty() && (*rel.begin() == ".." || rel.is_absolute()))
        return http::ServerResponse::text(404, "404 page not found\n");
    fs::path path = fs::path(root) / rel;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        // Without the final slash a browser would resolve the page's relative links against the
        // parent directory. The undecoded path is reused so that its escapes stay valid in the
        // header.
        if (!decoded->ends_with("/")) {
            http::ServerResponse r;
            r.status = 301;
            r.headers.emplace_back("Location", request.path + "/");
            return r;
        }
        if (fs::is_regular_file(path / "index.html", ec)) {
            path /= "index.html";
        } else {
            std::string body = "<pre>\n";
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(path, ec))
                names.push_back(entry.path().filename().string() +
                                (entry.is_directory() ? "/" : ""));
            // Directory iteration has no defined order, so sorting keeps the listing stable.
            std::sort(names.begin(), names.end());
            for (const auto& n : names)
                body += "<a href=\"" + htmlEscape(n) + "\">" + htmlEscape(n) + "</a>\n";
            body += "</pre>\n";
            http::ServerResponse r;
            r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
            r.body = std::move(body);
            return r;
        }
    }
    auto content = readFile(path.string());
    if (!content)
        return http::ServerResponse::text(404, "404 page not found\n");
    http::ServerResponse r;
    r.headers.emplace_back("Content-Type", contentType(path));
    // Browsers must revalidate before reusing a stored copy, so replaced pages are noticed.
    r.headers.emplace_back("Cache-Control", "no-cache");
    // HEAD still reads the file, so a missing one gives 404 just as for GET, but the body is left
    // empty.
    if (request.method == "GET")
        r.body = std::move(*content);
    return r;
}

}  // namespace

http::Handler pageHandler(std::string root) {
    return [root = std::move(root)](http::ServerRequest request, http::Reply reply) {
        reply(serve(root, request));
    };
}

}  // namespace corvelle::launcher
