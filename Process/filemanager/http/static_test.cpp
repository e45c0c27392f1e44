// Delivery of the web front end over HTTP.
#include "Process/filemanager/http/static.h"

#include <chrono>
#include <fstream>

#include "Process/filemanager/http/test_api.h"

namespace corvelle::fm::http {
namespace {

// Spaces around the key are optional, and the lone "[{" at the end of the text is copied as it
// stands, because an action opens with the three characters "[{[". The refused texts cover an
// action without its end, an unknown key, a key without its dot and an action with no key at all.
TEST(RenderTemplate, FillsActionsAndRefusesBrokenOnes) {
    std::map<std::string, std::string> data = {{"StaticURL", "/static"}, {"Name", "Tavlo"}};
    EXPECT_EQ(*renderTemplate("<a href=\"[{[ .StaticURL ]}]/x\">[{[.Name]}]</a>[{", data),
              "<a href=\"/static/x\">Tavlo</a>[{");
    EXPECT_EQ(*renderTemplate("", data), "");
    for (const char* bad :
         {"x [{[ .StaticURL", "[{[ .Missing ]}]", "[{[ StaticURL ]}]", "[{[ ]}]"}) {
        EXPECT_FALSE(renderTemplate(bad, data)) << bad;
    }
}

// The whole text is compared, so the order of the keys, the indentation by two spaces and the
// presence of an empty BaseURL are all fixed here. Pages insert this value as a script literal, so
// it must stay a complete JSON object.
TEST(TemplateData, JsonHoldsTheOtherValuesSortedAndIndented) {
    settings::Server server;
    auto data = templateData(server);
    EXPECT_EQ(data["Json"],
              "{\n  \"BaseURL\": \"\",\n  \"Name\": \"Tavlo\",\n  \"StaticURL\": "
              "\"/static\",\n  \"Version\": \"1.0.0\"\n}");
}

// Adds a small front end to the running server of Api, with one file for each way of delivery:
// rendered, served unchanged, or failing to render. Tests may overwrite files at any time, since
// the server reads them again for each request.
class Frontend : public testing::Api {
  protected:
    void SetUp() override {
        Api::SetUp();
        if (HasFatalFailure())
            return;
        // The directory is placed one level below app, so that a ".." after /static would lead
        // exactly to app/secret.txt.
        dist = std::filesystem::path(dir / "app") / "dist";
        std::filesystem::create_directories(dist / "js");
        std::filesystem::create_directories(dist / "img" / "icons");
        std::filesystem::create_directories(dist / "fonts");
        std::filesystem::create_directories(dist / "assets");
        // Api::SetUp has already built the handler, so this takes effect only because handlers
        // share the environment and read the directory from it later.
        env->frontendDir = dist.string();
        put("index.html", "<title>[{[ .Name ]}]</title><script>var c = [{[ .Json ]}];</script>");
        put("js/app.js", "import '[{[ .StaticURL ]}]/js/x.js'");
        put("fonts/a.woff2", "v[{[ .Version ]}]");
        // These bytes contain the opening of a template action. Files below img/ are not rendered,
        // so they must come back exactly as written here.
        put("img/logo.png", std::string("\x89PNG\r\n[{[ .Name ]}]\0", 16));
        // Nope is not a key of templateData, so rendering fails and the request for this file
        // answers 500.
        put("broken.css", "a { [{[ .Nope ]}] }");
        // A bait outside the served directory: the traversal cases below search every body for its
        // word "secret".
        std::ofstream(std::filesystem::path(dir / "app") / "secret.txt") << "top secret";
    }
    // The directory must exist already, since ofstream creates none. Binary mode keeps the bytes
    // as given, and the temporary stream closes at the end of the statement, so the file is
    // complete before the next request.
    void put(const std::string& name, const std::string& content) {
        std::ofstream(dist / name, std::ios::binary) << content;
    }
    std::filesystem::path dist;
};

TEST_F(Frontend, IndexIsTheFallbackForGet) {
    for (const char* path : {"/", "/files/some/dir"}) {
        auto r = call("GET", path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(r.header("X-Xss-Protection"), "1; mode=block");
        // The quotes of the JSON arrive as they are: the renderer inserts values without HTML
        // escaping, which the script in the page depends on.
        EXPECT_TRUE(
            r.body.starts_with("<title>Tavlo</title><script>var c = {\n  \"BaseURL\": \"\""))
            << r.body;
    }
    // The fallback exists for GET alone; another method on the same paths gets 404 and no page.
    EXPECT_EQ(call("POST", "/").status, 404);
    EXPECT_EQ(call("DELETE", "/files/x").status, 404);
}

TEST_F(Frontend, StaticFilesAreRenderedOrServedUnchanged) {
    struct Case {
        std::string path;
        int status;
        // Left empty when the header is not to be compared.
        std::string type;
        std::string body;
    } cases[] = {
        {"/static/js/app.js", 200, "application/javascript; charset=utf-8",
         "import '/static/js/x.js'"},
        {"/static/fonts/a.woff2", 200, "text/html; charset=utf-8", "v1.0.0"},
        {"/static/img/logo.png", 200, "image/png", std::string("\x89PNG\r\n[{[ .Name ]}]\0", 16)},
        {"/static/img/icons/", 200, "text/html; charset=utf-8", "<pre>\n</pre>\n"},
        {"/static/img/missing.png", 404, "", ""},
        {"/static", 404, "text/plain; charset=utf-8", "404 page not found\n"},
        {"/static/../secret.txt", 404, "", ""},
        {"/static/../../app/secret.txt", 404, "", ""},
        {"/static/img/../../secret.txt", 404, "", ""},
        {"/static/js", 404, "", ""},
        {"/static/broken.css", 500, "", ""},
    };
    for (const auto& c : cases) {
        auto r = call("GET", c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        if (!c.type.empty()) {
            EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
        }
        // A body is compared for every 200, even an empty one, but for an error only where the
        // case names one, as "/static" does.
        if (c.status == 200 || !c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
        // Checked whatever the status, so an error text that quoted the bait would fail as well.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
    }
    EXPECT_EQ(call("POST", "/static/js/app.js").status, 404);
}

TEST_F(Frontend, PagesAreRevalidatedAndUnchangedOnesAnswer304) {
    for (const char* path : {"/", "/files/a/", "/static/js/app.js"}) {
        auto first = call("GET", path);
        ASSERT_EQ(first.status, 200) << path;
        EXPECT_EQ(first.header("Cache-Control"), "no-cache") << path;
        std::string etag = first.header("ETag");
        // A size above 2 means that something stands between the two quotes.
        EXPECT_TRUE(etag.size() > 2 && etag.starts_with('"') && etag.ends_with('"')) << etag;
        std::string modified = first.header("Last-Modified");
        EXPECT_FALSE(modified.empty()) << path;
        // Three ways to ask again: the exact tag, the tag in a list and marked weak with W/, and
        // the date alone. If-None-Match compares weakly, so the W/ prefix must not prevent the
        // match.
        for (auto condition :
             std::vector<corvelle::http::Header>{{"If-None-Match", etag},
                                                 {"If-None-Match", "\"other\", W/" + etag},
                                                 {"If-Modified-Since", modified}}) {
            auto again = call("GET", path, "", "", {condition});
            EXPECT_EQ(again.status, 304) << path << " " << condition.first;
            EXPECT_EQ(again.body, "") << path;
            // The 304 repeats the tag, so the client can go on using it for the copy it holds.
            EXPECT_EQ(again.header("ETag"), etag) << path;
        }
        // A tag of other content wins over a date that would match.
        auto stale = call("GET", path, "", "",
                          {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}});
        EXPECT_EQ(stale.status, 200) << path;
        EXPECT_EQ(stale.body, first.body) << path;
    }
    // Changed content: another tag, and the old one no longer matches.
    std::string old = call("GET", "/").header("ETag");
    // The tag is made from the rendered text, so the test needs no pause to get a later time
    // stamp.
    put("index.html", "<p>[{[ .Version ]}]</p>");
    auto changed = call("GET", "/", "", "", {{"If-None-Match", old}});
    EXPECT_EQ(changed.status, 200);
    EXPECT_EQ(changed.body, "<p>1.0.0</p>");
    EXPECT_NE(changed.header("ETag"), old);
}

// Files below assets/ skip the renderer and may be replaced by a compressed neighbour. The table
// runs through what the client accepts and which file answers.
TEST_F(Frontend, AssetsAreImmutableAndServedInTheEncodingTheClientTakes) {
    // The action in this script must reach the client unfilled, which shows that assets are not
    // rendered.
    put("assets/index-Ab12.js", "console.log('[{[ .Name ]}] /static/assets/x.js')");
    // The contents need not be real compressed data: the server passes them on as they are, and
    // the text shows which of the files was sent.
    put("assets/index-Ab12.js.br", "BROTLI");
    put("assets/index-Ab12.js.gz", "GZIP-DATA");
    put("assets/style-Cd34.css", "a{color:red}");
    put("assets/style-Cd34.css.gz", "OLD-GZIP");
    // A compressed file older than its original is left over from other content.
    auto now = std::filesystem::last_write_time(dist / "assets" / "style-Cd34.css");
    // The compressed file was written after the style sheet and would count as current, so its
    // time is set back by an hour. A client that accepts gzip then gets the plain "a{color:red}"
    // without a Content-Encoding.
    std::filesystem::last_write_time(dist / "assets" / "style-Cd34.css.gz",
                                     now - std::chrono::hours(1));
    const std::string js = "console.log('[{[ .Name ]}] /static/assets/x.js')";
    // With both codings accepted, br wins although gzip is listed first; "br;q=0" refuses br,
    // which leaves gzip. The range "bytes=0-6" includes both ends, so it yields 7 bytes, and they
    // come from the plain file even though br is accepted.
    struct Case {
        std::string path;
        std::vector<corvelle::http::Header> headers;
        int status;
        std::string encoding;
        std::string body;
    } cases[] = {
        {"/static/assets/index-Ab12.js", {}, 200, "", js},
        {"/static/assets/index-Ab12.js",
         {{"Accept-Encoding", "gzip, deflate, br"}},
         200,
         "br",
         "BROTLI"},
        {"/static/assets/index-Ab12.js", {{"Accept-Encoding", "gzip"}}, 200, "gzip", "GZIP-DATA"},
        {"/static/assets/index-Ab12.js",
         {{"Accept-Encoding", "br;q=0, gzip"}},
         200,
         "gzip",
         "GZIP-DATA"},
        {"/static/assets/index-Ab12.js", {{"Accept-Encoding", "identity"}}, 200, "", js},
        // Ranges count in the file's own bytes.
        {"/static/assets/index-Ab12.js",
         {{"Accept-Encoding", "br"}, {"Range", "bytes=0-6"}},
         206,
         "",
         js.substr(0, 7)},
        {"/static/assets/style-Cd34.css", {{"Accept-Encoding", "gzip"}}, 200, "", "a{color:red}"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", c.path, "", "", c.headers);
        std::string what = c.path + " " + (c.headers.empty() ? "" : c.headers[0].second);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.header("Content-Encoding"), c.encoding) << what;
        EXPECT_EQ(r.body, c.body) << what;
        // The length is that of the bytes sent, for example 6 for "BROTLI", and not that of the
        // original script.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size())) << what;
        EXPECT_EQ(r.header("Cache-Control"), "public, max-age=31536000, immutable") << what;
        // Expected on uncompressed answers too; otherwise a cache could hand one client's coding
        // to a client that does not accept it.
        EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << what;
        EXPECT_EQ(r.header("Content-Type"), c.path.ends_with(".js")
                                                ? "application/javascript; charset=utf-8"
                                                : "text/css; charset=utf-8")
            << what;
    }
    // The inner request only fetches the date, which is then sent back as the condition.
    auto since = call("GET", "/static/assets/index-Ab12.js", "", "",
                      {{"If-Modified-Since",
                        call("GET", "/static/assets/index-Ab12.js").header("Last-Modified")}});
    EXPECT_EQ(since.status, 304);
    for (const char* missing :
         {"/static/assets/none.js", "/static/assets/", "/static/assets/../index.html",
          "/static/assets/../../app/secret.txt"}) {
        auto r = call("GET", missing);
        EXPECT_EQ(r.status, 404) << missing;
        // A 404 must not carry the one-year lifetime, or a browser could keep the miss after the
        // file has appeared.
        EXPECT_EQ(r.header("Cache-Control"), "") << missing;
    }
}

TEST_F(Frontend, ChangedFilesTakeEffectAtOnce) {
    // This first request would fill a cache if there were one, so the second answer shows that the
    // file was read again.
    EXPECT_EQ(call("GET", "/static/js/app.js").body, "import '/static/js/x.js'");
    put("js/app.js", "[{[ .Version ]}]");
    EXPECT_EQ(call("GET", "/static/js/app.js").body, "1.0.0");
}

}  // namespace
}  // namespace corvelle::fm::http
