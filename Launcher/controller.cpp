/*
 * Turns activation bytes and JSON messages from the page into calls on the window and the service.
 * onPageMessage unpacks the text and hands name and data to dispatch, which picks a branch by
 * exact name and checks the data that branch needs. Bad data comes back as a failed Result, which
 * onPageMessage logs and drops, so the page gets no answer. The controller keeps no window state;
 * a move asks the shell whether the window is visible.
 */
#include "Launcher/controller.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "Launcher/single_instance.h"
#include "common/log.h"

namespace corvelle::launcher {
namespace {

using nlohmann::json;

// A page coordinate: a JSON number truncated to whole pixels.
Result<int> pixels(const json& data, const char* key) {
    // at() throws when the key is missing, so dispatch first tests "x" and "width" with contains,
    // and "y" and "height" with member.
    const json& v = data.at(key);
    if (!v.is_number())
        return fail(std::string("interface conversion: ") + key + " is " + v.type_name() +
                    ", not float64");
    double d = v.get<double>();
    // Checked before the cast, because converting a double outside int's range is undefined
    // behaviour. 1e300 fails here, while -3.9 passes and truncates toward zero to -3.
    if (!std::isfinite(d) || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max())
        return fail(std::string(key) + " out of range");
    return static_cast<int>(std::trunc(d));
}

// The pointer refers into data and is valid only as long as data is. A key holding JSON null
// counts as present; the caller's type check rejects it.
Result<const json*> member(const json& data, const char* key) {
    if (!data.is_object())
        return fail(std::string("interface conversion: data is ") + data.type_name() +
                    ", not an object");
    auto it = data.find(key);
    if (it == data.end())
        return fail(std::string("interface conversion: ") + key + " is nil, not present");
    return &*it;
}

}  // namespace

Result<> Controller::showMainWindow(bool refresh) {
    CORVELLE_TRY(shell_.createMainWindow());
    // Shown before the page is told to refresh, so that whatever the page
    // does on "refresh" (hide, move) happens after the window is shown.
    shell_.show();
    if (refresh)
        shell_.sendRefresh();
    return {};
}

void Controller::onActivation(unsigned char byte) {
    if (byte == activatePlain) {
        auto count = service_.getServicesCount();
        if (!count)
            return;
        if (*count > 0)
            service_.openDataFolder("");
        else
            (void)showMainWindow(false);
    } else if (byte == activateRefresh) {
        (void)showMainWindow(true);
    }
}

std::optional<std::string> Controller::onPageMessage(std::string_view text) {
    std::string name;
    json data;
    // With exceptions off, bad JSON gives a discarded value that is not an object. name then stays
    // empty, matches no branch in dispatch, and the message is ignored without a "recover" line.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_object()) {
        auto n = doc.find("name");
        if (n != doc.end() && n->is_string())
            name = n->get<std::string>();
        // Missing data stays JSON null, so "url" without data fails its string check while "hide",
        // which reads no data, still works.
        auto d = doc.find("data");
        if (d != doc.end())
            data = *d;
    }
    auto answer = dispatch(name, data);
    if (!answer) {
        log::info("recover: " + answer.error().message() + " stack: page message \"" + name + "\"");
        return std::nullopt;
    }
    return *answer;
}

// A failed Result abandons the message; an empty optional inside a successful one means there is
// no answer, which is also what an unknown name gives.
Result<std::optional<std::string>> Controller::dispatch(const std::string& name, const json& data) {
    if (name == "url") {
        if (!data.is_string())
            return fail(std::string("interface conversion: data is ") + data.type_name() +
                        ", not string");
        service_.openUrl(data.get<std::string>());
    } else if (name == "open") {
        auto sub = member(data, "subdomain");
        if (!sub)
            return fail(sub.error());
        if (!(*sub)->is_string())
            return fail("interface conversion: subdomain is not string");
        service_.openDataFolder((*sub)->get<std::string>() + domainSuffix_);
    } else if (name == "show") {
        (void)showMainWindow(false);
    } else if (name == "hide") {
        shell_.hide();
    } else if (name == "move") {
        if (!data.is_object())
            return fail(std::string("interface conversion: data is ") + data.type_name() +
                        ", not an object");
        // Everything is checked before the window is touched, except that a
        // visible window is hidden first: a bad size leaves it hidden.
        bool wasVisible = shell_.visible();
        if (wasVisible)
            shell_.hide();
        if (data.contains("x")) {
            auto y = member(data, "y");
            if (!y)
                return fail(y.error());
            auto px = pixels(data, "x");
            auto py = pixels(data, "y");
            if (!px)
                return fail(px.error());
            if (!py)
                return fail(py.error());
            shell_.move(*px, *py);
        }
        if (data.contains("width")) {
            auto h = member(data, "height");
            if (!h)
                return fail(h.error());
            auto pw = pixels(data, "width");
            auto ph = pixels(data, "height");
            if (!pw)
                return fail(pw.error());
            if (!ph)
                return fail(ph.error());
            shell_.resize(*pw, *ph);
        }
        // A window that was hidden before the move stays hidden. With data {} a visible one is
        // just hidden and shown.
        if (wasVisible)
            shell_.show();
    } else if (name == "quit") {
        shell_.quit();
    } else if (name == "ready") {
        shell_.sendRefresh();
        auto count = service_.getServicesCount();
        // A failed count is not taken for zero, so it does not bring the window up.
        if (count && *count == 0)
            shell_.show();
    } else if (name == "refresh") {
        auto address = service_.getServiceApiAddr();
        if (!address)
            return std::optional<std::string>();
        auto answer = service_.get(*address, "/services/refresh");
        if (answer && answer->status == 200)
            shell_.sendRefresh();
    } else if (name == "services") {
        auto address = service_.getServiceApiAddr();
        if (!address)
            return std::optional<std::string>();
        auto answer = service_.get(*address, "/services");
        if (!answer)
            return std::optional<std::string>();
        return std::optional<std::string>(answer->body);
    }
    return std::optional<std::string>();
}

}  // namespace corvelle::launcher
