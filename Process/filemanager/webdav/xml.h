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

// The deepest nesting of elements a request body may have (the root element
// is at depth 1). Real bodies nest a handful of levels; the bound keeps every
// walk over a document, ours and the library's, short and shallow.
inline constexpr size_t kMaxDepth = 64;

// Parses an XML request body. A body of white space only gives a null
// document. Errors (std::errc::invalid_argument): malformed XML (also text or
// a second element beside the root element), a document type declaration,
// an undeclared prefix, or elements nested deeper than kMaxDepth.
Result<std::unique_ptr<pugi::xml_document>> parse(std::string_view body);

// Reads a request body of at most `limit` bytes (a larger one fails with
// std::errc::message_size) and parses it.
inline Result<std::unique_ptr<pugi::xml_document>> parseBody(http::Request& r, size_t limit) {
    auto body = r.readBody(limit);
    if (!body)
        return fail(body.error());
    return parse(*body);
}

// The element's expanded name; empty when its prefix is not declared.
std::optional<Name> nameOf(pugi::xml_node element);

// Whether the element is DAV:<local>.
bool isDav(pugi::xml_node element, std::string_view local);

// The first child element named DAV:<local>, or a null node.
pugi::xml_node davChild(pugi::xml_node parent, std::string_view local);

// The element written on its own: every namespace declaration in scope is
// copied onto it, so the text keeps its meaning wherever it is inserted.
std::string standalone(pugi::xml_node element);

// Text and attribute escaping; bytes that are not UTF-8 and control
// characters that XML cannot carry become U+FFFD, so that any file name gives
// a well-formed answer.
std::string escape(std::string_view text);

// An empty element of that name, declaring its namespace where needed
// ("<D:x/>" for DAV:, "<x xmlns=""/>" for no namespace).
std::string emptyElement(const Name& name);

}  // namespace corvelle::fm::webdav::xml
