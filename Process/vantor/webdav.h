// WebDAV access to the serve directory of a basic file service: the account
// check in front of the WebDAV server and the filesystem adapter that keeps
// it inside the serve directory and away from the desktops' and the sync
// engine's housekeeping files.
//
// Mounting: the handler serves every path that begins with "/sync", e.g.
//   router.prefix({}, "/sync", vantor::webdavHandler(storage.Vantor, servePath));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Process/filemanager/http/login_limit.h"
#include "Process/filemanager/http/server.h"
#include "Process/filemanager/scopedfs/scopedfs.h"
#include "Process/filemanager/webdav/locks.h"
#include "Process/vantor/settings.h"

namespace corvelle::vantor {

inline constexpr std::string_view kWebdavPrefix = "/sync";

// Whether a path names or lies below one of the hidden names: ".stfolder",
// ".DS_Store", ".stignore", "Desktop.ini" or "Icon\r" anywhere in the text.
bool isSkipFile(std::string_view path);

// The local path of a request path below root: the path made absolute and
// cleaned lexically (it cannot climb above the root), joined to root ("."
// when root is empty). A path with a NUL byte does not resolve.
std::optional<std::string> resolve(std::string_view root, std::string_view name);

// The error of an operation on a hidden name; it counts as does-not-exist.
Error skipDirError();

// The WebDAV filesystem: the hidden names are refused (and left out of
// listings), and the root itself cannot be removed or renamed (EINVAL). The
// work is done by a scoped filesystem below the serve path.
class Dir : public fm::scopedfs::FileSystem {
  public:
    explicit Dir(std::string servePath);
    Dir(std::string servePath, std::shared_ptr<fm::scopedfs::FileSystem> inner);

    const std::string& rootPath() const override { return inner_->rootPath(); }
    Result<fm::scopedfs::File> open(std::string_view name, int flags, mode_t mode = 0) override;
    Result<struct stat> stat(std::string_view name) override;
    Result<struct stat> lstat(std::string_view name) override;
    Result<std::vector<fm::scopedfs::DirEntry>> readDir(std::string_view name) override;
    Result<> mkdir(std::string_view name, mode_t mode) override;
    Result<> mkdirAll(std::string_view name, mode_t mode) override;
    Result<> rename(std::string_view from, std::string_view to) override;
    Result<> replace(std::string_view from, std::string_view to) override;
    Result<std::unique_ptr<fm::scopedfs::Writer>> createWriter(std::string_view name,
                                                               mode_t mode) override;
    Result<> remove(std::string_view name) override;
    Result<> removeAll(std::string_view name) override;

  private:
    // The cleaned path inside the tree, after the hidden-name and NUL tests;
    // with `notRoot`, the root itself is refused with EINVAL.
    Result<std::string> check(std::string_view op, std::string_view name, bool notRoot) const;
    // Both names of a rename, checked as check("rename", name, true) does.
    Result<std::pair<std::string, std::string>> checkBoth(std::string_view from,
                                                          std::string_view to) const;

    std::string root_;
    std::shared_ptr<fm::scopedfs::FileSystem> inner_;
};

// Serves WebDAV under "/sync" over the serve path, for the account and switch
// of the local service settings (read afresh for every request). Locks are
// kept in memory for the life of the handler. Wrong credentials count as
// failed sign-ins in `logins`; while it holds the name or the client's
// address back, requests with credentials answer 429 with Retry-After.
fm::http::Handler webdavHandler(
    std::shared_ptr<Storage> store, std::string servePath,
    std::shared_ptr<fm::http::LoginLimiter> logins = std::make_shared<fm::http::LoginLimiter>());
// The same over a given filesystem (tests inject faults through it).
fm::http::Handler webdavHandler(
    std::shared_ptr<Storage> store, std::shared_ptr<fm::scopedfs::FileSystem> fs,
    std::shared_ptr<fm::http::LoginLimiter> logins = std::make_shared<fm::http::LoginLimiter>());

}  // namespace corvelle::vantor
