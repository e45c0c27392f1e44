// What the launcher does on activations from later launchers and on messages
// from its page, independent of the desktop toolkit: the toolkit side is the
// Shell, which the GTK front end implements and tests replace.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "Launcher/service_api.h"
#include "common/result.h"

namespace corvelle::launcher {

// The main window and the application, as the toolkit offers them. Every
// call may come from any thread.
class Shell {
  public:
    virtual ~Shell() = default;
    virtual Result<> createMainWindow() = 0;  // when there is none
    virtual bool visible() = 0;
    virtual void show() = 0;  // shows the window and gives it the focus
    virtual void hide() = 0;
    virtual void move(int x, int y) = 0;
    virtual void resize(int width, int height) = 0;
    virtual void sendRefresh() = 0;  // the message "refresh" to the page
    virtual void quit() = 0;         // removes the tray icon and ends the event loop
};

class Controller {
  public:
    Controller(ServiceApi& service, Shell& shell, std::string domainSuffix)
        : service_(service), shell_(shell), domainSuffix_(std::move(domainSuffix)) {}

    // Creates the window if needed, shows it, then sends "refresh" when asked.
    Result<> showMainWindow(bool refresh);

    // An activation byte from the queue: 1 opens the data directory when
    // there are services and shows the window when there are none; 2 shows
    // the window with a refresh; other bytes do nothing.
    void onActivation(unsigned char byte);

    // A page message, the JSON text {"name": ..., "data": ...}. Returns the
    // answer for the page, if the message has one. Data of the wrong kind
    // abandons the message with the info line "recover: <failure> stack: <where>".
    std::optional<std::string> onPageMessage(std::string_view text);

  private:
    Result<std::optional<std::string>> dispatch(const std::string& name,
                                                const nlohmann::json& data);

    ServiceApi& service_;
    Shell& shell_;
    std::string domainSuffix_;
};

}  // namespace corvelle::launcher
