/*
 * Checks the operations on a user record: completing it, resolving paths, matching commands,
 * validating expressions, hashing passwords and converting to JSON. The tests build their records
 * with one small helper and change only the fields under test, so a failure points at those
 * fields. Clean comes before the path checks, because it attaches the filesystem that roots the
 * user. Many tests walk a table of inputs and expected results, and failure messages name the
 * case.
 */
#include "Process/filemanager/users/users.h"

#include <gtest/gtest.h>

#include "Process/filemanager/errors/errors.h"

namespace corvelle::fm::users {
namespace {

// ID stays 0, and Commands, Rules and Fs stay unset, so a test sees exactly what Clean fills in.
User named(std::string name, std::string password) {
    User user;
    user.Username = std::move(name);
    user.Password = std::move(password);
    return user;
}

TEST(Clean, CompletesMissingValues) {
    User user = named("a", "p");
    ASSERT_TRUE(Clean(user, "/srv/box"));
    EXPECT_EQ(user.ViewMode, "list");
    // Stops the test here when the list is unset, since the next line dereferences the optional.
    ASSERT_TRUE(user.Commands);
    EXPECT_TRUE(user.Commands->empty());
    EXPECT_EQ(user.Sorting.By, "name");
    ASSERT_TRUE(user.Rules);
    EXPECT_TRUE(user.Rules->empty());

    // Values that are already set must survive completion; only gaps are filled.
    User set = named("a", "p");
    set.ViewMode = "mosaic";
    set.Sorting.By = "size";
    set.Commands = std::vector<std::string>{"ls"};
    ASSERT_TRUE(Clean(set, ""));
    EXPECT_EQ(set.ViewMode, "mosaic");
    EXPECT_EQ(set.Sorting.By, "size");
    EXPECT_EQ(set.Commands->size(), 1u);
}

// A null error means that Clean must succeed. The first case has two faults and expects the
// username error, which fixes the order of the checks. The ViewMode case passes with both
// credentials empty, because neither was named.
TEST(Clean, ChecksOnlyTheNamedFieldsInOrder) {
    struct Case {
        const char* name;
        User user;
        std::vector<std::string> fields;
        const Error* error;
    } cases[] = {
        {"both empty, all fields", named("", ""), {}, &errors::ErrEmptyUsername},
        {"no password, all fields", named("a", ""), {}, &errors::ErrEmptyPassword},
        {"only Password named", named("", ""), {"Password"}, &errors::ErrEmptyPassword},
        {"only ViewMode named", named("", ""), {"ViewMode"}, nullptr},
        {"unknown names ignored", named("", ""), {"Nickname", "Scope"}, nullptr},
    };
    // The loop variable is not const, because Clean writes into the user.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Clean(c.user, "/srv", c.fields);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(errors::is(r.error(), *c.error)) << r.error().message();
        }
    }
    // Naming ViewMode leaves the other defaults alone: Commands stays unset rather than becoming
    // an empty list, and the sort key stays empty.
    User partial = named("", "");
    ASSERT_TRUE(Clean(partial, "/srv", {"ViewMode"}));
    EXPECT_EQ(partial.ViewMode, "list");
    EXPECT_FALSE(partial.Commands);
    EXPECT_EQ(partial.Sorting.By, "");
}

// An absolute scope ignores the base. A relative one is joined and cleaned: "./users//carl" in
// "/srv/box/" gives "/srv/box/users/carl". Both "." and the empty scope mean the base itself.
TEST(Clean, AttachesAFilesystemAtTheScope) {
    struct Case {
        const char* scope;
        const char* base;
        const char* root;
    } cases[] = {
        {"/srv/data", "/srv/box", "/srv/data"},
        {".", "/srv/box", "/srv/box"},
        {"", "/srv/box", "/srv/box"},
        {"users/bob/", "/srv/box", "/srv/box/users/bob"},
        {"./users//carl", "/srv/box/", "/srv/box/users/carl"},
    };
    for (const auto& c : cases) {
        User user = named("a", "p");
        user.Scope = c.scope;
        ASSERT_TRUE(Clean(user, c.base));
        ASSERT_TRUE(user.Fs);
        EXPECT_EQ(user.Fs->rootPath(), c.root) << c.scope << " in " << c.base;
    }
    // An attached filesystem is kept.
    User user = named("a", "p");
    // Scope and filesystem disagree on purpose, so the root shows which one Clean followed.
    user.Scope = "/other";
    user.Fs = scopedfs::NewOsFs("/srv/first");
    ASSERT_TRUE(Clean(user, "/srv"));
    EXPECT_EQ(user.Fs->rootPath(), "/srv/first");
}

// A ".." at the top is dropped instead of leaving the scope, so "/../../etc/passwd" ends at
// "/srv/box/etc/passwd". A leading slash makes no difference, and empty input gives the scope
// root.
TEST(FullPath, StaysInsideTheScope) {
    User user = named("a", "p");
    user.Scope = "/srv/box";
    ASSERT_TRUE(Clean(user, ""));
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/docs/a.txt", "/srv/box/docs/a.txt"},
        {"docs//a.txt", "/srv/box/docs/a.txt"},
        {"/../../etc/passwd", "/srv/box/etc/passwd"},
        {"", "/srv/box"},
        {"/", "/srv/box"},
        {"/a/./b/../c/", "/srv/box/a/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FullPath(user, c.in), c.out) << c.in;
}

// "ls" has no anchors and so also allows "lsblk", while "^git$" refuses "gitk". The broken
// expression does not even allow a command spelled the same, and it does not stop the valid
// entries from working.
TEST(CanExecute, SearchesTheCommandsUnanchored) {
    User user = named("a", "p");
    user.Perm.Execute = true;
    user.Commands = std::vector<std::string>{"^git$", "ls", "(broken"};
    struct Case {
        const char* command;
        bool allowed;
    } cases[] = {{"git", true},   {"gitk", false}, {"ls", true},
                 {"lsblk", true}, {"rm", false},   {"(broken", false}};
    for (const auto& c : cases)
        EXPECT_EQ(CanExecute(user, c.command), c.allowed) << c.command;

    // An empty list and an unset one both refuse everything, even with Execute granted.
    user.Commands = std::vector<std::string>{};
    EXPECT_FALSE(CanExecute(user, "ls"));
    user.Commands.reset();
    EXPECT_FALSE(CanExecute(user, "ls"));
    user.Commands = std::vector<std::string>{"ls"};
    // The list now matches, so the refusal comes from the missing permission alone.
    user.Perm.Execute = false;
    EXPECT_FALSE(CanExecute(user, "ls"));
}

TEST(Validate, RefusesCommandsAndRulesThatDoNotCompile) {
    User user = named("a", "p");
    user.Commands = std::vector<std::string>{"^ls$"};
    EXPECT_TRUE(Validate(user));
    user.Commands->push_back("[z-a]");
    EXPECT_FALSE(Validate(user));
    // The bad command is taken out again so that only the rule can cause the next failure.
    user.Commands->pop_back();
    rules::Rule rule;
    rule.Regex = true;
    rule.Regexp = rules::Regexp("a**");
    user.Rules = std::vector<rules::Rule>{rule};
    EXPECT_FALSE(Validate(user));
}

TEST(Password, BcryptCost10InTheCommonForm) {
    auto hash = HashPwd("correct horse");
    ASSERT_TRUE(hash) << hash.error().message();
    // Seven characters of "$2a$10$", 22 of salt and 31 of digest make 60.
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
    EXPECT_TRUE(CheckPwd("correct horse", *hash));
    EXPECT_FALSE(CheckPwd("correct horsE", *hash));
    EXPECT_FALSE(CheckPwd("", *hash));
    auto again = HashPwd("correct horse");
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *hash);  // fresh salt

    // A published test vector of the bcrypt algorithm.
    EXPECT_TRUE(CheckPwd("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
    // Only the last character differs, and W and X differ there only in padding bits of the bcrypt
    // encoding, so the check has to tell the texts apart, not just the decoded digests.
    EXPECT_FALSE(CheckPwd("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeX"));
    // A malformed or empty stored hash counts as a mismatch.
    EXPECT_FALSE(CheckPwd("x", "not a hash"));
    EXPECT_FALSE(CheckPwd("x", ""));

    // bcrypt takes at most 72 bytes of input, so 73 is refused rather than cut short, and 72 still
    // works.
    EXPECT_FALSE(HashPwd(std::string(73, 'a')));
    EXPECT_TRUE(HashPwd(std::string(72, 'a')));
    // The explicit length keeps the NUL inside the string; without it the literal would end at
    // "ab".
    EXPECT_FALSE(HashPwd(std::string("ab\0cd", 5)));
}

TEST(UserJson, StoredFormAndReading) {
    User user = named("ann", "h");
    user.ID = 7;
    user.Scope = "/s";
    user.Locale = "zh-cn";
    user.LockPassword = true;
    user.ViewMode = "list";
    user.Perm.Download = true;
    user.Commands = std::vector<std::string>{"ls"};
    user.Sorting = {"modified", true};
    // Comparing the exact text pins the key order as well as the values, and shows that unset
    // Rules are written as null.
    EXPECT_EQ(json::write(ToJson(user)),
              R"({"id":7,"username":"ann","password":"h","scope":"/s","locale":"zh-cn",)"
              R"("lockPassword":true,"viewMode":"list","perm":{"admin":false,"execute":false,)"
              R"("create":false,"rename":false,"modify":false,"delete":false,"share":false,)"
              R"("download":true},"commands":["ls"],"sorting":{"by":"modified","asc":true},)"
              R"("rules":null})");
    auto back = UserFromJson(nlohmann::json::parse(json::write(ToJson(user))));
    ASSERT_TRUE(back);
    EXPECT_EQ(json::write(ToJson(*back)), json::write(ToJson(user)));

    // Wrong types are errors, not conversions: a negative or quoted id, a number for a flag or a
    // command, and an array where an object belongs.
    for (const char* bad : {R"({"id":-1})", R"({"id":"7"})", R"({"perm":{"admin":1}})",
                            R"({"commands":[1]})", R"({"sorting":[]})", R"([])"}) {
        EXPECT_FALSE(UserFromJson(nlohmann::json::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace corvelle::fm::users
