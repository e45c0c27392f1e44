// What the handlers need from the node that runs them: the service record
// they serve (fetched from the cloud), the serve path, and the operations on
// sync peers that go through the cloud. Process hands in its process-wide
// instance; tests and tools hand in their own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/cloud.h"
#include "common/http_client.h"
#include "common/result.h"

namespace corvelle::fm::http {

class ServiceNode {
  public:
    virtual ~ServiceNode() = default;

    // The current service record (a copy).
    virtual cloud::Service record() const = 0;
    // Fetches the record again; a failure keeps the current one.
    virtual void reload() = 0;
    // The serve path split at "/", without the empty first element.
    virtual std::vector<std::string> servePath() const = 0;

    // Renames a sync peer through the cloud.
    virtual Result<> renamePeer(const std::string& name, int64_t id,
                                const std::vector<corvelle::http::Cookie>& cookies) = 0;
    // Pauses or resumes a sync peer, then reloads the sync engines.
    virtual Result<> pauseOrResumePeer(int64_t id, bool pause,
                                       const std::vector<corvelle::http::Cookie>& cookies) = 0;
    // Reloads the sync engines here and at the peer; failures are silent.
    virtual void reloadPeers(int64_t id, const std::vector<corvelle::http::Cookie>& cookies) = 0;
};

// A node with a fixed record and no way to the cloud (tests and tools): the
// record never changes and the peer operations fail.
class FixedServiceNode final : public ServiceNode {
  public:
    FixedServiceNode(cloud::Service record, std::vector<std::string> servePath)
        : record_(std::move(record)), servePath_(std::move(servePath)) {}

    cloud::Service record() const override { return record_; }
    void reload() override {}
    std::vector<std::string> servePath() const override { return servePath_; }
    Result<> renamePeer(const std::string&, int64_t,
                        const std::vector<corvelle::http::Cookie>&) override {
        return fail("this node has no way to the cloud");
    }
    Result<> pauseOrResumePeer(int64_t, bool, const std::vector<corvelle::http::Cookie>&) override {
        return fail("this node has no way to the cloud");
    }
    void reloadPeers(int64_t, const std::vector<corvelle::http::Cookie>&) override {}

  private:
    cloud::Service record_;
    std::vector<std::string> servePath_;
};

}  // namespace corvelle::fm::http
