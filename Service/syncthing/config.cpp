/*
 * Reads and edits the sync engine's configuration in two forms: XmlConfig works on the config.xml
 * document through pugixml, JsonConfig on the REST JSON through nlohmann::json. Both keep the
 * whole parsed document, so elements and keys that are not touched here survive from parse to
 * text. The setters write matching device, folder and option entries into either form, and the
 * getters read them back into the same plain structs. Parsing rejects a document without the
 * expected top level, which the other methods rely on.
 */
#include "Service/syncthing/config.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <sstream>

#include "common/json.h"

namespace corvelle::service {

// ---------------------------------------------------------------- config.xml

struct XmlConfig::Doc {
    pugi::xml_document xml;
    pugi::xml_node root() const { return xml.child("configuration"); }
};

XmlConfig::XmlConfig() : doc_(std::make_unique<Doc>()) {}
// Defined here, where Doc is complete, as the owning pointer needs the full type to delete it.
XmlConfig::~XmlConfig() = default;

Result<std::unique_ptr<XmlConfig>> XmlConfig::parse(std::string_view text) {
    std::unique_ptr<XmlConfig> config(new XmlConfig());
    // The declaration is kept as a node, so text and save write it back; their
    // format_no_declaration flag only stops pugixml from adding one to a document that had none.
    // load_buffer copies the bytes, so text need not outlive the call.
    auto parsed = config->doc_->xml.load_buffer(text.data(), text.size(),
                                                pugi::parse_default | pugi::parse_declaration);
    if (!parsed) {
        return fail(std::string("XML syntax error: ") + parsed.description() + " at offset " +
                    std::to_string(parsed.offset));
    }
    if (!config->doc_->root())
        return fail("config.xml: no <configuration> element");
    return config;
}

Result<std::unique_ptr<XmlConfig>> XmlConfig::load(const std::string& path) {
    std::unique_ptr<XmlConfig> config(new XmlConfig());
    auto parsed =
        config->doc_->xml.load_file(path.c_str(), pugi::parse_default | pugi::parse_declaration);
    // Carries an error code, unlike the failures below, so a caller can tell a missing file from a
    // broken one. This status and the next must be tested before the general check, which would
    // report them as syntax errors.
    if (parsed.status == pugi::status_file_not_found) {
        return fail("open " + path + ": no such file or directory",
                    std::make_error_code(std::errc::no_such_file_or_directory));
    }
    if (parsed.status == pugi::status_io_error)
        return fail("read " + path + ": i/o error");
    if (!parsed) {
        return fail(path + ": XML syntax error: " + parsed.description() + " at offset " +
                    std::to_string(parsed.offset));
    }
    if (!config->doc_->root())
        return fail(path + ": no <configuration> element");
    return config;
}

std::string XmlConfig::text() const {
    std::ostringstream out;
    doc_->xml.save(out, "    ", pugi::format_default | pugi::format_no_declaration);
    return out.str();
}

Result<> XmlConfig::save(const std::string& path) const {
    if (!doc_->xml.save_file(path.c_str(), "    ",
                             pugi::format_default | pugi::format_no_declaration)) {
        return fail("save " + path + ": cannot write the file");
    }
    return {};
}

namespace {

// Replaces every child `name` of `parent` with one element per value, at the
// place of the first old one (or at the end).
void replaceRepeated(pugi::xml_node parent, const char* name,
                     const std::vector<std::string>& values) {
    // New elements go in front of the first old one and keep the order of values; the loop below
    // then starts at that old one and removes only old elements. With old a, b and the value x, x
    // goes before a, then a and b are removed. An empty list leaves no elements.
    pugi::xml_node anchor = parent.child(name);
    for (const auto& v : values) {
        pugi::xml_node n =
            anchor ? parent.insert_child_before(name, anchor) : parent.append_child(name);
        n.text().set(v.c_str());
    }
    while (anchor) {
        pugi::xml_node next = anchor.next_sibling(name);
        parent.remove_child(anchor);
        anchor = next;
    }
}

// Reuses the first child of that name, so repeated calls do not pile up elements, unlike addText,
// which always appends and so suits only a freshly made parent.
void setChildText(pugi::xml_node parent, const char* name, const char* value) {
    pugi::xml_node n = parent.child(name);
    if (!n)
        n = parent.append_child(name);
    n.text().set(value);
}

void addText(pugi::xml_node parent, const char* name, const char* value) {
    parent.append_child(name).text().set(value);
}

// Expects an empty element, since it appends attributes and children without looking for old ones.
// Only the id and name come from the entry; the rest is fixed. The strings behind c_str may be
// temporary because pugixml copies them.
void fillDevice(pugi::xml_node n, const DeviceEntry& d) {
    n.append_attribute("id") = deviceIdString(d.id).c_str();
    n.append_attribute("name") = d.name.c_str();
    n.append_attribute("compression") = "metadata";
    n.append_attribute("introducer") = "false";
    n.append_attribute("skipIntroductionRemovals") = "false";
    n.append_attribute("introducedBy") = "";
    addText(n, "address", "dynamic");
    addText(n, "paused", "false");
    addText(n, "autoAcceptFolders", "false");
    addText(n, "maxSendKbps", "0");
    addText(n, "maxRecvKbps", "0");
    addText(n, "maxRequestKiB", "0");
    addText(n, "untrusted", "false");
    addText(n, "remoteGUIPort", "0");
}

void fillFolder(pugi::xml_node n, const FolderEntry& f) {
    n.append_attribute("id") = f.id.c_str();
    n.append_attribute("label") = f.label.c_str();
    n.append_attribute("path") = f.path.c_str();
    n.append_attribute("type") = "sendreceive";
    n.append_attribute("rescanIntervalS") = "3600";
    n.append_attribute("fsWatcherEnabled") = "true";
    n.append_attribute("fsWatcherDelayS") = "10";
    n.append_attribute("ignorePerms") = "true";
    n.append_attribute("autoNormalize") = "true";
    addText(n, "filesystemType", "basic");
    // Lists the sharing devices by id only; their names are in the top-level device elements,
    // which setDevice writes.
    for (const auto& d : f.devices) {
        auto dev = n.append_child("device");
        dev.append_attribute("id") = deviceIdString(d).c_str();
        dev.append_attribute("introducedBy") = "";
        addText(dev, "encryptionPassword", "");
    }
    // The number is the element's text and the unit an attribute, so this reads as one percent;
    // the JSON form has both as keys of one object.
    auto minDiskFree = n.append_child("minDiskFree");
    minDiskFree.append_attribute("unit") = "%";
    minDiskFree.text().set("1");
    auto versioning = n.append_child("versioning");
    addText(versioning, "cleanupIntervalS", "0");
    addText(versioning, "fsPath", "");
    addText(versioning, "fsType", "basic");
    // Despite the name, not all of these are zero: maxConflicts is -1 and weakHashThresholdPct is
    // 25. JsonConfig::setFolder sets the same keys with typed values, so a change here belongs
    // there too.
    const char* zeros[][2] = {
        {"copiers", "0"},
        {"pullerMaxPendingKiB", "0"},
        {"hashers", "0"},
        {"order", "random"},
        {"ignoreDelete", "false"},
        {"scanProgressIntervalS", "0"},
        {"pullerPauseS", "0"},
        {"maxConflicts", "-1"},
        {"disableSparseFiles", "false"},
        {"disableTempIndexes", "false"},
        {"paused", "false"},
        {"weakHashThresholdPct", "25"},
        {"markerName", ".stfolder"},
        {"copyOwnershipFromParent", "false"},
        {"modTimeWindowS", "0"},
        {"maxConcurrentWrites", "2"},
        {"disableFsync", "false"},
        {"blockPullOrder", "standard"},
        {"copyRangeMethod", "standard"},
        {"caseSensitiveFS", "false"},
        {"junctionsAsDirs", "false"},
    };
    for (const auto& [k, v] : zeros)
        addText(n, k, v);
}

// Puts a new top-level element `name` in place of the one with the same id,
// or after the last of its kind (or after the last `after` element, or first).
pugi::xml_node placeEntry(pugi::xml_node root, const char* name, const std::string& id,
                          const char* after) {
    // Only direct children of the root are searched, so the device elements inside folders are not
    // matched. The returned element is empty: nothing of the old entry is carried over. Returning
    // at once matters, as the loop cannot go on from a removed node, and with duplicate ids just
    // the first is replaced.
    for (auto n : root.children(name)) {
        if (id == n.attribute("id").value()) {
            auto fresh = root.insert_child_before(name, n);
            root.remove_child(n);
            return fresh;
        }
    }
    // With folders F1 and F2 and no device, a new device goes after F2; with no entry of either
    // kind it becomes the first child. Folders pass no after, so the first folder goes ahead of
    // all else, devices included.
    pugi::xml_node last;
    for (auto n : root.children(name))
        last = n;
    if (!last && after) {
        for (auto n : root.children(after))
            last = n;
    }
    return last ? root.insert_child_after(name, last) : root.prepend_child(name);
}

}  // namespace

void XmlConfig::setOptions(const NetworkOptions& o) {
    pugi::xml_node options = doc_->root().child("options");
    if (!options)
        options = doc_->root().append_child("options");
    // The three lists are replaced whole, so an empty list removes its elements; other options
    // stay as they are.
    replaceRepeated(options, "listenAddress", o.listenAddresses);
    replaceRepeated(options, "globalAnnounceServer", o.globalAnnounceServers);
    replaceRepeated(options, "stunServer", o.stunServers);
    setChildText(options, "autoUpgradeIntervalH", std::to_string(o.autoUpgradeIntervalH).c_str());
}

void XmlConfig::clearFoldersAndDevices() {
    auto root = doc_->root();
    for (const char* name : {"folder", "device"}) {
        while (auto n = root.child(name))
            root.remove_child(n);
    }
}

void XmlConfig::setDevice(const DeviceEntry& device) {
    // deviceIdString gives the text that both the lookup and the new attribute use, so an old
    // entry is found only if its id is written in that exact form.
    fillDevice(placeEntry(doc_->root(), "device", deviceIdString(device.id), "folder"), device);
}

void XmlConfig::setFolder(const FolderEntry& folder) {
    fillFolder(placeEntry(doc_->root(), "folder", folder.id, nullptr), folder);
}

std::string XmlConfig::guiAddress() const {
    // Missing elements give null nodes all along the chain, and the text of one is an empty
    // string.
    return doc_->root().child("gui").child("address").text().as_string();
}

std::string XmlConfig::apiKey() const {
    return doc_->root().child("gui").child("apikey").text().as_string();
}

std::vector<DeviceEntry> XmlConfig::devices() const {
    std::vector<DeviceEntry> out;
    for (auto n : doc_->root().children("device")) {
        auto id = parseDeviceId(n.attribute("id").value());
        // An id that does not parse gives a value-initialized DeviceID instead of dropping the
        // entry, so the list keeps one entry per element.
        out.push_back({id ? *id : DeviceID{}, n.attribute("name").value()});
    }
    return out;
}

std::vector<FolderEntry> XmlConfig::folders() const {
    std::vector<FolderEntry> out;
    for (auto n : doc_->root().children("folder")) {
        FolderEntry f{n.attribute("id").value(),
                      n.attribute("label").value(),
                      n.attribute("path").value(),
                      {}};
        for (auto d : n.children("device")) {
            auto id = parseDeviceId(d.attribute("id").value());
            f.devices.push_back(id ? *id : DeviceID{});
        }
        out.push_back(std::move(f));
    }
    return out;
}

NetworkOptions XmlConfig::options() const {
    NetworkOptions o;
    auto options = doc_->root().child("options");
    for (auto n : options.children("listenAddress"))
        o.listenAddresses.push_back(n.text().as_string());
    for (auto n : options.children("globalAnnounceServer")) {
        o.globalAnnounceServers.push_back(n.text().as_string());
    }
    for (auto n : options.children("stunServer"))
        o.stunServers.push_back(n.text().as_string());
    o.autoUpgradeIntervalH = options.child("autoUpgradeIntervalH").text().as_int();
    return o;
}

// ---------------------------------------------------------------- REST JSON

struct JsonConfig::Doc {
    // The ordered type keeps keys in the order they were read or added.
    nlohmann::ordered_json json;
};

JsonConfig::JsonConfig() : doc_(std::make_unique<Doc>()) {}
JsonConfig::~JsonConfig() = default;

Result<std::unique_ptr<JsonConfig>> JsonConfig::parse(std::string_view text) {
    // The third argument turns exceptions off; a syntax error then gives a discarded value. Blank
    // input gets a message of its own.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return fail(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                        ? "unexpected end of JSON input"
                        : "invalid character in the engine's configuration JSON");
    }
    if (!value.is_object())
        return fail("the engine's configuration is not a JSON object");
    for (const char* key : {"folders", "devices"}) {
        // A null list is let through, because placeJson turns it into an array and the getters
        // read it as empty. contains is asked first, since [] on a missing key would insert a
        // null.
        if (value.contains(key) && !value[key].is_array() && !value[key].is_null()) {
            return fail(std::string("json: \"") + key + "\" is not an array");
        }
    }
    for (const char* key : {"gui", "options"}) {
        // Unlike the lists, a null is refused here. setOptions relies on the type check: [] with a
        // key works on an object or on a newly made null, and throws on any other type.
        if (value.contains(key) && !value[key].is_object()) {
            return fail(std::string("json: \"") + key + "\" is not an object");
        }
    }
    std::unique_ptr<JsonConfig> config(new JsonConfig());
    config->doc_->json = std::move(value);
    return config;
}

std::string JsonConfig::text() const {
    return json::write(doc_->json);
}

void JsonConfig::setOptions(const NetworkOptions& o) {
    auto& options = doc_->json["options"];
    options["listenAddresses"] = o.listenAddresses;
    options["globalAnnounceServers"] = o.globalAnnounceServers;
    options["stunServers"] = o.stunServers;
    options["autoUpgradeIntervalH"] = o.autoUpgradeIntervalH;
}

void JsonConfig::clearFoldersAndDevices() {
    doc_->json["folders"] = nlohmann::ordered_json::array();
    doc_->json["devices"] = nlohmann::ordered_json::array();
}

namespace {

void placeJson(nlohmann::ordered_json& list, const char* idKey, const std::string& id,
               nlohmann::ordered_json entry) {
    // The caller's [] creates a null for a missing key, so this covers both an absent and a null
    // list.
    if (!list.is_array())
        list = nlohmann::ordered_json::array();
    for (auto& e : list) {
        // value throws on anything but an object, so the type is checked first. The match is
        // replaced where it stands and keeps its position; an unknown id goes at the end.
        if (e.is_object() && e.value(idKey, std::string()) == id) {
            e = std::move(entry);
            return;
        }
    }
    list.push_back(std::move(entry));
}

}  // namespace

void JsonConfig::setDevice(const DeviceEntry& d) {
    nlohmann::ordered_json e;
    e["deviceID"] = deviceIdString(d.id);
    e["name"] = d.name;
    // The braces make a one-element array, not a string.
    e["addresses"] = {"dynamic"};
    e["compression"] = "metadata";
    e["certName"] = "";
    e["introducer"] = false;
    e["skipIntroductionRemovals"] = false;
    e["introducedBy"] = "";
    e["paused"] = false;
    e["allowedNetworks"] = nlohmann::ordered_json::array();
    e["autoAcceptFolders"] = false;
    e["maxSendKbps"] = 0;
    e["maxRecvKbps"] = 0;
    e["ignoredFolders"] = nlohmann::ordered_json::array();
    e["maxRequestKiB"] = 0;
    e["untrusted"] = false;
    e["remoteGUIPort"] = 0;
    std::string id = deviceIdString(d.id);
    placeJson(doc_->json["devices"], "deviceID", id, std::move(e));
}

void JsonConfig::setFolder(const FolderEntry& f) {
    nlohmann::ordered_json e;
    e["id"] = f.id;
    e["label"] = f.label;
    e["filesystemType"] = "basic";
    e["path"] = f.path;
    e["type"] = "sendreceive";
    auto devices = nlohmann::ordered_json::array();
    for (const auto& d : f.devices) {
        nlohmann::ordered_json dev;
        dev["deviceID"] = deviceIdString(d);
        dev["introducedBy"] = "";
        dev["encryptionPassword"] = "";
        devices.push_back(std::move(dev));
    }
    e["devices"] = std::move(devices);
    e["rescanIntervalS"] = 3600;
    e["fsWatcherEnabled"] = true;
    e["fsWatcherDelayS"] = 10;
    e["ignorePerms"] = true;
    e["autoNormalize"] = true;
    // Here the braces make an object, as each inner list is a pair that begins with a string:
    // value is 1 and unit is %.
    e["minDiskFree"] = {{"value", 1}, {"unit", "%"}};
    nlohmann::ordered_json versioning;
    versioning["type"] = "";
    versioning["params"] = nlohmann::ordered_json::object();
    versioning["cleanupIntervalS"] = 0;
    versioning["fsPath"] = "";
    versioning["fsType"] = "basic";
    e["versioning"] = std::move(versioning);
    e["copiers"] = 0;
    e["pullerMaxPendingKiB"] = 0;
    e["hashers"] = 0;
    e["order"] = "random";
    e["ignoreDelete"] = false;
    e["scanProgressIntervalS"] = 0;
    e["pullerPauseS"] = 0;
    e["maxConflicts"] = -1;
    e["disableSparseFiles"] = false;
    e["disableTempIndexes"] = false;
    e["paused"] = false;
    e["weakHashThresholdPct"] = 25;
    e["markerName"] = ".stfolder";
    e["copyOwnershipFromParent"] = false;
    e["modTimeWindowS"] = 0;
    e["maxConcurrentWrites"] = 2;
    e["disableFsync"] = false;
    e["blockPullOrder"] = "standard";
    e["copyRangeMethod"] = "standard";
    e["caseSensitiveFS"] = false;
    e["junctionsAsDirs"] = false;
    placeJson(doc_->json["folders"], "id", f.id, std::move(e));
}

std::string JsonConfig::guiAddress() const {
    auto it = doc_->json.find("gui");
    if (it == doc_->json.end() || !it->is_object())
        return {};
    auto a = it->find("address");
    return a != it->end() && a->is_string() ? a->get<std::string>() : std::string();
}

std::string JsonConfig::apiKey() const {
    auto it = doc_->json.find("gui");
    if (it == doc_->json.end() || !it->is_object())
        return {};
    auto a = it->find("apiKey");
    return a != it->end() && a->is_string() ? a->get<std::string>() : std::string();
}

std::vector<DeviceEntry> JsonConfig::devices() const {
    std::vector<DeviceEntry> out;
    auto it = doc_->json.find("devices");
    if (it == doc_->json.end() || !it->is_array())
        return out;
    for (const auto& d : *it) {
        auto id = parseDeviceId(d.value("deviceID", std::string()));
        out.push_back({id ? *id : DeviceID{}, d.value("name", std::string())});
    }
    return out;
}

std::vector<FolderEntry> JsonConfig::folders() const {
    std::vector<FolderEntry> out;
    auto it = doc_->json.find("folders");
    if (it == doc_->json.end() || !it->is_array())
        return out;
    for (const auto& f : *it) {
        FolderEntry e{f.value("id", std::string()),
                      f.value("label", std::string()),
                      f.value("path", std::string()),
                      {}};
        // f is const, and [] on a const object needs the key to exist, so contains comes first.
        if (f.contains("devices") && f["devices"].is_array()) {
            for (const auto& d : f["devices"]) {
                auto id = parseDeviceId(d.value("deviceID", std::string()));
                e.devices.push_back(id ? *id : DeviceID{});
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

NetworkOptions JsonConfig::options() const {
    NetworkOptions o;
    auto it = doc_->json.find("options");
    if (it == doc_->json.end() || !it->is_object())
        return o;
    auto strings = [&](const char* key) {
        std::vector<std::string> v;
        // For a missing key, [] would add a null to the stored document even though this method is
        // const, so contains comes first. Values that are not strings are skipped.
        if (it->contains(key) && (*it)[key].is_array()) {
            for (const auto& s : (*it)[key]) {
                if (s.is_string())
                    v.push_back(s.get<std::string>());
            }
        }
        return v;
    };
    o.listenAddresses = strings("listenAddresses");
    o.globalAnnounceServers = strings("globalAnnounceServers");
    o.stunServers = strings("stunServers");
    o.autoUpgradeIntervalH = it->value("autoUpgradeIntervalH", 0);
    return o;
}

}  // namespace corvelle::service
