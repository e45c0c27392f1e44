/*
 * Adds the clock to a share store: Storage hands each call to its backend, filters expired links
 * out of what GetByHash and Gets return, and asks for their deletion on the way. Permanent
 * lookups, saves and deletions pass straight through. The JSON functions turn a link into its
 * stored form and back.
 */
#include "Process/filemanager/share/share.h"

#include <chrono>

#include "Process/filemanager/errors/errors.h"

namespace corvelle::fm::share {

namespace {

// Expire is an absolute Unix time, so the system clock is needed; a steady clock has no fixed
// starting point.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A missing or null member leaves out at its default. A parsed negative number is held as signed
// and refused here, so -1 cannot wrap round to a huge user ID.
Result<> readUint(const nlohmann::json& obj, const char* key, uint64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return {};
    if (!it->is_number_unsigned()) {
        return fail(std::string("json: cannot unmarshal ") + it->type_name() + " into field " +
                    key + " of type uint");
    }
    out = it->get<uint64_t>();
    return {};
}

}  // namespace

bool Expired(const Link& link, int64_t now) {
    // Zero must be ruled out first, or permanent links would count as long expired. A link with
    // Expire 1000 is already expired at 1000.
    return link.Expire != 0 && link.Expire <= now;
}

json::Ordered ToJson(const Link& link) {
    json::Ordered out;
    out["hash"] = link.Hash;
    out["path"] = link.Path;
    out["userID"] = link.UserID;
    out["expire"] = link.Expire;
    out["pass"] = link.Pass;
    out["download_count"] = link.DownloadCount;
    return out;
}

Result<Link> LinkFromJson(const nlohmann::json& value) {
    if (!value.is_object()) {
        return fail(std::string("json: cannot unmarshal ") + value.type_name() + " into Link");
    }
    Link link;
    CORVELLE_TRY(json::readString(value, "hash", link.Hash));
    CORVELLE_TRY(json::readString(value, "path", link.Path));
    CORVELLE_TRY(readUint(value, "userID", link.UserID));
    CORVELLE_TRY(json::readInt(value, "expire", link.Expire));
    CORVELLE_TRY(json::readString(value, "pass", link.Pass));
    CORVELLE_TRY(json::readInt(value, "download_count", link.DownloadCount));
    return link;
}

Result<Link> Storage::GetByHash(std::string_view hash) {
    auto link = back_->GetByHash(hash);
    if (!link)
        return fail(link.error());
    if (Expired(*link, nowSeconds())) {
        (void)back_->Delete(link->Hash);
        // The same answer as for a hash that never existed, whether or not the deletion worked.
        return fail(errors::ErrNotExist);
    }
    return link;
}

Result<Link> Storage::GetPermanent(std::string_view path, uint64_t userID) {
    return back_->GetPermanent(path, userID);
}

Result<std::vector<Link>> Storage::Gets(std::string_view path, uint64_t userID) {
    auto links = back_->Gets(path, userID);
    if (!links)
        return fail(links.error());
    // Read once, so that the whole list is judged against the same second.
    int64_t now = nowSeconds();
    std::vector<Link> current;
    for (auto& link : *links) {
        if (Expired(link, now)) {
            (void)back_->Delete(link.Hash);
            continue;
        }
        current.push_back(std::move(link));
    }
    return current;
}

Result<> Storage::Save(const Link& link) {
    return back_->Save(link);
}

Result<> Storage::Delete(std::string_view hash) {
    return back_->Delete(hash);
}

Result<Download> Storage::CountDownload(std::string_view hash, int64_t allowed) {
    // The time goes along so that the backend can test expiry and count in one transaction; a
    // check made here beforehand could be outdated by the time of the count.
    return back_->CountDownload(hash, allowed, nowSeconds());
}

}  // namespace corvelle::fm::share
