/*
 * Serves the administration of users and settings as JSON. The user handlers that take a body go
 * through getUser, which parses and validates it, and passwords are hashed before a record reaches
 * the store. Records sent out pass through publicUser, which strips the password. Handlers that
 * address one user expect its id in d.raw, and each handler returns a status with an optional
 * error for its caller to act on.
 */
#include "Process/filemanager/http/admin.h"

#include <algorithm>
#include <cctype>

#include "Process/filemanager/errors/errors.h"
#include "common/log.h"

namespace corvelle::fm::http {

std::string titleCase(std::string_view text) {
    std::string out(text);
    bool start = true;
    for (auto& c : out) {
        // Digits and bytes from 0x80 up count as letters, so a multi-byte UTF-8 character does not
        // start a new word in its middle: "a1b" gives "A1b" and "view-mode" gives "View-Mode".
        // Letters after the first keep their case.
        bool letter = std::isalnum(static_cast<unsigned char>(c)) || (c & 0x80);
        if (start && letter)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        start = !letter;
    }
    return out;
}

namespace {

// The body of a create or change request. `which` names the record fields to change and is empty
// when the key is absent or null; `data` has passed users::Validate once getUser returns it.
struct ModifyUserRequest {
    std::string what;
    std::vector<std::string> which;
    users::User data;
};

// Checks run from the outside in: size, blank body, JSON syntax, then the parts of the request.
// The first failure ends it, and callers turn the error into a status with badRequest.
Result<ModifyUserRequest> getUser(Request& r) {
    auto body = r.readBody(kJsonBodyLimit);
    if (!body)
        return fail(body.error());
    // A body of nothing but whitespace gets its own error, so that it is not reported as broken
    // JSON.
    if (body->find_first_not_of(" \t\r\n") == std::string::npos)
        return fail(errors::ErrEmptyRequest);
    auto parsed = json::parse(*body);
    if (!parsed)
        return fail("invalid JSON in the request body");
    const nlohmann::json& value = *parsed;
    if (!value.is_object())
        return fail("json: cannot unmarshal " + std::string(value.type_name()) +
                    " into a user change request");
    ModifyUserRequest req;
    CORVELLE_TRY(json::readString(value, "what", req.what));
    if (req.what != "user")
        return fail(errors::ErrInvalidDataType);
    if (auto which = value.find("which"); which != value.end() && !which->is_null()) {
        if (!which->is_array())
            return fail("json: \"which\" is not a list");
        for (const auto& e : *which) {
            // One wrong entry refuses the whole request; dropping it silently would leave a field
            // unchanged without the client knowing.
            if (!e.is_string())
                return fail("json: \"which\" holds a non-text entry");
            req.which.push_back(e.get<std::string>());
        }
    }
    auto data = value.find("data");
    if (data == value.end() || !data->is_object())
        return fail("the request has no user data");
    auto user = users::UserFromJson(*data);
    if (!user)
        return fail(user.error());
    CORVELLE_TRY(users::Validate(*user));
    req.data = std::move(*user);
    return req;
}

// Fields that widen or define a user's powers: only an administrator changes
// them, also on the user's own record.
bool adminOnlyField(std::string_view field) {
    static constexpr std::string_view kAdminOnly[] = {"Scope",    "Perm",  "Username",
                                                      "Commands", "Rules", "LockPassword"};
    return std::ranges::find(kAdminOnly, field) != std::end(kAdminOnly);
}

// 413 tells the client that the size was the problem; other faults in the request become 400.
Status badRequest(const Error& err) {
    return {isBodyTooLarge(err) ? 413 : 400, err};
}

// Takes the user by value, so clearing the password touches only this copy. Callers can pass
// *d.user and the signed-in record keeps its hash.
json::Ordered publicUser(users::User user) {
    user.Password.clear();
    return users::ToJson(user);
}

}  // namespace

Status usersGetHandler(ResponseWriter& w, Request&, Data& d) {
    auto list = d.store->Users->Gets(d.server->Root);
    if (!list)
        return {500, list.error()};
    // Sorting by ID gives clients the same order whatever order the store returns.
    std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    auto out = json::Ordered::array();
    for (auto& u : *list)
        out.push_back(publicUser(std::move(u)));
    return renderJSON(w, out);
}

Status userGetHandler(ResponseWriter& w, Request&, Data& d) {
    // d.raw must hold exactly a uint64_t, since any_cast throws on any other type, another integer
    // type included.
    uint64_t id = std::any_cast<uint64_t>(d.raw);
    // The signed-in user's own record has just been read.
    if (d.user && d.user->ID == id)
        return renderJSON(w, publicUser(*d.user));
    auto user = d.store->Users->Get(d.server->Root, id);
    if (!user) {
        // A missing user is the client's mistake; other store errors are the server's.
        return {errors::is(user.error(), errors::ErrNotExist) ? 404 : 500, user.error()};
    }
    return renderJSON(w, publicUser(std::move(*user)));
}

Status userDeleteHandler(ResponseWriter&, Request&, Data& d) {
    auto deleted = d.store->Users->Delete(std::any_cast<uint64_t>(d.raw));
    if (!deleted && errors::is(deleted.error(), errors::ErrNotExist)) {
        return {404, deleted.error()};
    }
    return {200, std::nullopt};
}

Status userPostHandler(ResponseWriter& w, Request& r, Data& d) {
    auto req = getUser(r);
    if (!req)
        return badRequest(req.error());
    // A list of fields makes sense only for changing an existing record; a new one is taken whole.
    if (!req->which.empty())
        return {400, std::nullopt};
    if (req->data.Password.empty())
        return {400, errors::ErrEmptyPassword};
    // From here on the record holds the hash, so the plain password is never what gets saved.
    auto hash = users::HashPwd(req->data.Password);
    if (!hash)
        return {500, hash.error()};
    req->data.Password = *hash;

    // The directory comes before the save because MakeUserDir decides the final scope, which has
    // to be in the stored record. Without a home directory no user is saved.
    auto dir =
        settings::MakeUserDir(*d.settings, req->data.Username, req->data.Scope, d.server->Root);
    if (!dir.result) {
        log::error("create user: failed to mkdir user home dir: [" + dir.scope + "]",
                   {log::errorField(dir.result.error())});
        return {500, dir.result.error()};
    }
    req->data.Scope = dir.scope;
    log::info("user: " + req->data.Username + ", home dir: [" + dir.scope + "].");
    if (auto saved = d.store->Users->Save(req->data); !saved)
        return {500, saved.error()};
    w.header().set("Location", "/settings/users/" + std::to_string(req->data.ID));
    return {201, std::nullopt};
}

Status userPutHandler(ResponseWriter&, Request& r, Data& d) {
    auto req = getUser(r);
    if (!req)
        return badRequest(req.error());
    uint64_t id = std::any_cast<uint64_t>(d.raw);
    // The id in the body must match the addressed one; otherwise access granted for one record
    // could be used to change another.
    if (req->data.ID != id)
        return {400, std::nullopt};
    const users::User& caller = *d.user;

    if (req->which.size() == 1 && req->which[0] == "all") {
        if (!caller.Perm.Admin)
            return {403, std::nullopt};
        if (!req->data.Password.empty()) {
            auto hash = users::HashPwd(req->data.Password);
            if (!hash)
                return {500, hash.error()};
            req->data.Password = *hash;
        } else {
            // An empty password here means "unchanged". The stored value is already a hash and is
            // carried over as it is, because hashing it again would make the old password stop
            // matching.
            auto stored = d.store->Users->Get(d.server->Root, id);
            if (!stored)
                return {500, stored.error()};
            req->data.Password = stored->Password;
        }
        req->which.clear();
    }
    // Every entry is judged by the record field it names, whatever its spelling
    // ("perm", "Perm" and "PERM" must meet the same checks).
    std::vector<std::string> fields;
    // Two entries can name the same field: "password" and "Password" both become "Password".
    // Without this flag the second would hash the hash, and the user could no longer sign in.
    bool hashed = false;
    for (const auto& entry : req->which) {
        std::string field = titleCase(entry);
        if (!caller.Perm.Admin && adminOnlyField(field))
            return {403, std::nullopt};
        if (field == "Password" && !hashed) {
            // A locked password binds the user, not an administrator, who may still set a new one.
            if (!caller.Perm.Admin && caller.LockPassword)
                return {403, std::nullopt};
            auto hash = users::HashPwd(req->data.Password);
            if (!hash)
                return {500, hash.error()};
            req->data.Password = *hash;
            hashed = true;
        }
        fields.push_back(std::move(field));
    }
    if (auto updated = d.store->Users->Update(req->data, fields); !updated) {
        return {500, updated.error()};
    }
    return {200, std::nullopt};
}

// The reply picks its fields one by one instead of writing out the whole settings, so the Key that
// signs tokens is not in it.
Status settingsGetHandler(ResponseWriter& w, Request&, Data& d) {
    json::Ordered out;
    out["createUserDir"] = d.settings->CreateUserDir;
    out["defaults"] = settings::ToJson(d.settings->Defaults);
    out["rules"] = rules::ToJson(d.settings->Rules);
    out["shell"] = users::ToJson(d.settings->Shell);
    // null stands for commands that are not set, as distinct from an empty object;
    // settingsPutHandler reads null back as unset.
    if (d.settings->Commands) {
        json::Ordered commands = json::Ordered::object();
        for (const auto& [k, v] : *d.settings->Commands)
            commands[k] = v;
        out["commands"] = std::move(commands);
    } else {
        out["commands"] = nullptr;
    }
    return renderJSON(w, out);
}

Status settingsPutHandler(ResponseWriter&, Request& r, Data& d) {
    auto body = r.readBody(kJsonBodyLimit);
    if (!body)
        return badRequest(body.error());
    auto parsed = json::parse(*body);
    if (!parsed || !parsed->is_object())
        return {400, Error("the settings are not a JSON object")};
    nlohmann::json& value = *parsed;
    // Works on a copy, so a request refused halfway leaves d.settings unchanged. Fields the
    // request does not carry, such as Key, keep their values.
    settings::Settings next = *d.settings;
    // The request replaces these settings as a whole: a missing "createUserDir" means false, not
    // the previous value, and missing "defaults" likewise give a fresh UserDefaults.
    next.CreateUserDir = false;
    if (auto r1 = json::readBool(value, "createUserDir", next.CreateUserDir); !r1) {
        return {400, r1.error()};
    }
    settings::UserDefaults defaults;
    if (value.contains("defaults") && !value["defaults"].is_null()) {
        auto parsed = settings::UserDefaultsFromJson(value["defaults"]);
        if (!parsed)
            return {400, parsed.error()};
        defaults = std::move(*parsed);
    }
    next.Defaults = std::move(defaults);
    // A missing key is passed on as JSON null, so absent and null take the same path through the
    // parser. "shell" below works the same way.
    auto ruleList =
        rules::RulesFromJson(value.contains("rules") ? value["rules"] : nlohmann::json());
    if (!ruleList)
        return {400, ruleList.error()};
    next.Rules = std::move(*ruleList);
    auto shell = users::StringsFromJson(value.contains("shell") ? value["shell"] : nlohmann::json(),
                                        "shell");
    if (!shell)
        return {400, shell.error()};
    next.Shell = std::move(*shell);
    next.Commands.reset();
    if (value.contains("commands") && !value["commands"].is_null()) {
        if (!value["commands"].is_object())
            return {400, Error("\"commands\" is not an object")};
        std::map<std::string, std::vector<std::string>> commands;
        for (const auto& [hook, list] : value["commands"].items()) {
            auto strings = users::StringsFromJson(list, hook);
            if (!strings)
                return {400, strings.error()};
            // A hook without a list is kept with an empty one, so its name is not lost from the
            // settings.
            commands[hook] = strings->value_or(std::vector<std::string>{});
        }
        next.Commands = std::move(commands);
    }
    // Runs on the assembled settings just before the save, so that nothing is stored unless all
    // parts hold together.
    if (auto valid = settings::Validate(next); !valid)
        return {400, valid.error()};
    auto saved = d.store->Settings->Save(next);
    std::optional<Error> err;
    if (!saved)
        err = saved.error();
    return {errToStatus(err), err};
}

}  // namespace corvelle::fm::http
