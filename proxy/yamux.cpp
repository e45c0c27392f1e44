/*
 * Carries many flow-controlled streams over one connection. recvLoop reads frames in order and
 * hands them to the streams, while the streams and the session queue their own frames in batches
 * that sendLoop writes out. A stream's send window limits what it may write, and its receive
 * window is refilled as its reader takes data. Coroutines wait on Signals and test their condition
 * again after waking. Nothing is locked, so they must run one at a time on the connection's
 * executor. exitErr ends a session once, wakes whoever waits and decides whether queued frames
 * still go out before the connection closes.
 */
#include "proxy/yamux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace corvelle::proxy::yamux {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr uint8_t kVersion = 0;
// The type decides what the header's length field means: payload bytes for data, added credit for
// a window update, the value to echo for a ping, the reason code for a go-away. Payload bytes
// follow the header of a data frame alone.
enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
// Bits that may share one frame: a stream accepted and closed at once could send kAck | kFin = 6.
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum GoAwayCode : uint32_t {
    kGoAwayNormal = 0,
    kGoAwayProtocolError = 1,
    kGoAwayInternalError = 2
};
// Version 1 byte, type 1, flags 2, stream id 4, length 4: 12 in all, written by putHeader and
// taken apart in recvLoop.
constexpr size_t kHeaderSize = 12;
// Frames written to the connection in one go, at most (a frame is never split).
constexpr size_t kWriteBatch = 256 * 1024;
// Answers the peer asked for (pings, refused streams) that may wait unsent;
// beyond that the session stops reading until they are written, so a peer
// that asks without reading cannot make the queue grow without bound.
constexpr size_t kMaxQueuedReplies = 64;
// Payloads of data frames below this size are copied onto the stream's last
// received one rather than kept as they are.
constexpr size_t kSmallPayload = 4096;
// Payload buffers a session keeps for reuse (each up to a window's size).
constexpr size_t kSparePayloads = 4;
// Largest piece Stream::writeFrom reads at once: half a window, so that the
// next frame can be on its way while the peer takes this one.
constexpr size_t kMaxReadFrom = 128 * 1024;
// Bytes of frames waiting for the connection beyond which stream writes wait:
// many streams with open windows then do not queue a window each.
constexpr size_t kMaxQueuedBytes = 4 * kWriteBatch;

class Category final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "yamux"; }
    std::string message(int ev) const override {
        // There is no default case, so that a compiler can warn about an Errc without a text; a
        // value outside the enum falls through to the last line.
        switch (static_cast<Errc>(ev)) {
            case Errc::session_shutdown:
                return "session shutdown";
            case Errc::stream_closed:
                return "stream closed";
            case Errc::stream_reset:
                return "stream reset";
            case Errc::remote_goaway:
                return "remote end is not accepting connections";
            case Errc::protocol_error:
                return "protocol error";
            case Errc::keepalive_timeout:
                return "keepalive timeout";
            case Errc::streams_exhausted:
                return "streams exhausted";
            case Errc::ping_timeout:
                return "i/o deadline reached";
            case Errc::open_timeout:
                return "timed out waiting for the peer to acknowledge streams";
        }
        return "unknown yamux error";
    }
};

void putBe16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void putBe32(unsigned char* p, uint32_t v) {
    // The shifts are 24, 16, 8 and 0, so the highest byte comes first: 0x00040000 becomes 00 04 00
    // 00.
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}
uint16_t getBe16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t getBe32(const unsigned char* p) {
    // Each byte is widened to uint32_t first: as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void putHeader(char* at, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    auto* p = reinterpret_cast<unsigned char*>(at);
    p[0] = kVersion;
    p[1] = type;
    putBe16(&p[2], flags);
    putBe32(&p[4], id);
    putBe32(&p[8], length);
}

Error toError(error_code ec) {
    return Error(ec.message(), std::error_code(ec));
}

}  // namespace

const boost::system::error_category& category() {
    // An error_code only refers to its category and compares it by identity, so there has to be
    // one instance that outlives them.
    static const Category instance;
    return instance;
}

// ---- Signal

asio::awaitable<void> Signal::wait(Clock::time_point deadline) {
    // The timer serves as both deadline and wake-up: notify cancels it, the deadline lets it
    // expire. The caller is not told which happened and must test its condition again. A notify
    // with nobody waiting is not remembered, so the condition has to be tested right before the
    // wait, with no suspension in between.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiters_->push_back(&timer);
    // Removes the timer on every way out, including destruction of a suspended coroutine, so that
    // no pointer to a dead timer stays in the list. It shares ownership of the list because the
    // Signal itself may be gone by then.
    struct Unregister {
        std::shared_ptr<std::vector<asio::steady_timer*>> waiters;
        asio::steady_timer* timer;
        ~Unregister() { std::erase(*waiters, timer); }
    } unregister{waiters_, &timer};
    // as_tuple turns the cancellation by notify into a plain result; without it each wake-up would
    // throw.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void Signal::notify() {
    // cancel() only schedules the waiters to resume, so none of them can change the list during
    // this loop.
    for (auto* timer : *waiters_)
        timer->cancel();
}

void Signal::notifyOne() {
    if (waiters_->empty())
        return;
    auto* timer = waiters_->front();
    // Taken off the list here, not when the waiter resumes: a second call before that would
    // otherwise pick the same timer and its wake-up would be lost.
    waiters_->erase(waiters_->begin());
    timer->cancel();
}

// ---- Stream

Stream::Stream(std::shared_ptr<Session> session, uint32_t id, bool outgoing)
    : session_(std::move(session)), id_(id), needSyn_(outgoing), needAck_(!outgoing) {}

// Lowers the session's count of unacknowledged streams at most once per stream, whichever comes
// first: the ACK, a reset or the end of the stream. Open waits on that count, so a stream that
// ended unacknowledged must give its place back too.
void Stream::acknowledged() {
    if (!awaitingAck_)
        return;
    awaitingAck_ = false;
    --session_->unacked_;
    session_->ackSignal_.notify();
}

Conn::executor_type Stream::get_executor() {
    return session_->executor_;
}

// Hands out the pending SYN or ACK once, so that the first frame of a stream carries it, whatever
// kind of frame that is. A caller must send the flags it gets, as they are not offered again.
uint16_t Stream::takeFlags() {
    uint16_t flags = 0;
    if (needSyn_)
        flags |= kSyn;
    if (needAck_)
        flags |= kAck;
    needSyn_ = needAck_ = false;
    return flags;
}

void Stream::sendWindowUpdate() {
    if (state_ == State::Closed || state_ == State::Reset)
        return;
    const uint32_t max = session_->config_.maxStreamWindowSize;
    // What the peer has sent and nobody has read, plus what it may still send. Topping this sum up
    // to max keeps the stream's memory within one window. With max 256 KiB, 100 KiB buffered and a
    // window of 130 KiB, delta is 26 KiB, below the quarter of 64 KiB, and no frame goes out. Once
    // the reader leaves only 50 KiB, delta is 76 KiB and is sent.
    const size_t held = recvBuffered_ + recvWindow_;
    const uint32_t delta = held >= max ? 0 : static_cast<uint32_t>(max - held);
    // Taken before the size test: a pending SYN or ACK has to go out even when delta is small or
    // zero.
    const uint16_t flags = takeFlags();
    // Small updates wait until a quarter of the window is free, to save
    // frames. A quarter rather than half: a sender whose frames are smaller
    // than half a window then gets room back after each one or two frames,
    // instead of running dry while the peer waits for the second.
    if (delta < max / 4 && flags == 0)
        return;
    recvWindow_ += delta;
    session_->send(kWindowUpdate, flags, id_, delta);
}

// Applies the flags in a fixed order: the acknowledgement, then FIN, then RST, so that a frame
// with both FIN and RST leaves the stream reset. An error returned here ends the whole session,
// not just the stream.
error_code Stream::processFlags(uint16_t flags) {
    if (flags & (kAck | kRst))
        acknowledged();
    if (flags & kFin) {
        switch (state_) {
            case State::Open:
                state_ = State::RemoteClose;
                break;
            // Both directions are closed now, so the stream leaves the session and its close timer
            // stops.
            case State::LocalClose:
                state_ = State::Closed;
                finish();
                break;
            // The peer had already closed its side; a second FIN breaks the protocol.
            default:
                session_->logger().error("yamux: unexpected FIN flag",
                                         {{"stream", std::to_string(id_)}});
                return Errc::protocol_error;
        }
        recvSignal_.notify();
    }
    if (flags & kRst) {
        state_ = State::Reset;
        finish();
        // Readers and writers are both woken, since neither can go on after a reset.
        recvSignal_.notify();
        sendSignal_.notify();
    }
    return {};
}

// Takes the stream out of the session, which drops the session's reference to it. Callers still
// use the stream afterwards, so they need a reference held elsewhere. Running it twice does no
// harm.
void Stream::finish() {
    acknowledged();
    if (closeTimer_)
        closeTimer_->cancel();
    session_->closeStream(id_);
}

// The end of a stream when its session ends. exitErr has already emptied the stream map, so
// nothing is erased here. A stream that was reset stays so, and its users keep getting
// stream_reset instead of end of file.
void Stream::forceClose() {
    acknowledged();
    if (state_ != State::Reset)
        state_ = State::Closed;
    if (closeTimer_)
        closeTimer_->cancel();
    recvSignal_.notify();
    sendSignal_.notify();
}

asio::awaitable<error_code> Stream::waitForData() {
    // Buffered bytes come before state and deadline: data that arrived ahead of a FIN, a reset or
    // the end of the session can still be read, and only then is the end reported. In LocalClose
    // reading goes on, as only the sending side is closed.
    while (recvBuffered_ == 0) {
        switch (state_) {
            case State::RemoteClose:
            case State::Closed:
                co_return asio::error::eof;
            case State::Reset:
                co_return Errc::stream_reset;
            default:
                break;
        }
        if (Clock::now() >= readDeadline_)
            co_return asio::error::timed_out;
        co_await recvSignal_.wait(readDeadline_);
    }
    co_return error_code{};
}

asio::awaitable<IoResult> Stream::readSome(asio::mutable_buffer buffer) {
    // Keeps the stream alive while this coroutine is suspended, even if the session drops it
    // meanwhile.
    auto self = shared_from_this();
    if (buffer.size() == 0)
        co_return IoResult{};
    if (auto ec = co_await waitForData())
        co_return IoResult{ec, 0};
    size_t n = 0;
    // Takes from as many chunks as fit. With chunks of 5000 and 3000 bytes and a buffer of 6000,
    // the first is used up and recycled, 1000 bytes come from the second, recvOffset_ ends at 1000
    // and recvBuffered_ at 2000.
    while (n < buffer.size() && !recvChunks_.empty()) {
        std::string& chunk = recvChunks_.front();
        const size_t part = std::min(chunk.size() - recvOffset_, buffer.size() - n);
        std::memcpy(static_cast<char*>(buffer.data()) + n, chunk.data() + recvOffset_, part);
        n += part;
        recvOffset_ += part;
        if (recvOffset_ == chunk.size()) {
            session_->recyclePayload(std::move(chunk));
            recvChunks_.pop_front();  // an idle stream holds no buffer
            recvOffset_ = 0;
        }
    }
    recvBuffered_ -= n;
    sendWindowUpdate();
    co_return IoResult{{}, n};
}

// Passes one received chunk to another connection without copying it into a buffer between. If
// that write fails, the chunk is dropped, not put back. recvBuffered_ still counts the chunk
// during the write although it has left recvChunks_, so no other read of this stream may run until
// this one returns.
asio::awaitable<IoResult> Stream::writeReceivedTo(Conn& to) {
    auto self = shared_from_this();
    if (auto ec = co_await waitForData())
        co_return IoResult{ec, 0};
    // Taken out before the write suspends: recvLoop may append a small payload to the last chunk
    // meanwhile, which could move the bytes being written.
    std::string chunk = std::move(recvChunks_.front());
    const size_t offset = recvOffset_;
    recvChunks_.pop_front();
    recvOffset_ = 0;
    const size_t n = chunk.size() - offset;
    auto ec = co_await writeAll(to, asio::buffer(chunk.data() + offset, n));
    // Still counted as held while it was being written, so the window the
    // peer has stays the bound of what this stream keeps.
    recvBuffered_ -= n;
    session_->recyclePayload(std::move(chunk));
    if (ec)
        co_return IoResult{ec, 0};
    sendWindowUpdate();
    co_return IoResult{{}, n};
}

// sendLoop wakes one waiting writer per batch, and that writer may fail, time out or queue only a
// little. On leaving, it therefore wakes the next one if there is still room; otherwise the others
// could wait while the queue has space.
struct Stream::PassOn {
    Session& session;
    ~PassOn() { session.passOnSpace(); }
};

void Session::passOnSpace() {
    if (queuedBytes_ < kMaxQueuedBytes)
        spaceSignal_.notifyOne();
}

// Returns success only when the stream may send, the session's queue is below its limit and the
// window is open. Each wait is followed by all the tests again, since any of them may have
// changed. The queue limit, 4 * 256 KiB = 1 MiB, is tested before a frame is added, so the last
// frame may go past it.
asio::awaitable<error_code> Stream::waitWritable() {
    while (true) {
        switch (state_) {
            case State::LocalClose:
            case State::Closed:
                co_return Errc::stream_closed;
            case State::Reset:
                co_return Errc::stream_reset;
            default:
                break;
        }
        if (session_->shutdown_)
            co_return Errc::session_shutdown;
        if (session_->queuedBytes_ >= kMaxQueuedBytes) {
            if (Clock::now() >= writeDeadline_)
                co_return asio::error::timed_out;
            co_await session_->spaceSignal_.wait(writeDeadline_);
            continue;
        }
        if (sendWindow_ > 0)
            co_return error_code{};
        if (Clock::now() >= writeDeadline_)
            co_return asio::error::timed_out;
        co_await sendSignal_.wait(writeDeadline_);
    }
}

// Queues at most one frame and may take less than the buffer: with a window of 1000 and 4000 bytes
// to write, it returns 1000. The bytes are copied into the batch, so the caller may reuse its
// buffer at once, but success means queued, not sent.
asio::awaitable<IoResult> Stream::writeSome(asio::const_buffer buffer) {
    auto self = shared_from_this();
    if (buffer.size() == 0)
        co_return IoResult{};
    // Declared before the wait so that the error returns pass the wake-up on as well.
    PassOn passOn{*session_};
    if (auto ec = co_await waitWritable())
        co_return IoResult{ec, 0};
    // The window never exceeds 32 bits, as handleStreamMessage refuses an update that would take
    // it further, so the cast loses nothing.
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(sendWindow_, buffer.size()));
    sendWindow_ -= n;
    session_->send(kData, takeFlags(), id_, n, asio::buffer(buffer.data(), n));
    co_return IoResult{{}, n};
}

asio::awaitable<IoResult> Stream::writeFrom(Conn& from) {
    auto self = shared_from_this();
    // Let the writer send the last frame before reading the next one.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    while (true) {
        IoResult r;
        {
            // Ends with this block, before the wait for the source: a writer waiting for its
            // source must not sit on a wake-up that another stream could use.
            PassOn passOn{*session_};
            if (auto ec = co_await waitWritable())
                co_return IoResult{ec, 0};
            // Read first and wait only when nothing is there: a wait costs
            // the reactor a system call to re-arm the socket. The data goes
            // straight into the frame: nothing suspends in between.
            const auto want = static_cast<size_t>(std::min<uint64_t>(sendWindow_, kMaxReadFrom));
            r = from.readNow(asio::buffer(session_->frameRoom(want), want));
            if (!r.ec) {
                // Window and flags are used up only once bytes have arrived. After a failed read
                // the reserved room is simply left uncommitted, and the next frame overwrites it.
                sendWindow_ -= r.bytes;
                session_->sendInPlace(takeFlags(), id_, static_cast<uint32_t>(r.bytes));
                co_return r;
            }
        }
        if (r.ec != asio::error::would_block && r.ec != asio::error::try_again)
            co_return IoResult{r.ec, 0};
        if (auto ec = co_await from.waitReadable())
            co_return IoResult{ec, 0};
    }
}

// Closes the sending side only: the peer's data can be read until its FIN. If the peer has closed
// already, the stream ends here. In the other states this does nothing, so a repeated close is
// harmless. The FIN travels on a window update of zero, together with a SYN or ACK not sent yet.
void Stream::close() {
    switch (state_) {
        case State::Open:
            state_ = State::LocalClose;
            session_->send(kWindowUpdate, takeFlags() | kFin, id_, 0);
            if (!session_->shutdown_) {
                closeTimer_ = std::make_unique<asio::steady_timer>(
                    session_->executor_, session_->config_.streamCloseTimeout);
                // A weak pointer, so that the timer does not keep a stream alive that nobody uses
                // any more.
                closeTimer_->async_wait([weak = weak_from_this()](error_code ec) {
                    auto self = weak.lock();
                    // The state is tested as well as ec: the timer may have expired, with its
                    // handler already scheduled, just before the peer's FIN closed the stream.
                    if (ec || !self || self->state_ != State::LocalClose)
                        return;
                    self->session_->logger().warning("yamux: stream close timed out, resetting",
                                                     {{"stream", std::to_string(self->id_)}});
                    self->reset();
                });
            }
            break;
        case State::RemoteClose:
            state_ = State::Closed;
            session_->send(kWindowUpdate, takeFlags() | kFin, id_, 0);
            finish();
            break;
        default:
            return;
    }
    sendSignal_.notify();
}

// Ends both directions at once. Later frames of the peer for this id find no stream and are
// discarded, while bytes already buffered can still be read.
void Stream::reset() {
    if (state_ == State::Closed || state_ == State::Reset)
        return;
    session_->send(kWindowUpdate, takeFlags() | kRst, id_, 0);
    state_ = State::Reset;
    finish();
    recvSignal_.notify();
    sendSignal_.notify();
}

void Stream::setReadDeadline(Clock::time_point deadline) {
    readDeadline_ = deadline;
    // A waiting read has its timer set to the old deadline; waking it makes it test the new one
    // and wait again.
    recvSignal_.notify();
}

void Stream::setWriteDeadline(Clock::time_point deadline) {
    writeDeadline_ = deadline;
    sendSignal_.notify();
}

// ---- Session

Session::Session(ConnPtr conn, Config config, bool client)
    : conn_(std::move(conn)),
      config_(config),
      executor_(conn_->get_executor()),
      nextStreamId_(client ? 1 : 2),
      client_(client) {}

Session::~Session() = default;

// The session must be owned by a shared pointer before start() runs, because start() calls
// shared_from_this(). Hence these two functions instead of starting in the constructor.
std::shared_ptr<Session> Session::Client(ConnPtr conn, Config config) {
    auto session = std::make_shared<Session>(std::move(conn), config, true);
    session->start();
    return session;
}

std::shared_ptr<Session> Session::Server(ConnPtr conn, Config config) {
    auto session = std::make_shared<Session>(std::move(conn), config, false);
    session->start();
    return session;
}

log::Logger& Session::logger() {
    if (config_.logger != nullptr)
        return *config_.logger;
    if (!ownLogger_)
        ownLogger_ = std::make_unique<log::Logger>(2, log::Level::Debug);
    return *ownLogger_;
}

void Session::start() {
    // The callbacks and the loops each hold the session, so dropping the last outside pointer does
    // not end it: it lives until Close or a failure makes the loops return.
    auto self = shared_from_this();
    // A task that throws (only an allocation failure can) ends the session.
    auto onDone = [self](std::exception_ptr e) {
        if (!e)
            return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            self->logger().error("yamux: task failed", {log::errorField(ex.what())});
        }
        self->exitErr(Errc::session_shutdown);
    };
    asio::co_spawn(executor_, recvLoop(), onDone);
    asio::co_spawn(executor_, sendLoop(), onDone);
    asio::co_spawn(executor_, writeWatchdog(), onDone);
    if (config_.enableKeepAlive)
        asio::co_spawn(executor_, keepalive(), onDone);
}

void Session::send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                   asio::const_buffer payload, bool reply) {
    // After the end of the session frames are silently dropped. The final go-away is queued after
    // shutdown_ is set, which is why exitErr calls enqueue instead.
    if (shutdown_)
        return;
    enqueue(type, flags, id, length, payload, reply);
    sendSignal_.notify();
}

// Returns the last batch if the frame fits, otherwise a new one. With 200 KiB used, a frame of 100
// KiB would pass 256 KiB and starts a new batch. An empty batch takes a frame of any size, so a
// larger one gets a batch to itself.
Session::Batch& Session::batchFor(size_t frameSize) {
    // A batch left empty (a read into its room that found nothing) is used.
    if (sendQueue_.empty() ||
        (sendQueue_.back().used > 0 && sendQueue_.back().used + frameSize > kWriteBatch)) {
        // A batch written earlier lends its allocation.
        sendQueue_.push_back({std::move(spareBatch_), 0, 0});
        spareBatch_ = std::string();
    }
    Batch& batch = sendQueue_.back();
    // Grows only past what the allocation held before: a reused one is not
    // filled again.
    if (batch.bytes.size() < batch.used + frameSize)
        batch.bytes.resize(batch.used + frameSize);
    return batch;
}

void Session::enqueue(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                      asio::const_buffer payload, bool reply) {
    char* room = frameRoom(payload.size());
    if (payload.size() > 0)
        std::memcpy(room, payload.data(), payload.size());
    commitFrame(type, flags, id, length, payload.size(), reply);
}

// Gives room for a payload behind the space for its header. The pointer holds only until the queue
// changes: nothing may be queued and nothing may suspend before commitFrame, or the frame would be
// committed in the wrong place.
char* Session::frameRoom(size_t payload) {
    Batch& batch = batchFor(kHeaderSize + payload);
    return batch.bytes.data() + batch.used + kHeaderSize;
}

// Completes the frame whose room was given last. The payload may be smaller than that room: with
// 128 KiB reserved and 5000 bytes read, used grows by 5012. queuedBytes_ and queuedReplies_ must
// stay the sums over the batches in sendQueue_, and sendLoop subtracts the same amounts.
void Session::commitFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length,
                          size_t payload, bool reply) {
    Batch& batch = sendQueue_.back();
    putHeader(batch.bytes.data() + batch.used, type, flags, id, length);
    batch.used += kHeaderSize + payload;
    queuedBytes_ += kHeaderSize + payload;
    if (reply) {
        ++batch.replies;
        ++queuedReplies_;
    }
}

void Session::sendInPlace(uint16_t flags, uint32_t id, uint32_t length) {
    if (shutdown_)
        return;
    commitFrame(kData, flags, id, length, length, false);
    sendSignal_.notify();
}

void Session::clearQueue() {
    sendQueue_.clear();
    queuedBytes_ = 0;
    queuedReplies_ = 0;
    // The read loop may be waiting for replies to drain and writers for space; with an empty queue
    // both have to look again.
    drainSignal_.notify();
    spaceSignal_.notify();
}

// The first call decides the outcome and later ones do nothing. There are three endings: a go-away
// code replaces the queue with that one frame, another error drops the queue and closes the
// connection at once, and session_shutdown lets the queue go out first. In the first and last,
// sendLoop closes the connection.
void Session::exitErr(error_code err, int goAwayCode) {
    if (shutdown_)
        return;
    // Set before anything is woken, so that whoever resumes sees the session as ended.
    shutdown_ = true;
    shutdownErr_ = err;
    // Moved to a local map, so that the loop below does not run over one that could change under
    // it.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams)
        stream->forceClose();
    acceptQueue_.clear();
    acceptSignal_.notify();
    for (auto& [id, waiter] : pings_)
        waiter->signal.notify();
    ackSignal_.notify();
    closedSignal_.notify();
    if (goAwayCode >= 0) {
        // The writer sends the go-away, then closes the connection.
        clearQueue();
        enqueue(kGoAway, 0, 0, static_cast<uint32_t>(goAwayCode), {}, false);
    } else if (err != Errc::session_shutdown) {
        // The connection has failed: nothing more can be sent.
        clearQueue();
        if (!connClosed_) {
            // Set by whoever closes the connection first, here, in the watchdog or in sendLoop, so
            // that it is closed once.
            connClosed_ = true;
            conn_->close();
        }
    }
    // On a local Close the writer first sends what streams had already
    // written, as a socket would, then closes the connection.
    sendSignal_.notify();
    spaceSignal_.notify();
}

// Returns at once, while queued frames may still be on their way; waitConnClosed waits for those.
void Session::Close() {
    exitErr(Errc::session_shutdown);
}

// Refuses new streams from the peer, which get a reset in incomingStream, while existing ones
// carry on. Further calls send nothing.
void Session::GoAway() {
    if (localGoAway_)
        return;
    localGoAway_ = true;
    send(kGoAway, 0, 0, kGoAwayNormal);
}

void Session::closeStream(uint32_t id) {
    streams_.erase(id);
}

asio::awaitable<void> Session::waitClosed() {
    auto self = shared_from_this();
    while (!shutdown_)
        co_await closedSignal_.wait();
}

// Returns when sendLoop has finished, the closing of the connection included, or at the deadline.
// The caller is not told which.
asio::awaitable<void> Session::waitConnClosed(Clock::time_point deadline) {
    auto self = shared_from_this();
    while (!sendLoopDone_ && Clock::now() < deadline)
        co_await connClosedSignal_.wait(deadline);
}

// Does not wait for the peer to accept the new stream: it can be written to as soon as this
// returns. It waits only while acceptBacklog streams are still unacknowledged, so that they do not
// overrun the peer.
asio::awaitable<Result<StreamPtr>> Session::Open(Clock::time_point deadline) {
    auto self = shared_from_this();
    while (true) {
        if (shutdown_)
            co_return fail(toError(Errc::session_shutdown));
        if (remoteGoAway_)
            co_return fail(toError(Errc::remote_goaway));
        if (unacked_ < config_.acceptBacklog)
            break;
        if (Clock::now() >= deadline)
            co_return fail(toError(Errc::open_timeout));
        co_await ackSignal_.wait(deadline);
    }
    // Ids grow by 2 and are not used again. For a client the last one is 4294967293; the next,
    // 4294967295, is refused here, before adding 2 could wrap round to 1.
    if (nextStreamId_ >= std::numeric_limits<uint32_t>::max() - 1) {
        co_return fail(toError(Errc::streams_exhausted));
    }
    const uint32_t id = nextStreamId_;
    nextStreamId_ += 2;
    auto stream = std::make_shared<Stream>(self, id, true);
    // The flag and the count rise together, as acknowledged() lowers them together. Nothing
    // suspends between the backlog test and here, so two callers cannot take the same place.
    stream->awaitingAck_ = true;
    ++unacked_;
    streams_.emplace(id, stream);
    stream->sendWindowUpdate();  // SYN
    co_return stream;
}

asio::awaitable<Result<StreamPtr>> Session::Accept() {
    auto self = shared_from_this();
    while (acceptQueue_.empty()) {
        if (shutdown_)
            co_return fail(toError(Errc::session_shutdown));
        co_await acceptSignal_.wait();
    }
    auto stream = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
    // The ACK goes out when the stream is accepted, not when it arrives, so streams left in the
    // queue keep counting against a peer that limits its unacknowledged ones.
    stream->sendWindowUpdate();  // ACK
    co_return stream;
}

asio::awaitable<Result<Clock::duration>> Session::Ping() {
    auto self = shared_from_this();
    if (shutdown_)
        co_return fail(toError(Errc::session_shutdown));
    const uint32_t id = nextPingId_++;
    auto waiter = std::make_shared<PingWaiter>();
    // Registered before the ping is sent and found again by the value the peer echoes, so several
    // pings can run at once.
    pings_[id] = waiter;
    const auto start = Clock::now();
    const auto deadline = start + config_.connectionWriteTimeout;
    send(kPing, kSyn, 0, id);
    while (!waiter->answered && !shutdown_ && Clock::now() < deadline) {
        co_await waiter->signal.wait(deadline);
    }
    pings_.erase(id);
    // Tested before shutdown_: an answer that came in just before the session ended still counts.
    if (waiter->answered)
        co_return Clock::now() - start;
    if (shutdown_)
        co_return fail(toError(Errc::session_shutdown));
    co_return fail(toError(Errc::ping_timeout));
}

asio::awaitable<void> Session::keepalive() {
    auto self = shared_from_this();
    while (!shutdown_) {
        // A sleep that the end of the session cuts short. The interval starts after the previous
        // ping was answered, so pings do not overlap.
        co_await closedSignal_.wait(Clock::now() + config_.keepAliveInterval);
        if (shutdown_)
            break;
        auto rtt = co_await Ping();
        if (!rtt && !shutdown_) {
            logger().error("yamux: keepalive failed", {log::errorField(rtt.error())});
            exitErr(Errc::keepalive_timeout);
        }
    }
}

asio::awaitable<void> Session::sendLoop() {
    auto self = shared_from_this();
    while (true) {
        // shutdown_ is looked at only when the queue is empty, which is how frames queued before
        // Close, or the final go-away, still get written.
        if (sendQueue_.empty()) {
            if (shutdown_)
                break;
            co_await sendSignal_.wait();
            continue;
        }
        // Moved out before the write: frames queued while it runs go into other batches and cannot
        // move these bytes. Its counts are given back now, so the batch in progress is no longer
        // part of queuedBytes_.
        Batch batch = std::move(sendQueue_.front());
        sendQueue_.pop_front();
        queuedBytes_ -= batch.used;
        queuedReplies_ -= batch.replies;
        drainSignal_.notify();
        spaceSignal_.notifyOne();
        writeStarted_ = Clock::now();
        // A watchdog sleeping towards a deadline finds the new start time by itself; only an idle
        // one needs waking, which saves a wake-up per write.
        if (watchdogIdle_)
            writeSignal_.notify();
        // Only the used part is sent: a reused allocation can be longer, with bytes of an earlier
        // batch at its end.
        auto ec = co_await writeAll(*conn_, asio::buffer(batch.bytes.data(), batch.used));
        writeStarted_ = kNoDeadline;
        // The allocation serves the next batch: a fresh one each time costs
        // a large allocation and its page faults per batch.
        // It keeps its size, so that reuse does not fill it again.
        if (batch.bytes.size() > spareBatch_.size())
            spareBatch_ = std::move(batch.bytes);
        if (ec) {
            if (!shutdown_)
                logger().error("yamux: failed to write frame", {log::errorField(ioErrorText(ec))});
            exitErr(ec);
            break;
        }
    }
    if (!connClosed_) {
        // An orderly end (Close, or a go-away after a protocol error): the
        // transport ends the way it would on its own, TLS with close_notify.
        connClosed_ = true;
        co_await conn_->closeGracefully(Clock::now() + config_.connectionWriteTimeout);
    }
    // Set only after the connection has closed, as waitConnClosed relies on it. An idle watchdog
    // is woken too, or it would wait forever and keep the session alive.
    sendLoopDone_ = true;
    writeSignal_.notify();
    connClosedSignal_.notify();
}

// Ends the session when one write to the connection takes longer than the
// write timeout. One timer per timeout period instead of one per write.
asio::awaitable<void> Session::writeWatchdog() {
    auto self = shared_from_this();
    while (!sendLoopDone_) {
        if (writeStarted_ == kNoDeadline) {
            watchdogIdle_ = true;
            co_await writeSignal_.wait();
            watchdogIdle_ = false;
            continue;
        }
        // Worked out anew on each round. With a timeout of 10 s and a write started at 0, the
        // watchdog sleeps until 10; if another write began at 7 meanwhile, it sleeps on until 17
        // instead of ending the session.
        const auto deadline = writeStarted_ + config_.connectionWriteTimeout;
        if (Clock::now() < deadline) {
            co_await writeSignal_.wait(deadline);
            continue;
        }
        const auto ec = make_error_code(asio::error::timed_out);
        logger().error("yamux: failed to write frame", {log::errorField(ioErrorText(ec))});
        // Does nothing if the session has ended already, so the connection is closed separately
        // below.
        exitErr(ec);
        // Also while flushing after Close: the stuck write ends with the connection.
        if (!connClosed_) {
            connClosed_ = true;
            conn_->close();
        }
        break;
    }
}

// The one reader of the connection. Each round must consume exactly one frame, payload included,
// or the next header would be read from the middle of the data.
asio::awaitable<void> Session::recvLoop() {
    auto self = shared_from_this();
    std::array<unsigned char, kHeaderSize> header{};
    while (!shutdown_) {
        while (queuedReplies_ >= kMaxQueuedReplies && !shutdown_)
            co_await drainSignal_.wait();
        if (shutdown_)
            break;
        if (auto ec = co_await readFull(*conn_, asio::buffer(header))) {
            // The peer closing between frames is a normal end and is not logged, but it ends the
            // session all the same.
            if (!shutdown_ && ec != asio::error::eof) {
                logger().error("yamux: failed to read header", {log::errorField(ioErrorText(ec))});
            }
            exitErr(ec);
            break;
        }
        // For example, 00 01 00 01 00 00 00 03 00 04 00 00 is version 0, a window update with SYN
        // for stream 3 and a length of 262144.
        const uint8_t version = header[0];
        const uint8_t type = header[1];
        const uint16_t flags = getBe16(&header[2]);
        const uint32_t id = getBe32(&header[4]);
        const uint32_t length = getBe32(&header[8]);
        if (version != kVersion) {
            logger().error("yamux: invalid protocol version",
                           {{"version", std::to_string(version)}});
            exitErr(Errc::protocol_error, kGoAwayProtocolError);
            break;
        }
        error_code err;
        switch (type) {
            case kData:
            case kWindowUpdate:
                err = co_await handleStreamMessage(type, flags, id, length);
                break;
            case kPing:
                handlePing(flags, length);
                break;
            case kGoAway:
                err = handleGoAway(length);
                break;
            default:
                logger().error("yamux: invalid message type", {{"type", std::to_string(type)}});
                err = Errc::protocol_error;
        }
        if (err) {
            // Only a breach of the protocol is answered with a go-away; after a failed read the
            // connection is closed at once.
            exitErr(err, err == Errc::protocol_error ? int(kGoAwayProtocolError) : -1);
            break;
        }
    }
}

// Reads a payload nobody wants, to get to the next header. A length of 40000 takes reads of 16384,
// 16384 and 7232 bytes.
asio::awaitable<error_code> Session::discard(uint32_t length) {
    std::array<char, 16 * 1024> scratch;
    while (length > 0) {
        const size_t n = std::min<size_t>(length, scratch.size());
        if (auto ec = co_await readFull(*conn_, asio::buffer(scratch.data(), n)))
            co_return ec;
        length -= static_cast<uint32_t>(n);
    }
    co_return error_code{};
}

// Handles a SYN in one of three ways: a new stream, a refusal or a protocol error. A refusal sends
// a reset and returns success, so the session goes on, and the caller finds no stream and discards
// the payload. On a client, id 2 passes the parity test and id 3 does not.
error_code Session::incomingStream(uint32_t id) {
    if (localGoAway_) {
        send(kWindowUpdate, kRst, id, 0, {}, true);
        return {};
    }
    // The peer of a client is a server, which opens even ids, and the other way round.
    if ((id % 2 == 0) != client_) {
        logger().error("yamux: stream id of the wrong side", {{"stream", std::to_string(id)}});
        return Errc::protocol_error;
    }
    if (streams_.contains(id)) {
        logger().error("yamux: duplicate stream declared", {{"stream", std::to_string(id)}});
        return Errc::protocol_error;
    }
    if (acceptQueue_.size() >= config_.acceptBacklog) {
        logger().error("yamux: backlog exceeded, forcing stream reset",
                       {{"stream", std::to_string(id)}});
        send(kWindowUpdate, kRst, id, 0, {}, true);
        return {};
    }
    auto stream = std::make_shared<Stream>(shared_from_this(), id, false);
    // Entered in the map at once, not when accepted, so that frames which follow the SYN find the
    // stream.
    streams_.emplace(id, stream);
    acceptQueue_.push_back(std::move(stream));
    acceptSignal_.notify();
    return {};
}

asio::awaitable<error_code> Session::handleStreamMessage(uint8_t type, uint16_t flags, uint32_t id,
                                                         uint32_t length) {
    if (id == 0) {
        logger().error("yamux: stream frame on the session id");
        co_return Errc::protocol_error;
    }
    // Comes before the lookup, so that credit or data in the same frame as the SYN reaches the new
    // stream.
    if (flags & kSyn) {
        if (auto err = incomingStream(id))
            co_return err;
    }
    auto it = streams_.find(id);
    if (it == streams_.end()) {
        // A stream that has ended here or was refused: its data goes nowhere.
        if (type == kData && length > 0)
            co_return co_await discard(length);
        co_return error_code{};
    }
    // A pointer of its own: the flags may take the stream out of the map, and so may a reset while
    // the payload is being read.
    auto stream = it->second;
    if (auto err = stream->processFlags(flags))
        co_return err;

    if (type == kWindowUpdate) {
        // Summed in 64 bits, so that an overflow shows instead of wrapping: 4294967000 + 1000 =
        // 4294968000 is above the limit of 4294967295.
        const uint64_t window = stream->sendWindow_ + length;
        if (window > std::numeric_limits<uint32_t>::max()) {
            logger().error("yamux: send window overflow", {{"stream", std::to_string(id)}});
            co_return Errc::protocol_error;
        }
        stream->sendWindow_ = window;
        stream->sendSignal_.notify();
        co_return error_code{};
    }
    if (length == 0)
        co_return error_code{};
    if (length > stream->recvWindow_) {
        logger().error("yamux: receive window exceeded",
                       {{"stream", std::to_string(id)},
                        {"length", std::to_string(length)},
                        {"window", std::to_string(stream->recvWindow_)}});
        co_return Errc::protocol_error;
    }
    // The payload is read into an allocation of its own that the stream then
    // keeps as it is: no copy, and no moving of what it holds already. Small
    // payloads join the last one instead, so that a window of tiny frames
    // does not cost an allocation each.
    std::string data = takePayloadBuffer(length);
    if (auto ec = co_await readFull(*conn_, asio::buffer(data)))
        co_return ec;
    // Window and buffered count change with no suspension in between, so a sendWindowUpdate sees
    // the same sum before and after and grants no credit twice.
    stream->recvWindow_ -= length;
    // The payload had to be read to keep the frames in step, but a stream that was reset, perhaps
    // during that read, keeps nothing.
    if (stream->state_ == Stream::State::Reset)
        co_return error_code{};
    if (length < kSmallPayload && !stream->recvChunks_.empty())
        stream->recvChunks_.back() += data;
    else
        stream->recvChunks_.push_back(std::move(data));
    stream->recvBuffered_ += length;
    stream->recvSignal_.notify();
    co_return error_code{};
}

std::string Session::takePayloadBuffer(size_t length) {
    // Small payloads get a string of their own size; a spare would tie up a large allocation for a
    // few bytes.
    if (length < kSmallPayload || sparePayloads_.empty())
        return std::string(length, '\0');
    std::string bytes = std::move(sparePayloads_.back());
    sparePayloads_.pop_back();
    bytes.resize(length);  // fills only what lies beyond its last size
    return bytes;
}

void Session::recyclePayload(std::string&& bytes) {
    // Judged by capacity, not size, since the allocation is what is worth keeping. Others, or
    // those beyond kSparePayloads, are freed by their owner.
    if (bytes.capacity() >= kSmallPayload && sparePayloads_.size() < kSparePayloads)
        sparePayloads_.push_back(std::move(bytes));
}

void Session::handlePing(uint16_t flags, uint32_t value) {
    // SYN marks a request, which is answered with the same value. It counts as a reply, so that
    // recvLoop pauses when too many wait unsent.
    if (flags & kSyn) {
        send(kPing, kAck, 0, value, {}, true);
        return;
    }
    // An answer that comes after its ping has timed out finds no entry and is ignored.
    if (auto it = pings_.find(value); it != pings_.end() && (flags & kAck)) {
        it->second->answered = true;
        it->second->signal.notify();
    }
}

// A normal go-away only stops Open; existing streams carry on. The other codes end the session
// right here and return success, and recvLoop then stops on shutdown_. An internal error ends it
// like a local Close, so queued frames still go out, while a protocol error or an unknown code
// drops them.
error_code Session::handleGoAway(uint32_t code) {
    switch (code) {
        case kGoAwayNormal:
            remoteGoAway_ = true;
            return {};
        case kGoAwayProtocolError:
            logger().error("yamux: received protocol error go away");
            exitErr(Errc::protocol_error);
            return {};
        case kGoAwayInternalError:
            logger().error("yamux: received internal error go away");
            exitErr(Errc::session_shutdown);
            return {};
        default:
            logger().error("yamux: received unexpected go away", {{"code", std::to_string(code)}});
            exitErr(Errc::protocol_error);
            return {};
    }
}

}  // namespace corvelle::proxy::yamux
