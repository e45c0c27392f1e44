/*
 * Converts the WebDAV settings record to and from JSON and changes it through a storage backend.
 * Each update reads the whole record, sets its own fields and writes the whole record back, so the
 * other fields survive.
 */
#include "Process/vantor/settings.h"

#include "Process/filemanager/errors/errors.h"

namespace corvelle::vantor {

json::Ordered ToJson(const Settings& settings) {
    json::Ordered out;
    out["webdav_username"] = settings.WebdavUsername;
    out["webdav_password"] = settings.WebdavPassword;
    out["enable_webdav"] = settings.EnableWebdav;
    return out;
}

// A key that is absent leaves the field at its default, and unknown keys are ignored; a value of
// the wrong type is an error.
Result<Settings> SettingsFromJson(const nlohmann::json& value) {
    if (!value.is_object()) {
        return fail(std::string("json: cannot unmarshal ") + value.type_name() + " into Settings");
    }
    Settings settings;
    CORVELLE_TRY(json::readString(value, "webdav_username", settings.WebdavUsername));
    CORVELLE_TRY(json::readString(value, "webdav_password", settings.WebdavPassword));
    CORVELLE_TRY(json::readBool(value, "enable_webdav", settings.EnableWebdav));
    return settings;
}

Result<Settings> Storage::Get() {
    auto settings = back_->Get();
    if (settings)
        return settings;
    // Only a missing record may lead to the save below. After any other read error, saving would
    // overwrite settings that may still be there.
    if (!fm::errors::is(settings.error(), fm::errors::ErrNotExist))
        return fail(settings.error());
    Settings empty;
    CORVELLE_TRY(back_->Save(empty));
    return empty;
}

Result<> Storage::Save(const Settings& settings) {
    return back_->Save(settings);
}

// Get stores an empty record when there is none, so a first update can write twice.
Result<> Storage::UpdateWebdav(const std::string& username, const std::string& password) {
    auto settings = Get();
    if (!settings)
        return fail(settings.error());
    settings->WebdavUsername = username;
    settings->WebdavPassword = password;
    return back_->Save(*settings);
}

Result<> Storage::EnableWebdav(bool enable) {
    auto settings = Get();
    if (!settings)
        return fail(settings.error());
    settings->EnableWebdav = enable;
    return back_->Save(*settings);
}

}  // namespace corvelle::vantor
