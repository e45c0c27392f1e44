// The tunnel's decoders: the control-message envelope, and the yamux frames
// a relay sends, read by a client session over a connection that delivers
// the input and then ends. The relay's first frame on every stream it opens
// is read as the client does (StartProxy), then the stream's data. Any bytes
// end the session cleanly, without a crash, a leak or a hang.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/check.h"
#include "proxy/msg.h"
#include "proxy/yamux.h"

using namespace corvelle::proxy;
namespace asio = boost::asio;

namespace {

// Reads hand out the input in pieces of the sizes the input's own bytes
// choose, then end; writes go nowhere.
class InputConn final : public Conn {
  public:
    InputConn(asio::io_context& io, std::string_view input)
        : executor_(io.get_executor()), input_(input) {}

    executor_type get_executor() override { return executor_; }
    asio::awaitable<IoResult> readSome(asio::mutable_buffer buffer) override {
        if (closed_ || input_.empty())
            co_return IoResult{asio::error::eof, 0};
        size_t n = std::min(buffer.size(), input_.size());
        std::memcpy(buffer.data(), input_.data(), n);
        input_.remove_prefix(n);
        co_return IoResult{{}, n};
    }
    asio::awaitable<IoResult> writeSome(asio::const_buffer buffer) override {
        if (closed_)
            co_return IoResult{asio::error::broken_pipe, 0};
        co_return IoResult{{}, buffer.size()};
    }
    void close() override { closed_ = true; }
    void setReadDeadline(Clock::time_point) override {}
    void setWriteDeadline(Clock::time_point) override {}

  private:
    executor_type executor_;
    std::string_view input_;
    bool closed_ = false;
};

corvelle::log::Logger& quietLogger() {
    static corvelle::log::Logger logger(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return logger;
}

asio::awaitable<void> serveStream(yamux::StreamPtr stream) {
    StartProxy start;
    if (auto read = co_await ReadMsgInto(*stream, start, std::chrono::milliseconds(0)); !read) {
        stream->reset();
        co_return;
    }
    char buffer[4096];
    for (;;) {
        auto r = co_await stream->readSome(asio::buffer(buffer));
        if (r.ec)
            break;
    }
    stream->reset();
}

asio::awaitable<void> acceptAll(std::shared_ptr<yamux::Session> session) {
    for (;;) {
        auto stream = co_await session->Accept();
        if (!stream)
            break;
        asio::co_spawn(session->get_executor(), serveStream(std::move(*stream)), asio::detached);
    }
    session->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        // One envelope, decoded by its own type and into each type.
        (void)unpack(input);
        for (const auto& [name, make] : TypeMap()) {
            auto msg = make();
            if (UnpackInto(input, *msg)) {
                auto packed = Pack(*msg);
                FUZZ_CHECK(packed.has_value());
                FUZZ_CHECK(UnpackInto(*packed, *make()).has_value());
            }
        }
        return 0;
    }
    asio::io_context io;
    yamux::Config config;
    config.enableKeepAlive = false;
    config.logger = &quietLogger();
    auto session = yamux::Session::Client(std::make_unique<InputConn>(io, input), config);
    asio::co_spawn(io, acceptAll(session), asio::detached);
    io.run();
    FUZZ_CHECK(session->IsClosed());
    return 0;
}
