// The desktop shell: a GTK window showing the launcher's pages in WebKit, a
// tray icon, and the page's message channel (window.launcher.send).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Launcher/service_api.h"
#include "common/result.h"

namespace corvelle::launcher {

struct GuiOptions {
    std::string installDir;
    unsigned short pagePort = 0;
    std::string domainSuffix;
    std::string cloudWebUrl;  // handed to the page as window.launcher.config.cloudUrl
    // Creates the activation queue and starts its receiver, which hands each
    // byte to the function given.
    std::function<Result<>(std::function<void(unsigned char)>)> createMq;
};

// Sets the environment variables that keep the toolkit light, while the
// process has a single thread: no GL in GTK and no EGL in the window's
// process (Mesa's software renderer maps about 45 MiB of LLVM into every
// process that opens it; WebKit's page process still needs it), and no
// memory pressure poller waking the launcher every few seconds, and no
// JavaScript JIT. Variables
// the user has set are left alone. Returns the environment as it was before,
// for the programs the launcher starts.
std::vector<std::string> prepareGuiEnvironment();

// Builds the shell, the tray and the hidden main window, creates the queue,
// and runs the event loop until "退出", the page's "quit", SIGINT or SIGTERM.
void gui(ServiceApi& service, const GuiOptions& options);

}  // namespace corvelle::launcher
