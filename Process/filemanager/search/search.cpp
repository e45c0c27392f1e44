/*
 * Turns a query into terms and path conditions, then walks a directory tree and hands matching
 * entries to a callback. Search parses the query, settles the start directory and lends both to
 * Walker by reference for the length of the walk. For an entry, visit asks the checker, then the
 * conditions, then the terms, and calls back last. A failure from the callback travels up through
 * the recursion of walk and becomes the result of Search.
 */
#include "Process/filemanager/search/search.h"

#include <sys/stat.h>

#include <algorithm>

namespace corvelle::fm::search {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// Works in one pass, so text that joins up after a removal is not looked at again. The pattern
// must not be empty: start would then never advance and the loop would not end.
std::string removeAll(std::string s, std::string_view what) {
    std::string out;
    size_t start = 0;
    for (size_t at; (at = s.find(what, start)) != std::string::npos; start = at + what.size())
        out.append(s, start, at - start);
    out.append(s, start, std::string::npos);
    return out;
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The lambda keeps a view and not a copy, so the prefix must outlive the condition; the callers
// pass string literals.
condition mimeCondition(std::string_view prefix) {
    return [prefix](std::string_view path) {
        return files::TypeByExtension(files::Ext(path)).starts_with(prefix);
    };
}

std::string slashes(std::string_view path) {
    std::string out(path);
    if (out.find('\\') != std::string::npos)
        std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

struct Walker {
    scopedfs::FileSystem& fs;
    const searchOptions& options;
    const files::Checker& check;
    const Report& report;
    const std::string& start;  // the normalised directory

    Result<> visit(const std::string& path, bool dir) {
        if (check && !check(path))
            return {};
        std::string shown = slashes(path);
        std::string compared = options.CaseSensitive ? shown : files::ToLower(shown);
        if (!options.Conditions.empty() &&
            std::none_of(options.Conditions.begin(), options.Conditions.end(),
                         [&](const condition& c) { return c(compared); })) {
            return {};
        }
        // An empty term is found at position 0 of every path, so it makes a hit of each entry that
        // got this far.
        bool hit = std::any_of(options.Terms.begin(), options.Terms.end(), [&](const auto& term) {
            return compared.find(term) != std::string::npos;
        });
        if (!hit)
            return {};
        // With start "/docs/", "/docs/a.txt" is reported as "a.txt". For the scope root start is
        // "//", which no walked path begins with, so the leading slash stays. The view points into
        // shown, so the callback must copy what it keeps.
        std::string_view relative = shown;
        if (relative.starts_with(start))
            relative.remove_prefix(start.size());
        return report(relative, dir);
    }

    Result<> walk(const std::string& dir) {
        auto entries = fs.readDirNames(dir);
        if (!entries)
            return {};  // unreadable or vanished: skipped
        // The root adds no text of its own, so its entries become "/name" and not "//name".
        std::string_view parent = dir == "/" ? std::string_view() : std::string_view(dir);
        for (const auto& entry : *entries) {
            std::string path;
            path.reserve(parent.size() + 1 + entry.name.size());
            path.append(parent).append(1, '/').append(entry.name);
            bool isDir = S_ISDIR(entry.type);
            CORVELLE_TRY(visit(path, isDir));
            // A directory that is no hit can still hold hits, so the descent does not depend on
            // what visit found.
            if (isDir)
                CORVELLE_TRY(walk(path));
        }
        return {};
    }
};

}  // namespace

condition imageCondition() {
    return mimeCondition("image");
}

condition audioCondition() {
    return mimeCondition("audio");
}

condition videoCondition() {
    return mimeCondition("video");
}

condition extensionCondition(std::string ext) {
    return [want = "." + ext](std::string_view path) { return files::Ext(path) == want; };
}

searchOptions parseSearch(std::string_view value) {
    searchOptions opts;
    std::string text(value);
    opts.CaseSensitive = text.find("case:sensitive") != std::string::npos;
    text = trim(removeAll(removeAll(std::move(text), "case:insensitive"), "case:sensitive"));

    // Every "type:<word>", in order; the matches are removed from the text.
    static constexpr std::string_view kType = "type:";
    std::string rest;
    size_t copied = 0;
    // In "type:jpg-x" the word stops at '-', which gives a condition for ".jpg" and leaves "-x" as
    // text. Here copied marks the end of the last match taken out, and the next search resumes
    // there.
    for (size_t at = text.find(kType); at != std::string::npos; at = text.find(kType, at + 1)) {
        size_t end = at + kType.size();
        while (end < text.size() && isWordChar(text[end]))
            ++end;
        // A bare "type:" stays in the text and becomes an ordinary term.
        if (end == at + kType.size())
            continue;
        std::string word = text.substr(at + kType.size(), end - at - kType.size());
        if (word == "image") {
            opts.Conditions.push_back(imageCondition());
        } else if (word == "audio" || word == "music") {
            opts.Conditions.push_back(audioCondition());
        } else if (word == "video") {
            opts.Conditions.push_back(videoCondition());
        } else {
            opts.Conditions.push_back(extensionCondition(word));
        }
        rest.append(text, copied, at - copied);
        copied = end;
        at = end - 1;
    }
    rest.append(text, copied, std::string::npos);
    text = std::move(rest);

    if (!opts.CaseSensitive)
        text = files::ToLower(text);
    text = trim(text);
    if (text.empty())
        return opts;
    // A lone quote is both front and back; erasing it leaves nothing to pop, and the term is
    // empty.
    if (text.front() == '"' && text.back() == '"') {
        text.erase(0, 1);
        if (text.ends_with('"'))
            text.pop_back();
        opts.Terms.push_back(std::move(text));
        return opts;
    }
    size_t start = 0;
    for (size_t space; (space = text.find(' ', start)) != std::string::npos; start = space + 1)
        opts.Terms.push_back(text.substr(start, space - start));
    opts.Terms.push_back(text.substr(start));
    return opts;
}

Result<> Search(scopedfs::FileSystem& fs, std::string_view scope, std::string_view query,
                const files::Checker& check, const Report& report) {
    searchOptions options = parseSearch(query);
    if (options.Terms.empty())
        return {};  // nothing can match

    // "docs", "/docs" and "docs/" become "/docs/"; an empty scope and "/" become "//".
    std::string dir = slashes(scope);
    if (dir.starts_with('/'))
        dir.erase(0, 1);
    if (dir.ends_with('/'))
        dir.pop_back();
    dir = "/" + dir + "/";

    // The start may be a link to a directory (inside the scope); links
    // below it are never followed.
    auto st = fs.stat(dir);
    if (!st || !S_ISDIR(st->st_mode))
        return {};
    Walker walker{fs, options, check, report, dir};
    return walker.walk(scopedfs::cleanPath(dir));
}

}  // namespace corvelle::fm::search
