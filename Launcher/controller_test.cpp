#include "Launcher/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Launcher/launcher_test_support.h"
#include "Launcher/single_instance.h"
#include "common/log.h"

namespace corvelle::launcher {
namespace {

using Calls = std::vector<std::string>;
using Commands = std::vector<std::vector<std::string>>;

// Records what the launcher asks of the window.
class FakeShell : public Shell {
  public:
    // Records "create" only the first time, so the call lists show whether a window was really
    // made or already there.
    Result<> createMainWindow() override {
        if (!window) {
            window = true;
            calls.push_back("create");
        }
        return {};
    }
    // Both flags count: show() without createMainWindow() sets shown but leaves the window
    // invisible.
    bool visible() override { return window && shown; }
    void show() override {
        shown = true;
        calls.push_back("show");
    }
    void hide() override {
        shown = false;
        calls.push_back("hide");
    }
    void move(int x, int y) override {
        calls.push_back("move " + std::to_string(x) + " " + std::to_string(y));
    }
    void resize(int w, int h) override {
        calls.push_back("resize " + std::to_string(w) + " " + std::to_string(h));
    }
    void sendRefresh() override { calls.push_back("refresh"); }
    void quit() override { calls.push_back("quit"); }

    bool window = false;
    bool shown = false;
    Calls calls;
};

// Captures the process-wide logger's lines.
class LogCapture {
  public:
    LogCapture() {
        char tmpl[] = "/tmp/launcher-log-XXXXXX";
        // The file is unlinked right after it is made; the open descriptor keeps it usable, and
        // nothing is left in /tmp even if the test crashes.
        fd_ = ::mkstemp(tmpl);
        ::unlink(tmpl);
        log::standard().setOutput(fd_);
        log::standard().setForm(log::Logger::Form::Text);
    }
    ~LogCapture() {
        // The logger goes back to stderr before the descriptor is closed, so it is not left
        // writing to a closed or reused number.
        log::standard().setOutput(2);
        ::close(fd_);
    }
    std::string text() const {
        // Seeking to the end gives the size and leaves the offset there, so later log lines still
        // append. pread takes its own offset and does not move it.
        std::string out(static_cast<size_t>(::lseek(fd_, 0, SEEK_END)), '\0');
        (void)!::pread(fd_, out.data(), out.size(), 0);
        return out;
    }

  private:
    int fd_;
};

// Members are built in declaration order: api comes from service, and the controller keeps
// references to api and shell. Reordering them would hand out references to objects not yet built,
// or destroy them before the controller.
struct Fixture {
    // The handler holds its own copy of services, because it is called after this parameter is
    // gone.
    explicit Fixture(std::string services)
        : service([services](const std::string& p) {
              if (p == "/services/refresh")
                  return http::ServerResponse::text(200, "");
              return testing::pongOr(p, 200, services);
          }),
          api(service.api("none")),
          controller(api, shell, ".example.net") {
        service.writePort();
    }
    testing::StandIn service;
    ServiceApi api;
    FakeShell shell;
    Controller controller;
};

TEST(Activation, Table) {
    struct Case {
        std::string services;
        unsigned char byte;
        Calls shell;
        Commands commands;
    };
    // Each fixture starts without a window, so showing it always records "create" first. Bytes 0
    // and 3 lie on either side of the known values.
    const Case cases[] = {
        {"[]", activatePlain, {"create", "show"}, {}},
        {"[{},{}]", activatePlain, {}, {{"xdg-open", "/data"}}},
        {"{}", activatePlain, {}, {}},  // counting failed: nothing
        {"[{}]", activateRefresh, {"create", "show", "refresh"}, {}},
        {"[]", 0, {}, {}},
        {"[]", 3, {}, {}},
    };
    for (const auto& c : cases) {
        Fixture f(c.services);
        f.controller.onActivation(c.byte);
        EXPECT_EQ(f.shell.calls, c.shell) << int(c.byte) << " " << c.services;
        EXPECT_EQ(f.service.rec.commands, c.commands) << int(c.byte) << " " << c.services;
    }
}

TEST(PageMessages, Table) {
    struct Case {
        std::string message;
        bool visible;
        Calls shell;
        Commands commands;
        std::optional<std::string> answer;
        bool abandoned;
    };
    const std::string services = R"([{"id":1,"name":"a"}, {"id":2}])";
    // Columns are message, visibility beforehand, expected window calls, commands run, answer, and
    // whether the message is abandoned. 10.7 and 20.2 become 10 and 20, and -3.9 becomes -3. A
    // width without a height leaves a visible window at "hide" alone. Unparsable text, including a
    // stray 0xff byte, is ignored rather than abandoned.
    const Case cases[] = {
        {R"({"name":"move","data":{"x":10.7,"y":20.2}})",
         true,
         {"hide", "move 10 20", "show"},
         {},
         {},
         false},
        {R"({"name":"move","data":{"x":-3.9,"y":0,"width":400,"height":300}})",
         false,
         {"move -3 0", "resize 400 300"},
         {},
         {},
         false},
        {R"({"name":"move","data":{"width":400}})", true, {"hide"}, {}, {}, true},
        {R"({"name":"move","data":{"x":1}})", false, {}, {}, {}, true},
        {R"({"name":"move","data":{"x":"1","y":2}})", false, {}, {}, {}, true},
        {R"({"name":"move","data":{"x":1e300,"y":2}})", false, {}, {}, {}, true},
        {R"({"name":"move","data":[1,2]})", false, {}, {}, {}, true},
        {R"({"name":"move","data":{}})", true, {"hide", "show"}, {}, {}, false},
        {R"({"name":"open","data":{"subdomain":"abc"}})",
         false,
         {},
         {{"xdg-open", "/data/abc.example.net"}},
         {},
         false},
        {R"({"name":"open","data":{"sub":"abc"}})", false, {}, {}, {}, true},
        {R"({"name":"open","data":{"subdomain":5}})", false, {}, {}, {}, true},
        {R"({"name":"open","data":"abc"})", false, {}, {}, {}, true},
        {R"({"name":"url","data":"https://example.net/"})",
         false,
         {},
         {{"xdg-open", "https://example.net/"}},
         {},
         false},
        {R"({"name":"url","data":7})", false, {}, {}, {}, true},
        {R"({"name":"url"})", false, {}, {}, {}, true},
        {R"({"name":"services","data":42})", false, {}, {}, services, false},
        {R"({"name":"show"})", false, {"show"}, {}, {}, false},
        {R"({"name":"hide"})", true, {"hide"}, {}, {}, false},
        {R"({"name":"quit"})", false, {"quit"}, {}, {}, false},
        {R"({"name":"ready"})", false, {"refresh"}, {}, {}, false},  // there are services: stays
                                                                     // hidden
        {R"({"name":"refresh"})", false, {"refresh"}, {}, {}, false},
        {R"({"name":"nonsense","data":{"x":1}})", false, {}, {}, {}, false},
        {R"({"name":7})", false, {}, {}, {}, false},
        {"not json", false, {}, {}, {}, false},
        {std::string("{\"name\":\"url\",\"data\":\"\xff\"}"), false, {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        Fixture f(services);
        // The window exists already, so "show" appears in the calls without a "create" before it.
        f.shell.window = true;
        f.shell.shown = c.visible;
        auto answer = f.controller.onPageMessage(c.message);
        EXPECT_EQ(f.shell.calls, c.shell);
        EXPECT_EQ(f.service.rec.commands, c.commands);
        EXPECT_EQ(answer, c.answer);
        // Compares presence with the flag, so a "recover" line that should not be there fails the
        // case too.
        EXPECT_EQ(log.text().find("msg=\"recover: ") != std::string::npos, c.abandoned)
            << log.text();
    }
}

// The refresh is sent whatever the count says. "[]" counts as zero and shows the window; "{}"
// makes the count fail, which leaves it hidden.
TEST(PageMessages, ReadyShowsTheWindowOnlyWithoutServices) {
    Fixture none("[]");
    none.controller.onPageMessage(R"({"name":"ready"})");
    EXPECT_EQ(none.shell.calls, (Calls{"refresh", "show"}));
    Fixture failing("{}");
    failing.controller.onPageMessage(R"({"name":"ready"})");
    EXPECT_EQ(failing.shell.calls, (Calls{"refresh"}));
}

}  // namespace
}  // namespace corvelle::launcher
