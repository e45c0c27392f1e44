// Lock rules and the If header, without HTTP.
#include "Process/filemanager/webdav/locks.h"

#include <gtest/gtest.h>

namespace corvelle::fm::webdav {
namespace {

using namespace std::chrono_literals;

// The token and expiry are left for create to fill in.
Lock lockAt(std::string root, bool exclusive, bool infinite, std::chrono::seconds timeout = 60s) {
    Lock l;
    l.root = std::move(root);
    l.exclusive = exclusive;
    l.infinite = infinite;
    l.timeout = timeout;
    return l;
}

// Each row takes one lock and then asks for a second. The flags are exclusive, then infinite, for
// either lock, and the last one says whether the second is granted.
TEST(Locks, ConflictsFollowScopeAndDepth) {
    auto now = Clock::now();
    struct Case {
        const char* existing;
        bool exclusive, infinite;
        const char* wanted;
        bool wantExclusive, wantInfinite;
        bool granted;
    } cases[] = {
        {"/a", true, false, "/a", false, false, false},
        {"/a", false, false, "/a", false, false, true},    // shared with shared
        {"/a", false, true, "/a/b", true, false, false},   // inside a shared tree lock
        {"/a", true, false, "/a/b", true, false, true},    // depth 0 does not cover members
        {"/a/b/c", true, false, "/a", true, true, false},  // a tree lock over a locked member
        {"/a/b/c", true, false, "/a", true, false, true},  // a depth-0 lock does not reach it
        {"/ab", true, true, "/a", true, true, true},       // a sibling that shares a prefix
        {"/", false, true, "/x", true, false, false},
    };
    // A new lock system per row keeps locks of earlier rows from causing conflicts.
    for (const auto& c : cases) {
        LockSystem ls;
        ASSERT_TRUE(ls.create(lockAt(c.existing, c.exclusive, c.infinite), now));
        EXPECT_EQ(
            static_cast<bool>(ls.create(lockAt(c.wanted, c.wantExclusive, c.wantInfinite), now)),
            c.granted)
            << c.existing << " then " << c.wanted;
    }
}

// The locks are an infinite one on "/c" and two shared depth-0 ones on "/d/f". The flags passed to
// allows are tree, then member. The check at 61 seconds comes last because it expires the
// 60-second locks and removes them from the system.
TEST(Locks, WritesNeedATokenOfACoveringLock) {
    auto now = Clock::now();
    LockSystem ls;
    auto coll = ls.create(lockAt("/c", true, true), now);
    auto file = ls.create(lockAt("/d/f", false, false), now);
    auto other = ls.create(lockAt("/d/f", false, false), now);
    ASSERT_TRUE(coll && file && other);
    std::set<std::string> none, collTok{coll->token}, fileTok{file->token}, otherTok{other->token};
    EXPECT_FALSE(ls.allows("/c/x/y", false, false, none, now));
    EXPECT_TRUE(ls.allows("/c/x/y", false, false, collTok, now));
    // The token is live, but its lock covers "/d/f" and says nothing about "/c".
    EXPECT_FALSE(ls.allows("/c", false, false, fileTok, now));
    // Either shared lock unlocks the file.
    EXPECT_TRUE(ls.allows("/d/f", false, false, fileTok, now));
    EXPECT_TRUE(ls.allows("/d/f", false, false, otherTok, now));
    // A new member of /d: /d is not locked.
    EXPECT_TRUE(ls.allows("/d/g", false, true, none, now));
    // Deleting /d removes the locked file.
    EXPECT_FALSE(ls.allows("/d", true, true, none, now));
    // One token is enough although two locks sit below "/d", since both have the same root.
    EXPECT_TRUE(ls.allows("/d", true, true, fileTok, now));
    // A depth-0 lock on a collection guards its membership only.
    auto zero = ls.create(lockAt("/z", true, false), now);
    ASSERT_TRUE(zero);
    // The parent "/z" is covered by its own lock, so adding a member needs the token. In the next
    // check the parent is "/z/sub", which a depth-0 lock on "/z" does not reach.
    EXPECT_FALSE(ls.allows("/z/new", false, true, none, now));
    EXPECT_TRUE(ls.allows("/z/sub/new", false, true, none, now));
    EXPECT_TRUE(ls.allows("/z/new", false, true, {zero->token}, now));
    // Expired locks are gone.
    EXPECT_TRUE(ls.allows("/c/x", false, false, none, now + 61s));
}

TEST(Locks, RefreshUnlockAndRemoval) {
    auto now = Clock::now();
    LockSystem ls;
    auto l = ls.create(lockAt("/a", true, true, 10s), now);
    ASSERT_TRUE(l);
    // Moves the end from 10 to 105 seconds after the start, so the lookup at 50 seconds succeeds
    // only because of the refresh.
    ASSERT_TRUE(ls.refresh(l->token, 100s, now + 5s));
    EXPECT_EQ(ls.covering("/a/b", now + 50s).size(), 1u);
    EXPECT_FALSE(ls.refresh("opaquelocktoken:nope", 10s, now));
    EXPECT_FALSE(ls.unlock(l->token, "/b", now));  // the lock does not cover /b
    // Any covered path will do for an infinite lock; it need not be the root.
    EXPECT_TRUE(ls.unlock(l->token, "/a/b", now));
    EXPECT_TRUE(ls.covering("/a", now).empty());
    ASSERT_TRUE(ls.create(lockAt("/t/x", true, false), now));
    // Shares a prefix with "/t" without lying below it, so removing the tree "/t" must leave this
    // lock in place.
    ASSERT_TRUE(ls.create(lockAt("/tx", true, false), now));
    ls.removeTree("/t");
    EXPECT_TRUE(ls.covering("/t/x", now).empty());
    EXPECT_EQ(ls.covering("/tx", now).size(), 1u);
}

// Three lists come from two tags: the first tag governs two lists, and "</b>" replaces it for the
// third.
TEST(IfHeader, ParsesTaggedAndUntaggedLists) {
    auto lists = parseIf(
        R"(<http://h/sync/a> (<opaquelocktoken:1> ["e1"]) (Not <DAV:no-lock> [W/"e2"]) </b> (<t:2>))");
    ASSERT_TRUE(lists) << lists.error().message();
    ASSERT_EQ(lists->size(), 3u);
    EXPECT_EQ((*lists)[0].resource, "http://h/sync/a");
    ASSERT_EQ((*lists)[0].conditions.size(), 2u);
    EXPECT_EQ((*lists)[0].conditions[0].token, "opaquelocktoken:1");
    // The quotes belong to the entity tag and are kept, as is the W/ of a weak one below.
    EXPECT_EQ((*lists)[0].conditions[1].etag, "\"e1\"");
    EXPECT_EQ((*lists)[1].resource, "http://h/sync/a");
    EXPECT_TRUE((*lists)[1].conditions[0].negated);
    EXPECT_EQ((*lists)[1].conditions[1].etag, "W/\"e2\"");
    EXPECT_EQ((*lists)[2].resource, "/b");
    // The negated DAV:no-lock is reported too, because tokens are gathered whether or not "Not"
    // precedes them.
    EXPECT_EQ(submittedTokens(*lists),
              (std::set<std::string>{"opaquelocktoken:1", "DAV:no-lock", "t:2"}));

    // Lists need no space between them, and without a tag the resource stays empty.
    auto plain = parseIf("(<a>)(<b>)");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 2u);
    EXPECT_TRUE(plain->front().resource.empty());

    // Among these, "<x>" is a tag with no list after it, "(Not)" negates nothing, and "(<a>) <x>
    // (<b>)" turns to tagged lists after an untagged one. The empty header also fails, since at
    // least one list is required.
    for (const char* bad :
         {"", "()", "(<a>", "<x>", "(a)", "(<a>) <x> (<b>)", "([])", "(<>)", "(Not)", "garbage"}) {
        EXPECT_FALSE(parseIf(bad)) << bad;
    }
}

TEST(IfHeader, TokensAreRandomUuids) {
    std::string a = newLockToken(), b = newLockToken();
    EXPECT_NE(a, b);
    EXPECT_TRUE(a.starts_with("opaquelocktoken:"));
    // The prefix has 16 characters and a UUID with its four hyphens has 36.
    EXPECT_EQ(a.size(), 16u + 36u);
}

}  // namespace
}  // namespace corvelle::fm::webdav
