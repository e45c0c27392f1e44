// The WebDAV request-body reader: any bytes either parse into a document
// whose elements all have names, or fail cleanly; what the server writes back
// of a parsed element (standalone, escape) is again well-formed XML.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Process/filemanager/webdav/xml.h"
#include "fuzz/check.h"

using namespace corvelle::fm::webdav;

namespace {

size_t depthOf(pugi::xml_node node) {
    size_t depth = 0;
    for (; node && node.type() == pugi::node_element; node = node.parent())
        ++depth;
    return depth;
}

// Every element of a document, in document order.
std::vector<pugi::xml_node> elements(pugi::xml_document& doc) {
    struct Walker : pugi::xml_tree_walker {
        std::vector<pugi::xml_node> found;
        bool for_each(pugi::xml_node& node) override {
            if (node.type() == pugi::node_element)
                found.push_back(node);
            return true;
        }
    } walker;
    doc.traverse(walker);
    return walker.found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // Whatever the text, escaped it is character data of a well-formed document.
    std::string escaped = "<D:x xmlns:D=\"DAV:\">" + xml::escape(body) + "</D:x>";
    FUZZ_CHECK(xml::parse(escaped).has_value());

    auto doc = xml::parse(body);
    if (!doc || !*doc)
        return 0;
    FUZZ_CHECK((*doc)->document_element());
    int checked = 0;
    for (auto element : elements(**doc)) {
        FUZZ_CHECK(depthOf(element) <= xml::kMaxDepth);
        FUZZ_CHECK(xml::nameOf(element).has_value());
        if (++checked > 16)
            continue;
        // Dead properties and lock owners are kept as their standalone text
        // and written into later answers as they are: it must be well-formed
        // and keep the element's name.
        std::string text = xml::standalone(element);
        auto again = xml::parse(text);
        FUZZ_CHECK(again && *again);
        FUZZ_CHECK(xml::nameOf((*again)->document_element()) == xml::nameOf(element));
    }
    return 0;
}
