// GTK 3 + WebKitGTK + Ayatana AppIndicator implementation of the shell.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Launcher/controller.h"
#include "Launcher/gui.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/spawn.h"

namespace corvelle::launcher {
namespace {

constexpr int pageWidth = 370;
constexpr int pageHeight = 650;
// How long a system tray may take to embed the fallback icon.
constexpr unsigned trayWaitSeconds = 3;

// Injected before the page's own scripts, after "const config = {...};"
// with the deployment's settings for the page: window.launcher.config
// ({cloudUrl}); window.launcher.send(name, data) resolves with the
// launcher's answer (undefined when there is none);
// window.launcher.onMessage(f) receives the launcher's messages ("refresh").
constexpr const char* bridgeScript = R"JS(
  const listeners = [];
  window.launcher = Object.freeze({
    config: Object.freeze(config),
    send(name, data) {
      const text = JSON.stringify({ name: String(name), data: data === undefined ? null : data });
      return window.webkit.messageHandlers.launcher.postMessage(text)
        .then((answer) => (answer === null ? undefined : answer));
    },
    onMessage(listener) { listeners.push(listener); },
    _receive(message) {
      for (const listener of listeners) {
        try { listener(message); } catch (e) { console.error(e); }
      }
      window.dispatchEvent(new CustomEvent("launcher-message", { detail: message }));
    },
  });
})();)JS";

std::thread::id mainThread;

// libglvnd's list of EGL vendors, emptied for this process while WebKit
// probes the display (prepareGuiEnvironment) and given back before the page
// process is started, which cannot run without EGL.
constexpr const char* eglVendorsVariable = "__EGL_VENDOR_LIBRARY_FILENAMES";
std::optional<std::string> userEglVendors;

// Runs after WebKit's context has looked for EGL. glibc's setenv of a name
// that is present and its unsetenv neither free nor move the strings other
// threads may be reading.
void restoreEglVendors() {
    if (userEglVendors)
        ::setenv(eglVendorsVariable, userEglVendors->c_str(), 1);
    else
        ::unsetenv(eglVendorsVariable);
}

// Runs `work` on the GTK thread and waits for it.
template <class F>
auto onMain(F work) -> decltype(work()) {
    if (std::this_thread::get_id() == mainThread)
        return work();
    using R = decltype(work());
    struct Call {
        F work;
        std::promise<R> done;
    };
    Call call{std::move(work), {}};
    auto future = call.done.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* c = static_cast<Call*>(p);
            if constexpr (std::is_void_v<R>) {
                c->work();
                c->done.set_value();
            } else {
                c->done.set_value(c->work());
            }
            return G_SOURCE_REMOVE;
        },
        &call);
    return future.get();
}

class GtkShell final : public Shell {
  public:
    GtkShell(const GuiOptions& options) : options_(options) {}

    void setController(Controller* controller) { controller_ = controller; }

    Result<> createMainWindow() override {
        return onMain([this]() -> Result<> { return createOnMain(); });
    }
    bool visible() override {
        return onMain([this] { return window_ && gtk_widget_get_visible(window_); });
    }
    void show() override {
        onMain([this] {
            if (!window_)
                return;
            gtk_widget_show_all(window_);
            gtk_window_present(GTK_WINDOW(window_));
            log::debug("gui main window shown");
        });
    }
    void hide() override {
        onMain([this] {
            if (window_)
                gtk_widget_hide(window_);
        });
    }
    void move(int x, int y) override {
        onMain([this, x, y] {
            if (window_)
                gtk_window_move(GTK_WINDOW(window_), x, y);
        });
    }
    void resize(int width, int height) override {
        onMain([this, width, height] {
            if (view_)
                gtk_widget_set_size_request(view_, width, height);
            if (window_)
                gtk_window_resize(GTK_WINDOW(window_), width, height);
        });
    }
    void sendRefresh() override {
        onMain([this] {
            if (view_)
                webkit_web_view_evaluate_javascript(
                    WEBKIT_WEB_VIEW(view_),
                    "window.launcher && window.launcher._receive(\"refresh\")", -1, nullptr,
                    nullptr, nullptr, nullptr, nullptr);
        });
    }
    void quit() override {
        onMain([this] {
            if (indicator_) {
                app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
                g_object_unref(indicator_);
                indicator_ = nullptr;
            }
            log::debug("gui quit");
            gtk_main_quit();
        });
    }

    // The icon goes to a StatusNotifier host through the session bus. Without
    // a bus or a host Ayatana falls back to an icon in an XEmbed system tray
    // (with the same menu), and without one of those no icon shows at all;
    // the log says which. The launcher works on either way: activations
    // still show the window, the page still hides it, signals still end it.
    void createTray() {
        auto* klass = APP_INDICATOR_CLASS(g_type_class_ref(APP_INDICATOR_TYPE));
        if (klass->fallback != &GtkShell::trayFallback) {
            ayatanaFallback = klass->fallback;
            klass->fallback = &GtkShell::trayFallback;
        }
        std::string img = joinPath(joinPath(options_.installDir, "launcher-gui"), "img");
        indicator_ = app_indicator_new("corvelle-launcher", joinPath(img, "Icon@5x.png").c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, "Lumora");
        g_signal_connect(indicator_, "connection-changed",
                         G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer) {
                             log::debug(connected ? "gui tray icon shown by a StatusNotifier host"
                                                  : "gui tray icon has no StatusNotifier host");
                         }),
                         nullptr);
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* open = gtk_menu_item_new_with_label("打开");
        GtkWidget* exit = gtk_menu_item_new_with_label("退出");
        g_signal_connect(
            open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                auto* shell = static_cast<GtkShell*>(self);
                std::thread([shell] { (void)shell->controller_->showMainWindow(false); }).detach();
            }),
            this);
        g_signal_connect(exit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                             static_cast<GtkShell*>(self)->quit();
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), exit);
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

  private:
    static inline GtkStatusIcon* (*ayatanaFallback)(AppIndicator*) = nullptr;

    static GtkStatusIcon* trayFallback(AppIndicator* indicator) {
        log::info("gui tray has no StatusNotifier host, trying the system tray");
        GtkStatusIcon* icon = ayatanaFallback ? ayatanaFallback(indicator) : nullptr;
        if (!icon) {
            log::info("gui tray icon not shown: no system tray icon could be made");
            return icon;
        }
        g_signal_connect(icon, "notify::embedded",
                         G_CALLBACK(+[](GtkStatusIcon* status, GParamSpec*, gpointer) {
                             if (gtk_status_icon_is_embedded(status))
                                 log::debug("gui tray icon shown in the system tray");
                         }),
                         nullptr);
        // A system tray takes the icon at once; one that has not after a few
        // seconds is not there.
        g_timeout_add_seconds(
            trayWaitSeconds,
            [](gpointer p) -> gboolean {
                auto* status = static_cast<GtkStatusIcon*>(p);
                if (!gtk_status_icon_is_embedded(status))
                    log::info("gui tray icon not shown: no StatusNotifier host and no system tray");
                g_object_unref(status);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(icon));
        return icon;
    }

    Result<> createOnMain() {
        if (window_)
            return {};
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        if (!window)
            return fail("gtk_window_new failed");
        gtk_window_set_title(GTK_WINDOW(window), "Lumora");
        std::string icon =
            joinPath(joinPath(joinPath(options_.installDir, "launcher-gui"), "img"), "Icon.png");
        gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), nullptr);
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
        gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script =
            webkit_user_script_new(bridgeSource().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_signal_connect(content, "script-message-with-reply-received::launcher",
                         G_CALLBACK(&GtkShell::onScriptMessage), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "launcher",
                                                                               nullptr);
        GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
        g_object_unref(content);
        // A small static panel: software drawing keeps GL (and Mesa's LLVM)
        // out of both processes, which costs far more memory than it saves.
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
        gtk_widget_set_size_request(view, pageWidth, pageHeight);
        g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkShell::onButtonPress), this);
        g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             auto* shell = static_cast<GtkShell*>(self);
                             if (shell->window_)
                                 gtk_widget_destroy(shell->window_);
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(window), view);
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             auto* shell = static_cast<GtkShell*>(self);
                             shell->window_ = nullptr;
                             shell->view_ = nullptr;
                             log::debug("gui main window closed");
                         }),
                         this);
        window_ = window;
        view_ = view;
        std::string address = "http://localhost:" + std::to_string(options_.pagePort) + "/";
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
        return {};
    }

    static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        shell->lastPress_ = {event->button, event->x_root, event->y_root, event->time};
        return FALSE;
    }

    // Page messages arrive here on the GTK thread; the work runs on a thread
    // of its own (it may wait for the service) and the answer comes back here.
    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
        auto* shell = static_cast<GtkShell*>(self);
        std::string text;
        if (jsc_value_is_string(value)) {
            char* s = jsc_value_to_string(value);
            text = s;
            g_free(s);
        }
        if (shell->startDrag(text)) {
            webkit_script_message_reply_return_value(
                reply, jsc_value_new_null(jsc_value_get_context(value)));
            return TRUE;
        }
        JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        webkit_script_message_reply_ref(reply);
        std::thread([shell, text = std::move(text), context, reply] {
            auto answer = shell->controller_->onPageMessage(text);
            onMain([&] {
                JSCValue* result = answer
                                       ? jsc_value_new_string_from_bytes(
                                             context, g_bytes_new(answer->data(), answer->size()))
                                       : jsc_value_new_null(context);
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        }).detach();
        return TRUE;
    }

    // {"name":"drag"}: the page's title bar asks to move the window with the
    // pointer (a frameless window has no title bar of its own).
    bool startDrag(const std::string& text) {
        auto doc = nlohmann::json::parse(text, nullptr, false);
        if (!doc.is_object() || doc.value("name", nlohmann::json()) != "drag")
            return false;
        if (window_ && lastPress_.button == 1)
            gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, static_cast<int>(lastPress_.x),
                                       static_cast<int>(lastPress_.y), lastPress_.time);
        return true;
    }

    struct Press {
        guint button = 0;
        double x = 0, y = 0;
        guint32 time = 0;
    };

    std::string bridgeSource() const {
        nlohmann::json config = {{"cloudUrl", options_.cloudWebUrl}};
        return "(function () {\n  const config = " +
               config.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ";" +
               bridgeScript;
    }

    const GuiOptions& options_;
    Controller* controller_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* view_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    Press lastPress_;
};

// The page follows the system's language: LANGUAGE, LC_ALL, LC_MESSAGES and
// LANG as gettext reads them, also when that locale is not installed.
void setPageLanguages() {
    std::vector<std::string> names;
    for (const char* const* n = g_get_language_names(); *n; ++n) {
        std::string name = *n;
        if (name == "C" || name == "POSIX" || name.find_first_of(".@") != std::string::npos)
            continue;
        for (char& c : name)
            c = c == '_' ? '-' : static_cast<char>(g_ascii_tolower(c));
        names.push_back(std::move(name));
    }
    if (names.empty())
        return;
    std::vector<const char*> list;
    for (const auto& n : names)
        list.push_back(n.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(webkit_web_context_get_default(), list.data());
}

}  // namespace

std::vector<std::string> prepareGuiEnvironment() {
    std::vector<std::string> before = spawn::environWith({});
    // The page is drawn in software (hardware acceleration "never"), so GTK's
    // GL, which would open Mesa through GLX, is never used.
    ::setenv("GDK_GL", "disable", 0);
    // The UI process's poller reads /proc and the cgroup files every few
    // seconds to warn its page process of low memory; a page this small has
    // nothing to give back.
    ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    // The page's little script runs as well in JavaScriptCore's interpreter,
    // and the JIT's code and buffers cost about 4 MiB.
    ::setenv("JSC_useJIT", "0", 0);
    if (const char* vendors = std::getenv(eglVendorsVariable))
        userEglVendors = vendors;
    ::setenv(eglVendorsVariable, "/dev/null", 1);
    return before;
}

void gui(ServiceApi& service, const GuiOptions& options) {
    mainThread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr))
        log::fatal("gui create desktop shell error", {log::errorField("cannot open display")});
    g_set_application_name("Lumora");
    // Creating the context probes EGL, which finds no vendor here and leaves
    // the window's side without GL; the page process gets the list back.
    webkit_web_context_get_default();
    restoreEglVendors();
    setPageLanguages();
    webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                       WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkShell shell(options);
    Controller controller(service, shell, options.domainSuffix);
    shell.setController(&controller);
    auto onSignal = +[](gpointer self) -> gboolean {
        log::info("gui terminate signal received");
        static_cast<GtkShell*>(self)->quit();
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, onSignal, &shell);
    g_unix_signal_add(SIGTERM, onSignal, &shell);

    shell.createTray();
    if (auto created = shell.createMainWindow(); !created)
        log::fatal("gui: create main window failed", {log::errorField(created.error())});
    if (auto mq =
            options.createMq([&controller](unsigned char byte) { controller.onActivation(byte); });
        !mq)
        log::fatal("create mq failed", {log::errorField(mq.error())});
    auto count = service.getServicesCount();
    if (!count)
        log::fatal("get service count error", {log::errorField(count.error())});
    if (*count > 0)
        service.openDataFolder("");
    gtk_main();
}

}  // namespace corvelle::launcher
