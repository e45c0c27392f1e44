#include "Process/filemanager/webdav/xml.h"

#include <set>
#include <sstream>

namespace corvelle::fm::webdav::xml {

namespace {

const Error kMalformed("malformed XML body", std::make_error_code(std::errc::invalid_argument));

// The namespace a prefix ("" for the default) stands for at this element.
std::optional<std::string> lookup(pugi::xml_node element, std::string_view prefix) {
    if (prefix == "xml")
        return std::string("http://www.w3.org/XML/1998/namespace");
    std::string attr = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    for (auto node = element; node && node.type() == pugi::node_element; node = node.parent()) {
        if (auto a = node.attribute(attr.c_str())) {
            // Only the default namespace can be undeclared with an empty value.
            if (!prefix.empty() && *a.value() == '\0')
                return std::nullopt;
            return std::string(a.value());
        }
    }
    if (prefix.empty())
        return std::string();
    return std::nullopt;
}

// Every element and attribute prefix below `element` must be declared.
bool prefixesDeclared(pugi::xml_node element) {
    if (!nameOf(element))
        return false;
    for (auto a : element.attributes()) {
        std::string_view n = a.name();
        if (n.starts_with("xmlns"))
            continue;
        if (auto colon = n.find(':'); colon != std::string_view::npos) {
            if (!lookup(element, n.substr(0, colon)))
                return false;
        }
    }
    for (auto child : element.children()) {
        if (child.type() == pugi::node_element && !prefixesDeclared(child))
            return false;
    }
    return true;
}

}  // namespace

Result<std::unique_ptr<pugi::xml_document>> parseBody(http::Request& r, size_t limit) {
    auto body = r.readBody(limit);
    if (!body)
        return fail(body.error());
    if (body->find_first_not_of(" \t\r\n") == std::string::npos)
        return std::unique_ptr<pugi::xml_document>();
    auto doc = std::make_unique<pugi::xml_document>();
    // Document type declarations are kept as nodes only to be refused:
    // entity definitions have no place in WebDAV bodies.
    auto parsed = doc->load_buffer(body->data(), body->size(),
                                   pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed)
        return fail(kMalformed);
    for (auto node : doc->children()) {
        if (node.type() == pugi::node_doctype)
            return fail(kMalformed);
    }
    auto root = doc->document_element();
    if (!root || !prefixesDeclared(root))
        return fail(kMalformed);
    return doc;
}

std::optional<Name> nameOf(pugi::xml_node element) {
    std::string_view full = element.name();
    auto colon = full.find(':');
    std::string_view prefix = colon == std::string_view::npos ? "" : full.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? full : full.substr(colon + 1);
    auto ns = lookup(element, prefix);
    if (!ns || local.empty())
        return std::nullopt;
    return Name{std::move(*ns), std::string(local)};
}

bool isDav(pugi::xml_node element, std::string_view local) {
    if (element.type() != pugi::node_element)
        return false;
    auto name = nameOf(element);
    return name && name->ns == kDav && name->local == local;
}

pugi::xml_node davChild(pugi::xml_node parent, std::string_view local) {
    for (auto child : parent.children()) {
        if (isDav(child, local))
            return child;
    }
    return {};
}

std::string standalone(pugi::xml_node element) {
    pugi::xml_document doc;
    auto copy = doc.append_copy(element);
    std::set<std::string> declared;
    for (auto a : copy.attributes()) {
        std::string_view n = a.name();
        if (n == "xmlns" || n.starts_with("xmlns:"))
            declared.insert(std::string(n));
    }
    for (auto node = element.parent(); node && node.type() == pugi::node_element;
         node = node.parent()) {
        for (auto a : node.attributes()) {
            std::string n = a.name();
            if ((n == "xmlns" || n.starts_with("xmlns:")) && declared.insert(n).second)
                copy.append_attribute(n.c_str()) = a.value();
        }
    }
    if (!declared.contains("xmlns"))
        copy.append_attribute("xmlns") = "";
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string emptyElement(const Name& name) {
    if (name.ns == kDav)
        return "<D:" + name.local + "/>";
    if (name.ns.empty())
        return "<" + name.local + " xmlns=\"\"/>";
    return "<X:" + name.local + " xmlns:X=\"" + escape(name.ns) + "\"/>";
}

}  // namespace corvelle::fm::webdav::xml
