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

// Whether any element lies deeper than kMaxDepth. pugixml parses without
// recursion; this walk does not recurse either.
bool tooDeep(pugi::xml_document& doc) {
    struct Walker : pugi::xml_tree_walker {
        bool deep = false;
        bool for_each(pugi::xml_node& node) override {
            // depth() counts from 0 for the document's own children.
            if (node.type() == pugi::node_element && size_t(depth()) >= kMaxDepth) {
                deep = true;
                return false;
            }
            return true;
        }
    } walker;
    doc.traverse(walker);
    return walker.deep;
}

}  // namespace

Result<std::unique_ptr<pugi::xml_document>> parse(std::string_view body) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return std::unique_ptr<pugi::xml_document>();
    auto doc = std::make_unique<pugi::xml_document>();
    // Document type declarations are kept as nodes only to be refused:
    // entity definitions have no place in WebDAV bodies. As a fragment, the
    // text pugixml would drop beside the root element is kept, to be refused.
    auto parsed = doc->load_buffer(body.data(), body.size(),
                                   pugi::parse_default | pugi::parse_doctype | pugi::parse_fragment,
                                   pugi::encoding_utf8);
    if (!parsed)
        return fail(kMalformed);
    // pugixml also takes several elements, or text, beside the root
    // element: exactly one element may stand at the top.
    int elements = 0;
    for (auto node : doc->children()) {
        if (node.type() != pugi::node_element || ++elements > 1)
            return fail(kMalformed);
    }
    auto root = doc->document_element();
    // The depth is checked first: the walks below recurse, and each name
    // lookup climbs through every enclosing element.
    if (!root || tooDeep(*doc) || !prefixesDeclared(root))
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

namespace {

// The length of the valid UTF-8 sequence at the front of s, or 0.
size_t utf8Length(std::string_view s) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (n == 0 || n > 4 || s.size() < n)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
    }
    if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0)))
        return 0;  // overlong, or a surrogate
    if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90)))
        return 0;
    return n;
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        char c = text.front();
        size_t n = utf8Length(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // not UTF-8: the replacement character
            text.remove_prefix(1);
            continue;
        }
        if (n > 1) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
            continue;
        }
        text.remove_prefix(1);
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
            case '\t':
            case '\n':
                out += c;
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                // Other control characters cannot appear in XML 1.0 at all.
                if (static_cast<unsigned char>(c) < 0x20)
                    out += "\xEF\xBF\xBD";
                else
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
