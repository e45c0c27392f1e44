/*
 * Checks how the share store treats expired links and backend errors, and the JSON form of a link.
 * Storage runs on a backend in memory whose reads and deletions can be made to fail and which
 * counts deletion attempts. That count shows that expired links are dropped while being read.
 */
#include "Process/filemanager/share/share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "Process/filemanager/errors/errors.h"

namespace corvelle::fm::share {
namespace {

int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Links in memory; deletions can be made to fail.
class MemoryBackend : public StorageBackend {
  public:
    Result<Link> GetByHash(std::string_view hash) override {
        if (failReads)
            return fail("disk on fire");
        auto it = links.find(std::string(hash));
        if (it == links.end())
            return fail(errors::ErrNotExist);
        return it->second;
    }
    Result<Link> GetPermanent(std::string_view path, uint64_t userID) override {
        // The map is ordered by its key, which gives the hash order that the interface asks for.
        for (const auto& [hash, link] : links) {
            if (link.Path == path && link.UserID == userID && link.Expire == 0)
                return link;
        }
        return fail(errors::ErrNotExist);
    }
    Result<std::vector<Link>> Gets(std::string_view path, uint64_t userID) override {
        if (failReads)
            return fail("disk on fire");
        std::vector<Link> out;
        for (const auto& [hash, link] : links) {
            if (link.Path == path && link.UserID == userID)
                out.push_back(link);
        }
        if (out.empty())
            return fail(errors::ErrNotExist);
        return out;
    }
    Result<> Save(const Link& link) override {
        links[link.Hash] = link;
        return {};
    }
    Result<Download> CountDownload(std::string_view, int64_t, int64_t) override {
        // Fails instead of pretending to count, so a test that came to rely on it would notice.
        return fail("not used here");
    }
    Result<> Delete(std::string_view hash) override {
        // Counted before the failure switch is looked at, so a failed attempt shows as well.
        ++deletes;
        if (failDeletes)
            return fail("read-only filesystem");
        links.erase(std::string(hash));
        return {};
    }

    std::map<std::string, Link> links;
    bool failDeletes = false;
    bool failReads = false;
    int deletes = 0;
};

// Every link gets the same path and user, so a single Gets call meets them all.
Link link(std::string hash, int64_t expire) {
    Link l;
    l.Hash = std::move(hash);
    l.Path = "/p";
    l.UserID = 1;
    l.Expire = expire;
    return l;
}

TEST(ShareStore, ExpiredLinkIsAbsentEvenWhenItsDeletionFails) {
    auto backend = std::make_shared<MemoryBackend>();
    Storage store(backend);
    // The boundary is inclusive and the store reads the clock later, so a link expiring now is
    // already expired. The other link has a minute to spare.
    ASSERT_TRUE(store.Save(link("gone", now())));
    ASSERT_TRUE(store.Save(link("kept", now() + 60)));
    backend->failDeletes = true;
    auto gone = store.GetByHash("gone");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(errors::is(gone.error(), errors::ErrNotExist));
    EXPECT_EQ(backend->deletes, 1);

    auto listed = store.Gets("/p", 1);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Hash, "kept");
    // The failed deletion left the link in the map, so Gets met it again and made the second
    // attempt.
    EXPECT_EQ(backend->deletes, 2);
}

TEST(ShareStore, AllExpiredGivesAnEmptyListAndErrorsPassThrough) {
    auto backend = std::make_shared<MemoryBackend>();
    Storage store(backend);
    ASSERT_TRUE(store.Save(link("old1", 1)));
    ASSERT_TRUE(store.Save(link("old2", now() - 5)));
    auto listed = store.Gets("/p", 1);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    // Both links had passed their time and their deletions succeeded, which is why the same query
    // below finds nothing and gives ErrNotExist instead of an empty list.
    EXPECT_TRUE(backend->links.empty());

    auto none = store.Gets("/p", 1);
    ASSERT_FALSE(none);
    EXPECT_TRUE(errors::is(none.error(), errors::ErrNotExist));

    backend->failReads = true;
    auto broken = store.Gets("/p", 1);
    ASSERT_FALSE(broken);
    // A read error keeps its own message and is not mistaken for a missing link.
    EXPECT_EQ(broken.error().message(), "disk on fire");
    EXPECT_FALSE(store.GetByHash("x"));
}

TEST(Link, ExpiryBoundaryAndJson) {
    EXPECT_FALSE(Expired(link("a", 0), 1000));
    EXPECT_TRUE(Expired(link("a", 1000), 1000));
    EXPECT_TRUE(Expired(link("a", 999), 1000));
    EXPECT_FALSE(Expired(link("a", 1001), 1000));

    Link l = link("Ab-_1234", -5);
    l.Pass = "pw<>";
    l.DownloadCount = 2;
    // The text is compared as a whole, so it fixes the order of the members and the escaping of
    // "<" and ">" as well as the values.
    EXPECT_EQ(json::write(ToJson(l)),
              R"({"hash":"Ab-_1234","path":"/p","userID":1,"expire":-5,"pass":"pw\u003c\u003e",)"
              R"("download_count":2})");
    auto back = LinkFromJson(nlohmann::json::parse(json::write(ToJson(l))));
    ASSERT_TRUE(back);
    EXPECT_EQ(json::write(ToJson(*back)), json::write(ToJson(l)));
    // Parsed as a signed number, which the reader of unsigned fields refuses.
    EXPECT_FALSE(LinkFromJson(nlohmann::json::parse(R"({"userID":-1})")));
    EXPECT_FALSE(LinkFromJson(nlohmann::json::parse(R"({"expire":"soon"})")));
}

}  // namespace
}  // namespace corvelle::fm::share
