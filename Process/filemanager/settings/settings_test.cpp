/*
 * Checks user name cleaning, home directory creation, the completing of saved settings, Base64 and
 * the reading of settings from JSON. The directory tests share a fixture that gives each test a
 * temporary box with the serve root one level inside it, so a path that leaves the root can be
 * noticed and still gets removed. The store tests go through Storage to a backend in memory, which
 * keeps the last saved record and counts the saves, so that both the completed record and a
 * refused save can be seen.
 */
#include "Process/filemanager/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Process/filemanager/errors/errors.h"

namespace corvelle::fm::settings {
namespace {

namespace stdfs = std::filesystem;

// The expected values follow from trimming, then removing "..", then replacing, then collapsing. "
// ../Bob Smith!! " is trimmed to "../Bob Smith!!", loses the dots to give "/Bob Smith!!", becomes
// "-Bob-Smith--" and ends as "-Bob-Smith-". Of "..." one pair goes and one dot stays, while "...."
// is two pairs and leaves nothing.
TEST(CleanUsername, KeepsOnlySafeCharacters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" ../Bob Smith!! ", "-Bob-Smith-"},
        {"alice", "alice"},
        {"a@b_c-d.e", "a@b_c-d.e"},
        {"..", ""},
        {"...", "."},
        {"....", ""},
        {"a/../b", "a-b"},
        {"\t--x--\n", "-x-"},
        {"caf\xc3\xa9", "caf-"},            // one character, one dash
        {"\xe6\x97\xa5\xe6\x9c\xac", "-"},  // two characters, one run
        {"a\xff\xfe"
         "b",
         "a-b"},  // invalid bytes count one each, then collapse
        {"x\\y:z", "x-y-z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CleanUsername(c.in), c.out) << c.in;
}

class MakeUserDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so it needs this writable
        // string, which afterwards holds the real path.
        std::string tmpl = (stdfs::temp_directory_path() / "corvelle-home-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        box_ = tmpl;
        // The root is one level down so that "../outside" would land in the box, where the test
        // can look for it and TearDown removes it.
        root_ = box_ + "/serve";
        stdfs::create_directories(root_);
        settings_.CreateUserDir = true;
        // A user whose scope is "." therefore counts as having the default scope and gets a home
        // directory.
        settings_.Defaults.Scope = ".";
    }
    void TearDown() override { stdfs::remove_all(box_); }

    bool rootIsEmpty() const { return stdfs::is_empty(root_); }

    std::string box_;
    std::string root_;
    Settings settings_;
};

TEST_F(MakeUserDirTest, DefaultScopeGetsAHomeNamedAfterTheCleanUserName) {
    // With no bits masked, the mode seen on disk is the mode that was asked for; a usual mask of
    // 022 would turn 0777 into 0755.
    mode_t old = ::umask(0);
    auto made = MakeUserDir(settings_, " ../Bob Smith!! ", ".", root_);
    ::umask(old);
    // Checked only after the mask is back: a failing ASSERT leaves the test at once, and the mask
    // belongs to the whole process.
    ASSERT_TRUE(made.result) << made.result.error().message();
    // The default scope ".", then "/users/", then the cleaned name. The stored scope stays
    // relative to the serve root.
    EXPECT_EQ(made.scope, "./users/-Bob-Smith-");
    struct stat st;
    ASSERT_EQ(::stat((root_ + "/users/-Bob-Smith-").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    // An empty scope is the default scope too.
    auto empty = MakeUserDir(settings_, "carol", "  ", root_);
    // The scope given here was two spaces, which trimming makes empty.
    ASSERT_TRUE(empty.result);
    EXPECT_EQ(empty.scope, "./users/carol");
    EXPECT_TRUE(stdfs::is_directory(root_ + "/users/carol"));
}

// These names clean to "", "-" or ".": "!!!" and "/" become a single dash, and "..." keeps one
// dot. A home called "." would be the users directory itself, shared by everybody who got it.
TEST_F(MakeUserDirTest, NamesThatCleanToNothingAreRefused) {
    for (const char* name : {"..", "  ", "!!!", ".", "...", "/"}) {
        auto made = MakeUserDir(settings_, name, ".", root_);
        ASSERT_FALSE(made.result) << name;
        EXPECT_EQ(made.result.error().message(), "invalid user for home dir creation");
        // A refused name yields no scope, in contrast to a failed creation, which still reports
        // the one it tried.
        EXPECT_EQ(made.scope, "");
    }
    // Not even the parent directory "users" may have been made.
    EXPECT_TRUE(rootIsEmpty());
}

// The scope is still tidied when nothing is to be created: " ./ " comes back as ".", while
// "team/x" is returned as given.
TEST_F(MakeUserDirTest, WithoutCreateUserDirNothingIsCreated) {
    settings_.CreateUserDir = false;
    auto made = MakeUserDir(settings_, "dan", " ./ ", root_);
    ASSERT_TRUE(made.result);
    EXPECT_EQ(made.scope, ".");
    auto other = MakeUserDir(settings_, "dan", "team/x", root_);
    ASSERT_TRUE(other.result);
    EXPECT_EQ(other.scope, "team/x");
    EXPECT_TRUE(rootIsEmpty());
}

TEST_F(MakeUserDirTest, ExplicitScopeIsCreatedBelowTheRootOnly) {
    auto made = MakeUserDir(settings_, "eve", "/team/x", root_);
    ASSERT_TRUE(made.result) << made.result.error().message();
    // The leading slash stays in the stored scope, although the directory is made below the serve
    // root and not at the root of the system.
    EXPECT_EQ(made.scope, "/team/x");
    EXPECT_TRUE(stdfs::is_directory(root_ + "/team/x"));

    // "." is not the default scope here: nothing to create.
    settings_.Defaults.Scope = "/homes";
    auto keep = MakeUserDir(settings_, "eve", ".", root_);
    ASSERT_TRUE(keep.result);
    EXPECT_EQ(keep.scope, ".");
    EXPECT_FALSE(stdfs::exists(root_ + "/users"));
    EXPECT_FALSE(stdfs::exists(root_ + "/homes"));

    // Taken from the serve root this would be the box's own "outside" directory. It has to fail
    // rather than be bent back into the root.
    auto outside = MakeUserDir(settings_, "eve", "../outside", root_);
    ASSERT_FALSE(outside.result);
    EXPECT_TRUE(outside.result.error().is(std::errc::no_such_file_or_directory));
    EXPECT_EQ(outside.scope, "../outside");
    EXPECT_FALSE(stdfs::exists(box_ + "/outside"));
}

// The wrapper fails its first operation with the given error and lets later ones through to the
// real directory. The scope is worked out before anything is created, so the caller learns it even
// when the disk is full.
TEST_F(MakeUserDirTest, CreationFailureIsReturnedWithTheScope) {
    auto fs = std::make_shared<scopedfs::FaultyFs>(
        scopedfs::NewOsFs(root_), 1, std::make_error_code(std::errc::no_space_on_device));
    auto home = MakeUserDir(settings_, "fred", ".", *fs);
    ASSERT_FALSE(home.result);
    EXPECT_TRUE(home.result.error().is(std::errc::no_space_on_device));
    EXPECT_EQ(home.scope, "./users/fred");

    auto explicitScope = MakeUserDir(settings_, "fred", "/x", *fs);
    ASSERT_TRUE(explicitScope.result);  // the second operation is not failed
    // One operation for each of the two calls, so the failed home creation was not tried again.
    EXPECT_EQ(fs->operations(), 2);
    EXPECT_FALSE(stdfs::exists(root_ + "/users"));
}

class MemoryBackend : public StorageBackend {
  public:
    Result<Settings> Get() override {
        // An unset record stands for a store that was never written, which the interface reports
        // as ErrNotExist.
        if (!stored)
            return fail(errors::ErrNotExist);
        return *stored;
    }
    Result<> Save(const Settings& settings) override {
        // Keeps a copy, so the test sees the record as it was at the moment of saving.
        stored = settings;
        ++saves;
        return {};
    }
    std::optional<Settings> stored;
    int saves = 0;
};

TEST(SettingsStore, SaveCompletesDefaultsAndHookNames) {
    auto backend = std::make_shared<MemoryBackend>();
    Storage store(backend);
    Settings noKey;
    auto refused = store.Save(noKey);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::is(refused.error(), errors::ErrEmptyKey));
    // The key is checked before the backend is called, so a refused record leaves what is stored
    // untouched.
    EXPECT_EQ(backend->saves, 0);

    Settings s;
    s.Key = "k";
    s.Defaults.Locale = "zh-cn";
    // Makes the optional hold an empty map; the assignments that follow dereference it and need it
    // to be set.
    s.Commands.emplace();
    (*s.Commands)["before_upload"] = {"scan"};
    (*s.Commands)["custom"] = {"x"};
    ASSERT_TRUE(store.Save(s));
    const Settings& saved = *backend->stored;
    EXPECT_EQ(saved.Defaults.Locale, "zh-cn");
    EXPECT_EQ(saved.Defaults.ViewMode, "mosaic");
    ASSERT_TRUE(saved.Defaults.Commands && saved.Shell && saved.Rules);
    // A shell that was never set is stored as an empty list, not left unset.
    EXPECT_TRUE(saved.Shell->empty());
    std::vector<std::string> names;
    // The map iterates in key order, so the names can be compared with a sorted list: before and
    // after for copy, delete, rename, save and upload, plus the custom hook, which is kept.
    for (const auto& [name, list] : *saved.Commands)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"after_copy", "after_delete", "after_rename",
                                               "after_save", "after_upload", "before_copy",
                                               "before_delete", "before_rename", "before_save",
                                               "before_upload", "custom"}));
    // Completing the record only adds hooks that are absent; commands already given stay.
    EXPECT_EQ(saved.Commands->at("before_upload"), std::vector<std::string>{"scan"});

    Settings english;
    english.Key = "k";
    ASSERT_TRUE(store.Save(english));
    EXPECT_EQ(backend->stored->Defaults.Locale, "en");
}

TEST(Settings, ApplyServerCleanAndKey) {
    UserDefaults defaults;
    defaults.Scope = ".";
    defaults.Locale = "zh-cn";
    defaults.ViewMode = "mosaic";
    defaults.Sorting = {"size", true};
    defaults.Perm.Share = true;
    defaults.Commands = std::vector<std::string>{"ls"};
    users::User user;
    // Not part of the defaults, so Apply has to leave it as it is.
    user.Username = "kept";
    Apply(defaults, user);
    EXPECT_EQ(user.Scope, ".");
    EXPECT_EQ(user.Locale, "zh-cn");
    EXPECT_EQ(user.ViewMode, "mosaic");
    EXPECT_EQ(user.Sorting.By, "size");
    EXPECT_TRUE(user.Perm.Share);
    EXPECT_EQ(user.Commands, defaults.Commands);
    EXPECT_EQ(user.Username, "kept");

    // Only one slash is taken off, so "/base//" becomes "/base/" and not "/base".
    for (auto [in, out] :
         {std::pair{"/base/", "/base"}, {"/base//", "/base/"}, {"", ""}, {"/base", "/base"}}) {
        Server server{"/srv", in, "80", "127.0.0.1"};
        Clean(server);
        EXPECT_EQ(server.BaseURL, out) << in;
    }

    auto a = GenerateKey();
    auto b = GenerateKey();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    // Two random keys of 512 bits are equal with negligible chance, so equality would mean that
    // the source repeats itself.
    EXPECT_NE(*a, *b);
}

// Three bytes make four characters; one byte left over gives two characters and "==", two give
// three and "=". The bytes fb ff 00 split into the six-bit values 62, 63, 60 and 0, which covers
// "+" and "/" and gives "+/8A". The explicit length keeps the zero byte in the string.
TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::string raw;
        const char* text;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\xfb\xff\x00", 3), "+/8A"}};
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeBase64(c.raw), c.text);
        auto back = DecodeBase64(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.raw);
    }
    // In turn: a length that is no multiple of four, a character outside the alphabet, padding at
    // the start, padding before data, and two texts using the URL-safe characters "-" and "_".
    for (const char* bad : {"Zg=", "Z$==", "=Zg=", "Zg=a", "Zm9v-A==", "Zm_v"}) {
        EXPECT_FALSE(DecodeBase64(bad)) << bad;
    }
}

TEST(SettingsJson, ReadingChecksTypesAndKey) {
    // The unknown member "x" is ignored, and a null command list is read as a hook that is present
    // with no commands.
    auto ok = SettingsFromJson(nlohmann::json::parse(
        R"({"key":"AQI=","commands":{"after_save":null},"defaults":{"scope":"."},"x":1})"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->Key, std::string("\x01\x02", 2));
    EXPECT_TRUE(ok->Commands->at("after_save").empty());
    // A missing member stays unset, which differs from an empty list; filling it in is left to
    // Storage::Save.
    EXPECT_FALSE(ok->Rules);
    for (const char* bad : {R"({"key":"%%%"})", R"({"key":5})", R"({"commands":[]})",
                            R"({"shell":"sh"})", R"({"defaults":{"perm":[]}})"}) {
        EXPECT_FALSE(SettingsFromJson(nlohmann::json::parse(bad))) << bad;
    }
}

TEST(Settings, ValidateChecksDefaultCommandsAndGlobalRules) {
    Settings s;
    EXPECT_TRUE(Validate(s));
    s.Defaults.Commands = std::vector<std::string>{"(oops"};
    EXPECT_FALSE(Validate(s));
    // Emptied so that the rule added next is the only possible cause of the second failure.
    s.Defaults.Commands->clear();
    rules::Rule rule;
    rule.Regex = true;
    // The literal is a single backslash, an escape with nothing after it, which cannot compile.
    rule.Regexp = rules::Regexp("\\");
    s.Rules = std::vector<rules::Rule>{rule};
    EXPECT_FALSE(Validate(s));
}

}  // namespace
}  // namespace corvelle::fm::settings
