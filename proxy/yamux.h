// A yamux stream multiplexer (protocol version 0) over any Conn.
//
// One session carries many streams over one connection. The client opens odd
// stream ids and the server even ones. Each stream has its own flow control:
// a peer may send at most the receive window the other side has granted, so
// the memory a stream buffers is bounded by the window, and a peer that sends
// more ends the session with a protocol error. Frames waiting for the
// connection are bounded per session (about a megabyte): writers wait beyond.
//
// A session and its streams are used from the thread that runs the
// connection's executor (a one-thread io_context or a strand).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "proxy/conn.h"

namespace corvelle::proxy::yamux {

enum class Errc {
    session_shutdown = 1,
    stream_closed,
    stream_reset,
    remote_goaway,
    protocol_error,
    keepalive_timeout,
    streams_exhausted,
    ping_timeout,
    open_timeout,
};
const boost::system::error_category& category();
inline boost::system::error_code make_error_code(Errc e) {
    return {static_cast<int>(e), category()};
}

}  // namespace corvelle::proxy::yamux

template <>
struct boost::system::is_error_code_enum<corvelle::proxy::yamux::Errc> : std::true_type {};

namespace corvelle::proxy::yamux {

inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Config {
    // Streams opened by the peer and not yet accepted; more are reset. Also
    // the number of streams opened here that the peer has not acknowledged
    // yet: Open waits while that many are outstanding, so a peer that stalls
    // (or a flood of visitors towards one) cannot make them pile up.
    size_t acceptBacklog = 256;
    bool enableKeepAlive = true;
    std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(30);
    // Longest a write to the connection, or the answer to a ping, may take.
    std::chrono::milliseconds connectionWriteTimeout = std::chrono::seconds(10);
    uint32_t maxStreamWindowSize = kInitialStreamWindow;
    // How long a stream closed on this side waits for the peer to close too
    // before it is reset; bounds what an abandoned stream holds.
    std::chrono::milliseconds streamCloseTimeout = std::chrono::minutes(5);
    // The multiplexer's own messages; null means a logger on standard error.
    log::Logger* logger = nullptr;
};

class Session;

// Wakes every coroutine waiting on it.
class Signal {
  public:
    boost::asio::awaitable<void> wait(Clock::time_point deadline = kNoDeadline);
    void notify();
    // Wakes the longest waiting coroutine only.
    void notifyOne();

  private:
    // Shared with the waiting coroutines: a waiter torn down after the
    // Signal (when an io_context is destroyed with work pending) still
    // unregisters safely.
    std::shared_ptr<std::vector<boost::asio::steady_timer*>> waiters_ =
        std::make_shared<std::vector<boost::asio::steady_timer*>>();
};

class Stream final : public Conn, public std::enable_shared_from_this<Stream> {
  public:
    enum class State { Open, LocalClose, RemoteClose, Closed, Reset };

    // `outgoing`: opened here, so the first frame carries SYN; otherwise ACK.
    Stream(std::shared_ptr<Session> session, uint32_t id, bool outgoing);

    uint32_t id() const { return id_; }
    State state() const { return state_; }

    executor_type get_executor() override;
    boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer buffer) override;
    boost::asio::awaitable<IoResult> writeSome(boost::asio::const_buffer buffer) override;
    // Reads from `from` as soon as it has data, as much as the send window
    // allows (up to 128 KiB), and sends it: the stream needs no buffer of its
    // own. One frame per call; operation_not_supported when `from` cannot
    // wait for data (use readSome and writeSome then).
    boost::asio::awaitable<IoResult> writeFrom(Conn& from);
    // Waits as readSome does, then writes the data received first to `to`
    // from where it was received, with no copy on the way.
    boost::asio::awaitable<IoResult> writeReceivedTo(Conn& to);
    // Half-close: no more data from this side; reading goes on until the peer closes.
    void close() override;
    // Ends the stream at once in both directions.
    void reset();
    void setReadDeadline(Clock::time_point deadline) override;
    void setWriteDeadline(Clock::time_point deadline) override;

  private:
    friend class Session;

    // Until data has been received, or an error (eof, reset, time-out).
    boost::asio::awaitable<boost::system::error_code> waitForData();
    // Wakes the next writer waiting for queue room when a writer leaves.
    struct PassOn;
    // Until the send window is open and the session's queue has room.
    boost::asio::awaitable<boost::system::error_code> waitWritable();
    uint16_t takeFlags();
    // The peer has answered our SYN (ACK or RST), or the stream has ended.
    void acknowledged();
    void sendWindowUpdate();
    boost::system::error_code processFlags(uint16_t flags);
    void forceClose();
    void finish();  // both sides done: leave the session

    std::shared_ptr<Session> session_;
    uint32_t id_;
    State state_ = State::Open;
    bool needSyn_;
    bool needAck_;
    bool awaitingAck_ = false;            // opened here, counted in the session's unacked streams
    std::deque<std::string> recvChunks_;  // payloads of data frames not read yet
    size_t recvOffset_ = 0;               // bytes of the first chunk read already
    size_t recvBuffered_ = 0;             // bytes of all chunks not read yet
    uint32_t recvWindow_ = kInitialStreamWindow;
    uint64_t sendWindow_ = kInitialStreamWindow;
    Signal recvSignal_;
    Signal sendSignal_;
    Clock::time_point readDeadline_ = kNoDeadline;
    Clock::time_point writeDeadline_ = kNoDeadline;
    std::unique_ptr<boost::asio::steady_timer> closeTimer_;
};

using StreamPtr = std::shared_ptr<Stream>;

class Session : public std::enable_shared_from_this<Session> {
  public:
    static std::shared_ptr<Session> Client(ConnPtr conn, Config config = {});
    static std::shared_ptr<Session> Server(ConnPtr conn, Config config = {});
    ~Session();

    // Waits while acceptBacklog streams opened here are unacknowledged;
    // fails with open_timeout when that lasts past `deadline`.
    boost::asio::awaitable<Result<StreamPtr>> Open(Clock::time_point deadline = kNoDeadline);
    boost::asio::awaitable<Result<StreamPtr>> Accept();
    // Round trip time of one ping; fails after connectionWriteTimeout.
    boost::asio::awaitable<Result<Clock::duration>> Ping();
    // Tells the peer that no more streams are accepted; streams open go on.
    void GoAway();
    // Ends every stream at once; frames already written still go out
    // (within the connection write timeout) before the connection closes.
    void Close();
    bool IsClosed() const { return shutdown_; }
    // Why the session ended (session_shutdown after Close).
    boost::system::error_code closeReason() const { return shutdownErr_; }
    boost::asio::awaitable<void> waitClosed();
    // Waits until the transport is closed after the session has ended
    // (close_notify sent and answered, or the connection failed), or `deadline`.
    boost::asio::awaitable<void> waitConnClosed(Clock::time_point deadline);
    // Streams opened here that the peer has not acknowledged yet.
    size_t unackedStreams() const { return unacked_; }
    size_t NumStreams() const { return streams_.size(); }
    // Bytes of frames waiting to be written to the connection.
    size_t queuedBytes() const { return queuedBytes_; }
    Conn::executor_type get_executor() { return executor_; }
    const Config& config() const { return config_; }

    Session(ConnPtr conn, Config config, bool client);

  private:
    friend class Stream;

    struct PingWaiter {
        bool answered = false;
        Signal signal;
    };

    void start();
    boost::asio::awaitable<void> recvLoop();
    boost::asio::awaitable<void> sendLoop();
    boost::asio::awaitable<void> keepalive();
    boost::asio::awaitable<void> writeWatchdog();
    boost::asio::awaitable<boost::system::error_code> handleStreamMessage(uint8_t type,
                                                                          uint16_t flags,
                                                                          uint32_t id,
                                                                          uint32_t length);
    boost::system::error_code incomingStream(uint32_t id);
    boost::asio::awaitable<boost::system::error_code> discard(uint32_t length);
    void handlePing(uint16_t flags, uint32_t value);
    boost::system::error_code handleGoAway(uint32_t code);

    void send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
              boost::asio::const_buffer payload = {}, bool reply = false);
    void enqueue(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                 boost::asio::const_buffer payload, bool reply);
    // Room for the payload of one data frame (up to `payload` bytes) at the
    // end of the send queue, valid until anything else is queued; then
    // sendInPlace queues the frame with the first `length` bytes of it.
    char* frameRoom(size_t payload);
    void sendInPlace(uint16_t flags, uint32_t id, uint32_t length);
    // Writes the header of the frame whose payload (`payload` bytes) is in
    // the room after the last batch's frames, and counts the frame as queued.
    void commitFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, size_t payload,
                     bool reply);
    void clearQueue();
    // Ends the session with an error; with a go-away code, tells the peer first.
    void exitErr(boost::system::error_code err, int goAwayCode = -1);
    void closeStream(uint32_t id);
    // A writer leaving wakes the next waiting one while the queue has room,
    // so a drained batch does not wake every stream only to find it full.
    void passOnSpace();
    log::Logger& logger();

    ConnPtr conn_;
    Config config_;
    Conn::executor_type executor_;
    std::unique_ptr<log::Logger> ownLogger_;
    uint32_t nextStreamId_;
    bool client_;
    std::unordered_map<uint32_t, StreamPtr> streams_;
    std::deque<StreamPtr> acceptQueue_;
    Signal acceptSignal_;
    // Frames waiting for the connection, encoded back to back in batches of
    // at most kWriteBatch bytes (a larger frame has a batch of its own),
    // each written in one go.
    struct Batch {
        std::string bytes;  // [0, used) are frames; beyond is reused room
        size_t used;
        size_t replies;  // answers the peer asked for (ping answers, refusals)
    };
    // The last batch, with room for a frame of `frameSize` bytes after `used`.
    Batch& batchFor(size_t frameSize);
    std::deque<Batch> sendQueue_;
    size_t queuedBytes_ = 0;
    std::string spareBatch_;  // the allocation of a written batch, for the next one
    // Allocations of payloads that streams have read out, for the next data
    // frames: a steady download reuses a few buffers instead of asking the
    // allocator (and the kernel) for fresh pages every frame.
    std::vector<std::string> sparePayloads_;
    std::string takePayloadBuffer(size_t length);
    void recyclePayload(std::string&& bytes);
    Clock::time_point writeStarted_ = kNoDeadline;  // of the write in progress
    bool watchdogIdle_ = false;
    Signal writeSignal_;
    size_t queuedReplies_ = 0;
    Signal sendSignal_;
    Signal drainSignal_;
    Signal spaceSignal_;  // stream writers waiting for room in the queue
    uint32_t nextPingId_ = 0;
    std::map<uint32_t, std::shared_ptr<PingWaiter>> pings_;
    bool shutdown_ = false;
    bool connClosed_ = false;
    bool sendLoopDone_ = false;
    Signal connClosedSignal_;
    size_t unacked_ = 0;
    Signal ackSignal_;
    boost::system::error_code shutdownErr_;
    Signal closedSignal_;
    bool localGoAway_ = false;
    bool remoteGoAway_ = false;
};

}  // namespace corvelle::proxy::yamux
