/*
 * Checks and completes server settings, derives a user's directory from them and converts them to
 * and from JSON. ToJson and SettingsFromJson mirror each other by key name, with the binary key
 * carried as base64. Optional lists can be unset after reading; Save fills them in the caller's
 * object before passing it to the backend, and GetRules lets readers cope with unset rules until
 * then. MakeUserDir relies on CleanUsername to turn a user name into a single path element.
 */
#include "Process/filemanager/settings/settings.h"

#include <sys/random.h>

#include <cerrno>

#include "Process/filemanager/errors/errors.h"
#include "common/log.h"

namespace corvelle::fm::settings {

namespace {

constexpr const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Save puts "before_" and "after_" in front of these to form keys of the command map.
constexpr const char* kHookEvents[] = {"save", "copy", "rename", "upload", "delete"};

bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimSpace(std::string_view text) {
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

bool keptInName(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' ||
           c == '_' || c == '-' || c == '.';
}

// Length of the UTF-8 sequence at text[i] when it is a valid one, else 1 (an
// invalid byte counts as one character).
size_t charLength(std::string_view text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 1;
    // A sequence cut off by the end of the text counts as one byte, which keeps the reads below in
    // range.
    if (len == 1 || i + len > text.size())
        return 1;
    for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
            return 1;
    }
    return len;
}

// A missing key yields a shared null, so callers treat absent and null alike. Otherwise the
// reference points into obj, which must outlive it.
const nlohmann::json& field(const nlohmann::json& obj, const char* key) {
    static const nlohmann::json null;
    auto it = obj.find(key);
    return it == obj.end() ? null : *it;
}

// A number given for the key reads "json: cannot unmarshal number into field key of type []uint8".
std::string typeError(std::string_view name, const nlohmann::json& value, std::string_view want) {
    return "json: cannot unmarshal " + std::string(value.type_name()) + " into field " +
           std::string(name) + " of type " + std::string(want);
}

}  // namespace

void Clean(Server& server) {
    if (server.BaseURL.ends_with('/'))
        server.BaseURL.pop_back();
}

// Overwrites these fields even where the default is empty, so values chosen for one user have to
// be set afterwards. Other fields stay as they are.
void Apply(const UserDefaults& defaults, users::User& user) {
    user.Scope = defaults.Scope;
    user.Locale = defaults.Locale;
    user.ViewMode = defaults.ViewMode;
    user.Perm = defaults.Perm;
    user.Sorting = defaults.Sorting;
    user.Commands = defaults.Commands;
}

// The result is a reference, so unset rules need an object that outlives the call: the static
// empty list. Otherwise it refers to the list inside settings and lives no longer than that.
const std::vector<rules::Rule>& GetRules(const Settings& settings) {
    static const std::vector<rules::Rule> none;
    return settings.Rules ? *settings.Rules : none;
}

Result<> Validate(const Settings& settings) {
    if (settings.Defaults.Commands) {
        for (const auto& expr : *settings.Defaults.Commands) {
            CORVELLE_TRY(rules::CheckExpression(expr));
        }
    }
    return rules::Validate(GetRules(settings));
}

Result<std::string> GenerateKey() {
    // These are raw bytes, not text; ToJson turns the 64 of them into 88 base64 characters.
    std::string key(64, '\0');
    size_t done = 0;
    while (done < key.size()) {
        // getrandom may deliver fewer bytes than asked for, so each call continues where the last
        // one ended. A call interrupted by a signal is repeated.
        ssize_t n = ::getrandom(key.data() + done, key.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failErrno("read random source", errno);
        }
        done += static_cast<size_t>(n);
    }
    return key;
}

// Outer white space goes first, then pairs of dots, then each character outside the kept set turns
// into '-'. " ann lee " gives "ann-lee" and "a..b" gives "ab". The result can be empty, "-" or
// ".", which MakeUserDir refuses.
std::string CleanUsername(std::string_view username) {
    std::string trimmed = trimSpace(username);
    // One left-to-right pass, like a plain replace-all: dots that meet after
    // a removal are not looked at again ("..." leaves ".").
    std::string name;
    for (size_t i = 0; i < trimmed.size();) {
        if (trimmed.compare(i, 2, "..") == 0) {
            i += 2;
            continue;
        }
        name += trimmed[i++];
    }
    std::string out;
    for (size_t i = 0; i < name.size();) {
        size_t len = charLength(name, i);
        unsigned char c = static_cast<unsigned char>(name[i]);
        char next = (len == 1 && keptInName(c)) ? static_cast<char>(c) : '-';
        // Runs of '-' collapse whether typed or substituted: "a - b" gives "a-b".
        if (!(next == '-' && !out.empty() && out.back() == '-'))
            out += next;
        i += len;
    }
    return out;
}

UserDir MakeUserDir(const Settings& settings, std::string_view username, std::string_view userScope,
                    const std::string& serverRoot) {
    auto fs = scopedfs::NewOsFs(serverRoot);
    return MakeUserDir(settings, username, userScope, *fs);
}

UserDir MakeUserDir(const Settings& settings, std::string_view username, std::string_view userScope,
                    scopedfs::FileSystem& rootFs) {
    std::string scope = trimSpace(userScope);
    if (scope.empty() || scope == "./")
        scope = ".";
    if (!settings.CreateUserDir)
        return {scope, {}};

    // Blank and "./" scopes have become "." by now, so with a default scope of "." they count as
    // the default, and user "ann lee" gets "./users/ann-lee".
    if (scope == settings.Defaults.Scope) {
        std::string name = CleanUsername(username);
        // An empty name or "." would stand for the users directory itself, and "-" is all that is
        // left of a name without a single kept character.
        if (name.empty() || name == "-" || name == ".") {
            log::error("create user: invalid user for home dir creation: [" + name + "]");
            return {"", fail("invalid user for home dir creation")};
        }
        std::string home = settings.Defaults.Scope + "/users" + "/" + name;
        auto made = rootFs.mkdirAll(home, 0777);
        if (!made) {
            log::error("create user: failed to mkdir user home dir: [" + home + "]",
                       {log::errorField(made.error())});
            return {home, made};
        }
        log::info("create user: mkdir user home dir: [" + home + "] successfully.");
        return {home, {}};
    }

    // A scope other than the default is used as given, without a part for the user name. "." is
    // the root itself, so there is nothing to create.
    if (scope != ".") {
        auto made = rootFs.mkdirAll(scope, 0777);
        if (!made) {
            log::error("create user: failed to mkdir user home dir: [" + scope + "]",
                       {log::errorField(made.error())});
            return {scope, made};
        }
    }
    return {scope, {}};
}

std::string EncodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to uint8_t comes first: where char is signed, a byte from 0x80 up would
        // otherwise set the higher bits of v.
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                     uint8_t(bytes[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One byte left over gives two characters and "==", two give three and "=". For "M" (0x4D)
        // v is 0x4D0000, whose top six-bit groups, 19 and 16, are T and Q: "TQ==".
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Takes whole groups of four, with '=' accepted at the end of the last one. Empty text decodes to
// an empty string.
Result<std::string> DecodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    if (text.size() % 4 != 0)
        return fail("illegal base64 data: length is not a multiple of 4");
    std::string out;
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Anywhere else '=' reaches value() and fails: in "TQ=A" pad stays 0 and byte 2 is
        // reported. In "TQ==" pad is 2, so zeros fill v up to 0x4D0000 and a single byte, "M",
        // comes out.
        if (last && text[i + 3] == '=')
            pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int d = 0;
            if (k >= 4 - static_cast<size_t>(pad)) {
                d = 0;
            } else {
                d = value(text[i + k]);
                if (d < 0)
                    return fail("illegal base64 data at input byte " + std::to_string(i + k));
            }
            v = (v << 6) | static_cast<uint32_t>(d);
        }
        out += static_cast<char>((v >> 16) & 0xff);
        if (pad < 2)
            out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1)
            out += static_cast<char>(v & 0xff);
    }
    return out;
}

// The keys must stay the same as those UserDefaultsFromJson looks up, or a stored value is not
// found again.
json::Ordered ToJson(const UserDefaults& defaults) {
    json::Ordered out;
    out["scope"] = defaults.Scope;
    out["locale"] = defaults.Locale;
    out["viewMode"] = defaults.ViewMode;
    out["sorting"] = users::ToJson(defaults.Sorting);
    out["perm"] = users::ToJson(defaults.Perm);
    out["commands"] = users::ToJson(defaults.Commands);
    return out;
}

Result<UserDefaults> UserDefaultsFromJson(const nlohmann::json& value) {
    UserDefaults defaults;
    if (value.is_null())
        return defaults;
    if (!value.is_object())
        return fail(typeError("defaults", value, "UserDefaults"));
    CORVELLE_TRY(json::readString(value, "scope", defaults.Scope));
    CORVELLE_TRY(json::readString(value, "locale", defaults.Locale));
    CORVELLE_TRY(json::readString(value, "viewMode", defaults.ViewMode));
    auto sorting = users::SortingFromJson(field(value, "sorting"));
    if (!sorting)
        return fail(sorting.error());
    defaults.Sorting = std::move(*sorting);
    auto perm = users::PermissionsFromJson(field(value, "perm"));
    if (!perm)
        return fail(perm.error());
    defaults.Perm = *perm;
    auto commands = users::StringsFromJson(field(value, "commands"), "commands");
    if (!commands)
        return fail(commands.error());
    defaults.Commands = std::move(*commands);
    return defaults;
}

json::Ordered ToJson(const Settings& settings) {
    json::Ordered out;
    // An empty key is written as null, which SettingsFromJson reads back as an empty key.
    if (settings.Key.empty()) {
        out["key"] = nullptr;
    } else {
        out["key"] = EncodeBase64(settings.Key);
    }
    out["createUserDir"] = settings.CreateUserDir;
    out["defaults"] = ToJson(settings.Defaults);
    if (settings.Commands) {
        // Starts as an object because a default-constructed value is null, and a map that is set
        // but empty has to be written as "{}".
        json::Ordered commands = json::Ordered::object();
        for (const auto& [name, list] : *settings.Commands)
            commands[name] = users::ToJson(list);
        out["commands"] = std::move(commands);
    } else {
        out["commands"] = nullptr;
    }
    out["shell"] = users::ToJson(settings.Shell);
    out["rules"] = rules::ToJson(settings.Rules);
    return out;
}

Result<Settings> SettingsFromJson(const nlohmann::json& value) {
    if (!value.is_object())
        return fail(typeError("settings", value, "Settings"));
    Settings settings;
    const auto& key = field(value, "key");
    if (!key.is_null()) {
        if (!key.is_string())
            return fail(typeError("key", key, "[]uint8"));
        auto bytes = DecodeBase64(key.get<std::string>());
        if (!bytes)
            return fail(bytes.error());
        settings.Key = std::move(*bytes);
    }
    CORVELLE_TRY(json::readBool(value, "createUserDir", settings.CreateUserDir));
    auto defaults = UserDefaultsFromJson(field(value, "defaults"));
    if (!defaults)
        return fail(defaults.error());
    settings.Defaults = std::move(*defaults);
    const auto& commands = field(value, "commands");
    if (!commands.is_null()) {
        if (!commands.is_object())
            return fail(typeError("commands", commands, "map[string][]string"));
        // Set before the loop so that "{}" gives an empty map, distinct from null, which leaves
        // Commands unset. An entry whose list has no value is stored as an empty list.
        settings.Commands.emplace();
        for (const auto& [name, list] : commands.items()) {
            auto items = users::StringsFromJson(list, "commands");
            if (!items)
                return fail(items.error());
            (*settings.Commands)[name] = items->value_or(std::vector<std::string>());
        }
    }
    auto shell = users::StringsFromJson(field(value, "shell"), "shell");
    if (!shell)
        return fail(shell.error());
    settings.Shell = std::move(*shell);
    auto globalRules = rules::RulesFromJson(field(value, "rules"));
    if (!globalRules)
        return fail(globalRules.error());
    settings.Rules = std::move(*globalRules);
    return settings;
}

// Each call moves the result of Get into a new object, so holders of an earlier pointer keep the
// settings they had.
Result<std::shared_ptr<const Settings>> StorageBackend::GetShared() {
    auto settings = Get();
    if (!settings)
        return fail(settings.error());
    return std::make_shared<const Settings>(std::move(*settings));
}

Result<Settings> Storage::Get() {
    return back_->Get();
}

Result<std::shared_ptr<const Settings>> Storage::Shared() {
    return back_->GetShared();
}

// Completes the caller's own object, and those changes remain if the backend then fails. The key
// is tested first, so that refusal leaves the settings as they were.
Result<> Storage::Save(Settings& settings) {
    if (settings.Key.empty())
        return fail(errors::ErrEmptyKey);
    if (settings.Defaults.Locale.empty())
        settings.Defaults.Locale = "en";
    if (settings.Defaults.ViewMode.empty())
        settings.Defaults.ViewMode = "mosaic";
    if (!settings.Defaults.Commands)
        settings.Defaults.Commands.emplace();
    if (!settings.Rules)
        settings.Rules.emplace();
    if (!settings.Shell)
        settings.Shell.emplace();
    if (!settings.Commands)
        settings.Commands.emplace();
    for (const char* event : kHookEvents) {
        // try_emplace adds a missing name with an empty list and leaves an existing list alone.
        // The five events give ten names, such as before_save and after_save.
        settings.Commands->try_emplace(std::string("before_") + event);
        settings.Commands->try_emplace(std::string("after_") + event);
    }
    return back_->Save(settings);
}

}  // namespace corvelle::fm::settings
