// Delivery of the web front end over HTTP.
#include "Process/filemanager/http/static.h"

#include <fstream>

#include "Process/filemanager/http/test_api.h"

namespace corvelle::fm::http {
namespace {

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

TEST(TemplateData, JsonHoldsTheOtherValuesSortedAndIndented) {
    settings::Server server;
    auto data = templateData(server);
    EXPECT_EQ(data["Json"],
              "{\n  \"BaseURL\": \"\",\n  \"Name\": \"Tavlo\",\n  \"StaticURL\": "
              "\"/static\",\n  \"Version\": \"1.0.0\"\n}");
}

class Frontend : public testing::Api {
  protected:
    void SetUp() override {
        Api::SetUp();
        if (HasFatalFailure())
            return;
        dist = std::filesystem::path(dir / "app") / "dist";
        std::filesystem::create_directories(dist / "js");
        std::filesystem::create_directories(dist / "img" / "icons");
        std::filesystem::create_directories(dist / "fonts");
        env->frontendDir = dist.string();
        put("index.html", "<title>[{[ .Name ]}]</title><script>var c = [{[ .Json ]}];</script>");
        put("js/app.js", "import '[{[ .StaticURL ]}]/js/x.js'");
        put("fonts/a.woff2", "v[{[ .Version ]}]");
        put("img/logo.png", std::string("\x89PNG\r\n[{[ .Name ]}]\0", 16));
        put("broken.css", "a { [{[ .Nope ]}] }");
        std::ofstream(std::filesystem::path(dir / "app") / "secret.txt") << "top secret";
    }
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
        EXPECT_TRUE(
            r.body.starts_with("<title>Tavlo</title><script>var c = {\n  \"BaseURL\": \"\""))
            << r.body;
    }
    EXPECT_EQ(call("POST", "/").status, 404);
    EXPECT_EQ(call("DELETE", "/files/x").status, 404);
}

TEST_F(Frontend, StaticFilesAreRenderedOrServedUnchanged) {
    struct Case {
        std::string path;
        int status;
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
        if (c.status == 200 || !c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.path;
        }
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.path;
    }
    EXPECT_EQ(call("POST", "/static/js/app.js").status, 404);
}

TEST_F(Frontend, ChangedFilesTakeEffectAtOnce) {
    EXPECT_EQ(call("GET", "/static/js/app.js").body, "import '/static/js/x.js'");
    put("js/app.js", "[{[ .Version ]}]");
    EXPECT_EQ(call("GET", "/static/js/app.js").body, "1.0.0");
}

}  // namespace
}  // namespace corvelle::fm::http
