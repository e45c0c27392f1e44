// Helpers for WebDAV tests over HTTP: a temporary tree, a client, and the
// reading of multi-status answers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/http_client.h"

namespace corvelle::fm::webdav::testing {

namespace stdfs = std::filesystem;
using corvelle::http::Response;

inline std::string localName(const char* name) {
    std::string_view n = name;
    auto colon = n.find(':');
    return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

// One <response> of a multi-status answer: the properties by local name with
// their status, and the values (inner XML text) of the found ones.
struct DavResponse {
    std::map<std::string, int> status;
    std::map<std::string, std::string> value;
};

// The responses of a multi-status body by href, in order of appearance.
inline std::vector<std::pair<std::string, DavResponse>> parseMultistatus(const std::string& body) {
    std::vector<std::pair<std::string, DavResponse>> out;
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str())) {
        ADD_FAILURE() << "not XML: " << body;
        return out;
    }
    for (auto resp : doc.document_element().children()) {
        if (localName(resp.name()) != "response")
            continue;
        DavResponse r;
        std::string href;
        for (auto part : resp.children()) {
            std::string part_name = localName(part.name());
            if (part_name == "href")
                href = part.child_value();
            if (part_name != "propstat")
                continue;
            int code = 0;
            for (auto s : part.children()) {
                if (localName(s.name()) == "status")
                    code = std::atoi(std::string(s.child_value()).substr(9, 3).c_str());
            }
            for (auto s : part.children()) {
                if (localName(s.name()) != "prop")
                    continue;
                for (auto p : s.children()) {
                    std::string name = localName(p.name());
                    r.status[name] = code;
                    std::ostringstream text;
                    for (auto inner : p.children())
                        inner.print(text, "", pugi::format_raw);
                    r.value[name] = text.str();
                }
            }
        }
        out.emplace_back(href, r);
    }
    return out;
}

class TempTree {
  public:
    TempTree() {
        std::string tmpl = (stdfs::temp_directory_path() / "corvelle-dav-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp");
        root = tmpl;
    }
    ~TempTree() {
        std::error_code ignored;
        stdfs::remove_all(root, ignored);
    }
    void write(const std::string& rel, const std::string& text) const {
        stdfs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    std::string read(const std::string& rel) const {
        std::ifstream in(root / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& rel) const { return stdfs::exists(root / rel); }
    // Names in a directory, sorted.
    std::vector<std::string> list(const std::string& rel) const {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(root / rel))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    stdfs::path root;
};

// Files of this process that are open in dir without a name (new content
// that is not in place yet).
inline int unnamedFilesIn(const stdfs::path& dir) {
    int count = 0;
    std::error_code ec;
    for (const auto& fd : stdfs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code readError;
        std::string target = stdfs::read_symlink(fd.path(), readError).string();
        if (!readError && target.starts_with(dir.string() + "/#") && target.ends_with(" (deleted)"))
            ++count;
    }
    return count;
}

}  // namespace corvelle::fm::webdav::testing
