/*
 * Keeps the cloud's state as one JSON object in memory, mirrored in a file. load() fills it,
 * save() writes it back, and both record the file's modification time, which refreshIfEdited()
 * compares to notice edits made by others. None of them takes the mutex, so callers sharing the
 * state must hold it.
 */
#include "devcloud/cloud_state.h"

#include <sys/stat.h>

#include <cstdio>

#include "common/json.h"
#include "common/paths.h"

namespace corvelle::devcloud {

nlohmann::json emptyState() {
    return {{"cookie_name", "token"},
            {"users", nlohmann::json::object()},
            {"next_id", 100},
            {"resources", nlohmann::json::object()}};
}

namespace {
std::timespec mtimeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return st.st_mtim;
}
}  // namespace

Result<> CloudState::load() {
    auto text = readFile(path_);
    if (!text) {
        if (!text.error().is(std::errc::no_such_file_or_directory))
            return fail(text.error());
        data_ = emptyState();
        return save();
    }
    auto parsed = json::parse(*text);
    if (!parsed)
        return fail(parsed.error().wrap(path_));
    if (!parsed->is_object())
        return fail(path_ + ": the state is not a JSON object");
    nlohmann::json state = emptyState();
    // Only top-level keys are merged: a file holding just "users" still gets next_id 100 and an
    // empty "resources".
    state.update(*parsed);
    if (!state["resources"].is_object() || !state["users"].is_object()) {
        return fail(path_ + ": \"resources\" and \"users\" must be objects");
    }
    data_ = std::move(state);
    loadedMtime_ = mtimeOf(path_);
    return {};
}

void CloudState::refreshIfEdited() {
    auto now = mtimeOf(path_);
    // A deleted file reads as time zero; if that differs from the recorded time, load() creates an
    // empty state again.
    if (now.tv_sec != loadedMtime_.tv_sec || now.tv_nsec != loadedMtime_.tv_nsec) {
        // After a failed load the old data and time stay, so the next call tries again.
        if (auto r = load(); !r)
            std::fprintf(stderr, "devcloud: %s\n", r.error().message().c_str());
    }
}

Result<> CloudState::save() {
    std::string tmp = path_ + ".tmp";
    CORVELLE_TRY(writeFile(tmp, data_.dump(2) + "\n", 0644));
    if (std::rename(tmp.c_str(), path_.c_str()) != 0)
        return failErrno("rename " + tmp, errno);
    // Without this, our own write would look like an edit.
    loadedMtime_ = mtimeOf(path_);
    return {};
}

}  // namespace corvelle::devcloud
