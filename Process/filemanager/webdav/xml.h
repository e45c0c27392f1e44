// XML helpers of the WebDAV server: bounded, namespace-aware reading of
// request bodies (pugixml resolves no namespaces itself) and the small
// writing helpers of the answers.
#pragma once

#include <pugixml.hpp>

#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Process/filemanager/http/server.h"
#include "common/result.h"

namespace corvelle::fm::webdav::xml {

inline constexpr std::string_view kDav = "DAV:";

// An expanded element name.
struct Name {
    std::string ns;
    std::string local;
    auto operator<=>(const Name&) const = default;
};

// Reads and parses an XML request body of at most `limit` bytes. An empty
// body gives a null document. Errors: a larger body (std::errc::message_size),
// malformed XML or a document type declaration (std::errc::invalid_argument).
Result<std::unique_ptr<pugi::xml_document>> parseBody(http::Request& r, size_t limit);

// The element's expanded name; empty when its prefix is not declared.
std::optional<Name> nameOf(pugi::xml_node element);

// Whether the element is DAV:<local>.
bool isDav(pugi::xml_node element, std::string_view local);

// The first child element named DAV:<local>, or a null node.
pugi::xml_node davChild(pugi::xml_node parent, std::string_view local);

// The element written on its own: every namespace declaration in scope is
// copied onto it, so the text keeps its meaning wherever it is inserted.
std::string standalone(pugi::xml_node element);

// Text and attribute escaping.
std::string escape(std::string_view text);

// An empty element of that name, declaring its namespace where needed
// ("<D:x/>" for DAV:, "<x xmlns=""/>" for no namespace).
std::string emptyElement(const Name& name);

}  // namespace corvelle::fm::webdav::xml
