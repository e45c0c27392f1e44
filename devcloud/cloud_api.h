// The stand-in cloud's HTTP API: every path the programs call, plus
// "/_devcloud/..." routes with which tests and people change the state,
// inject faults and read back the requests received.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_server.h"
#include "devcloud/cloud_state.h"

namespace corvelle::devcloud {

// A planned misbehaviour for requests whose path starts with `match`.
struct Fault {
    std::string match;
    std::string mode = "status";  // status | garbage | close | hang
    int status = 500;
    double seconds = 0;  // hang: delay before answering normally
    int count = 1;       // how many requests it affects
};

class CloudApi {
  public:
    explicit CloudApi(CloudState& state) : state_(state) {}
    void operator()(http::ServerRequest request, http::Reply reply);

  private:
    http::ServerResponse route(const http::ServerRequest& request);
    http::ServerResponse admin(const http::ServerRequest& request);
    std::optional<Fault> takeFault(const std::string& path);

    CloudState& state_;
    std::mutex mutex_;  // guards faults_ and requests_
    std::deque<Fault> faults_;
    nlohmann::json requests_ = nlohmann::json::array();
};

}  // namespace corvelle::devcloud
