/*
 * Checks query parsing on its own and the whole search on a small tree in a temporary directory.
 * The parsing tests compare counts and terms and call the conditions directly. The Walk fixture
 * builds the tree, opens a file system on it and collects hits through find, which expects
 * success; the test of a failing callback therefore calls Search itself.
 */
#include "Process/filemanager/search/search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Process/filemanager/storage/test_dir.h"

namespace corvelle::fm::search {
namespace {

namespace fs = std::filesystem;

TEST(ParseSearch, Terms) {
    struct Case {
        std::string query;
        bool caseSensitive;
        size_t conditions;
        std::vector<std::string> terms;
    };
    // A bare "type:" stays a word, and of two quoted words just the outer quotes go. The UTF-8
    // literals are split before "ber" because the hex escape would otherwise take in the letters b
    // and e.
    const Case cases[] = {
        {"", false, 0, {}},
        {"   ", false, 0, {}},
        {"Cat", false, 0, {"cat"}},
        {"case:sensitive Cat", true, 0, {"Cat"}},
        {"Cat case:insensitive", false, 0, {"cat"}},
        {"a b", false, 0, {"a", "b"}},
        {"a  b", false, 0, {"a", "", "b"}},
        {"\"my dir\"", false, 0, {"my dir"}},
        {"\"", false, 0, {""}},
        {"\"\"", false, 0, {""}},
        {"\"a\" \"b\"", false, 0, {"a\" \"b"}},
        {"type:image", false, 1, {}},
        {"type:image cat", false, 1, {"cat"}},
        {"cat type:pdf type:music", false, 2, {"cat"}},
        {"type: x", false, 0, {"type:", "x"}},
        {"type:jpg-x", false, 1, {"-x"}},
        {"a.*(b)[c]? \\d+", false, 0, {"a.*(b)[c]?", "\\d+"}},
        {"\xC3\x9C"
         "ber",
         false,
         0,
         {"\xC3\xBC"
          "ber"}},
    };
    for (const auto& c : cases) {
        auto opts = parseSearch(c.query);
        EXPECT_EQ(opts.CaseSensitive, c.caseSensitive) << c.query;
        EXPECT_EQ(opts.Conditions.size(), c.conditions) << c.query;
        EXPECT_EQ(opts.Terms, c.terms) << c.query;
    }
}

TEST(ParseSearch, Conditions) {
    // True when any condition holds, as in the walk, but the path is passed without lower-casing,
    // so upper-case extensions can be tested.
    auto holds = [](const std::string& query, const std::string& path) {
        auto opts = parseSearch(query);
        for (const auto& c : opts.Conditions) {
            if (c(path))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(holds("type:image", "/a/b.png"));
    EXPECT_FALSE(holds("type:image", "/a/b.txt"));
    // The extension comes from the last path element, not from a directory's name.
    EXPECT_FALSE(holds("type:image", "/a.png/b"));
    EXPECT_TRUE(holds("type:pdf", "/x.pdf"));
    EXPECT_FALSE(holds("type:pdf", "/x.pdfx"));
    EXPECT_FALSE(holds("type:JPG", "/x.jpg"));  // the word keeps its case
    EXPECT_TRUE(holds("type:JPG", "/x.JPG"));
    EXPECT_TRUE(holds("type:pdf type:png", "/x.png"));
    // These checks run where .mp3 is registered as an audio type, since the conditions depend on
    // that entry.
    if (files::TypeByExtension(".mp3").starts_with("audio")) {
        EXPECT_TRUE(holds("type:music", "/song.mp3"));
        EXPECT_TRUE(holds("type:audio", "/song.mp3"));
        EXPECT_FALSE(holds("type:video", "/song.mp3"));
    }
}

class Walk : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* f :
             {"Cat.txt", "cat.txt", "docs/a.txt", "docs/photos/b.jpg", "docs/my dir/c.md",
              "docs/zz/docs.md", ".stfolder/inside.txt", "secret/a.txt", "x/y/z.png"}) {
            // The parent must exist before the file is written; this also creates x, which the
            // link below needs.
            fs::create_directories(fs::path(dir / f).parent_path());
            storage::writeBytes(dir / f, "x");
        }
        // The target is relative to the link's own directory, x, so it leads to docs.
        fs::create_directory_symlink("../docs", dir / "x/link");
        root = scopedfs::NewOsFs(dir.path());
    }
    std::vector<std::string> find(const std::string& scope, const std::string& query) {
        std::vector<std::string> hits;
        // Refuses the .stfolder entry itself but not what lies inside it, which shows that the
        // check is made entry by entry.
        files::Checker check = [](std::string_view p) {
            return !p.starts_with("/secret") && !p.ends_with("/.stfolder");
        };
        auto r = Search(*root, scope, query, check, [&](std::string_view p, bool d) -> Result<> {
            hits.push_back(std::string(p) + (d ? " (dir)" : ""));
            return {};
        });
        EXPECT_TRUE(r);
        return hits;
    }
    // Declared before root and so destroyed after it: the directory outlasts the file system
    // opened on it.
    storage::TempDir dir;
    std::shared_ptr<scopedfs::FileSystem> root;
};

TEST_F(Walk, OrderPathsAndAccess) {
    // Every path contains "/": the whole allowed tree in walk order.
    EXPECT_EQ(find("/", "/"),
              (std::vector<std::string>{"/.stfolder/inside.txt", "/Cat.txt", "/cat.txt",
                                        "/docs (dir)", "/docs/a.txt", "/docs/my dir (dir)",
                                        "/docs/my dir/c.md", "/docs/photos (dir)",
                                        "/docs/photos/b.jpg", "/docs/zz (dir)", "/docs/zz/docs.md",
                                        "/x (dir)", "/x/link", "/x/y (dir)", "/x/y/z.png"}));
}

TEST_F(Walk, Cases) {
    using V = std::vector<std::string>;
    struct Case {
        std::string scope, query;
        V hits;
    };
    // Terms are matched against the whole path, so with scope /docs the term "docs" hits every
    // entry there, although that part is cut from the reported names. "[(*" is plain text, not a
    // pattern.
    const Case cases[] = {
        {"/", "cat", {"/Cat.txt", "/cat.txt"}},
        {"", "case:sensitive Cat", {"/Cat.txt"}},
        {"/docs",
         "docs",
         {"a.txt", "my dir (dir)", "my dir/c.md", "photos (dir)", "photos/b.jpg", "zz (dir)",
          "zz/docs.md"}},
        {"docs/", "\"my dir\"", {"my dir (dir)", "my dir/c.md"}},
        {"/", "type:image b", {"/docs/photos/b.jpg"}},
        {"/", "type:image", {}},
        {"/", "inside", {"/.stfolder/inside.txt"}},
        {"/", "secret", {}},
        {"/missing", "a", {}},
        {"/x", "link", {"link"}},  // reported, never followed
        {"/x/link", "a.txt", {"a.txt"}},
        {"\\docs\\photos", "b", {"b.jpg"}},
        {"/", "[(*", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(find(c.scope, c.query), c.hits) << c.scope << " " << c.query;
}

TEST_F(Walk, EmptyTermMatchesEverythingAllowed) {
    // The double space yields an empty term. The seven hits are a.txt, three directories and the
    // one file in each of them.
    auto all = find("/docs", "a  b");
    EXPECT_EQ(all.size(), 7u);
    EXPECT_EQ(find("/docs", "\"").size(), 7u);
}

TEST_F(Walk, ReportFailureEndsTheWalk) {
    int calls = 0;
    // The empty checker allows everything. Many paths contain "t", so a count of one shows that
    // the first failure stopped the walk.
    auto r = Search(*root, "/", "t", {}, [&](std::string_view, bool) -> Result<> {
        ++calls;
        return fail("write: broken pipe");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvelle::fm::search
