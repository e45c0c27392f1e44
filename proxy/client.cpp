/*
 * Dials the relays, authenticates on a first yamux stream and serves the streams the relay opens,
 * while a background thread replaces sessions that end. The coroutines run on the client's one I/O
 * thread; blocking methods spawn work there and wait on a future. clientControl::Run starts
 * manager, which spawns a handler per accepted stream, and stopper, which closes the session once
 * its latch begins shutdown. When stopper completes that latch, keepalive wakes and reconnects or,
 * after Stop, ends. Run writes session and id on the I/O thread while runControl's blocked caller
 * holds mutex_ exclusively.
 */
#include "proxy/client.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/stacktrace.hpp>

#include <cstdio>
#include <exception>
#include <sstream>

namespace corvelle::proxy {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Starts at 1 because a std::error_code with value 0 means "no error".
enum class AuthErrc { refused = 1 };

class AuthCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "tunnel auth"; }
    std::string message(int) const override { return "authentication refused"; }
};

// Error categories compare by address, so the single static instance is what lets isAuthError
// recognise a refusal.
const std::error_category& authCategory() {
    static const AuthCategory instance;
    return instance;
}

// Formats with two decimals for log lines: 3000 ms gives "3.00".
std::string seconds(Clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", std::chrono::duration<double>(d).count());
    return buf;
}

std::string stackText() {
    std::ostringstream out;
    out << boost::stacktrace::stacktrace();
    return out.str();
}

// An exception_ptr can be inspected only by rethrowing it. `e` must not be null, since rethrowing
// a null pointer is undefined; logException tests for that first, and panicToError calls this
// inside a catch block.
std::string exceptionText(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Completion of a task whose exceptions are its own business: any that gets
// here is logged instead of ending the process.
auto logException(std::string what) {
    // A null pointer means the task ended normally, so nothing is logged.
    return [what = std::move(what)](std::exception_ptr e) {
        if (e)
            logger().error(what, {log::errorField(exceptionText(e))});
    };
}

}  // namespace

// Built on first use, so it can be called at any point of static initialisation.
log::Logger& logger() {
    static log::Logger instance(2, log::Level::Debug);
    return instance;
}

// Changes the one shared instance in place, so references already obtained from logger() see the
// new settings.
void SetLogger(int fd, log::Level level, log::Logger::Form form) {
    logger().setOutput(fd);
    logger().setLevel(level);
    logger().setForm(form);
}

// The text is for people; the category in the code is what keepalive uses to tell a refusal from a
// network failure.
Error AuthError(std::string text) {
    return Error(std::move(text),
                 std::error_code(static_cast<int>(AuthErrc::refused), authCategory()));
}

bool isAuthError(const Error& err) {
    return err.code().category() == authCategory();
}

// An error that `fn` returns passes through unchanged; only exceptions are rewritten. A thrown
// std::runtime_error("x") gives "panic: x", and a thrown int gives "panic: unknown exception".
Result<> panicToError(const std::function<Result<>()>& fn) {
    try {
        return fn();
    } catch (...) {
        return fail("panic: " + exceptionText(std::current_exception()));
    }
}

GetLocalAddrFunc fixedLocalAddr(unsigned short port) {
    return [address = "127.0.0.1:" + std::to_string(port)](const StartProxy&) { return address; };
}

// Opens no connection. The options stay at their defaults here until Client's constructor
// overwrites them.
clientControl NewControl(std::vector<std::string> serverAddrs, TlsConfig tlsConfig,
                         GetLocalAddrFunc getLocalAddr) {
    clientControl control;
    control.serverAddrs = std::move(serverAddrs);
    control.tlsConfig = std::move(tlsConfig);
    control.getLocalAddr = std::move(getLocalAddr);
    return control;
}

// ---- the control session

awaitable<Result<ConnPtr>> clientControl::dialRelays() {
    auto executor = co_await asio::this_coro::executor;
    // The hand-over: the first connection is taken, later ones are closed;
    // it is closed itself when every dial has finished.
    struct Handover {
        ConnPtr conn;
        bool taken = false;
        size_t pending = 0;
        yamux::Signal ready;
        std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
    };
    // Shared with the dial tasks, because a losing dial can finish after this coroutine has
    // returned. The tasks run on the client's single I/O thread, so the plain flag and counter
    // need no lock.
    auto handover = std::make_shared<Handover>();
    handover->pending = serverAddrs.size();
    for (const auto& address : serverAddrs) {
        // Held by pointer because a signal can be neither copied nor moved, and its address must
        // stay fixed while the vector grows and the task uses its slot.
        handover->cancels.push_back(std::make_unique<asio::cancellation_signal>());
        auto task = [this, handover, address]() -> awaitable<void> {
            logger().debug("try to dial server address " + address);
            auto conn = co_await Dial("tcp", address, options.ioTimeout, &tlsConfig);
            if (!conn) {
                logger().error("Client::Run dial proxy with address " + address + " error",
                               {log::errorField(conn.error())});
            } else if (!handover->taken) {
                // There is no suspension point between the test of `taken` and this line, so two
                // dials cannot both win.
                handover->taken = true;
                handover->conn = std::move(*conn);
                logger().debug("using " + address + " as proxy server");
                handover->ready.notify();
            } else {
                (*conn)->close();
            }
            // The last dial to finish wakes the waiter even without a winner. With three relays
            // that all fail, pending goes 3, 2, 1, 0 and the loop below ends with `taken` still
            // false.
            if (--handover->pending == 0)
                handover->ready.notify();
        };
        // The lambda itself goes to co_spawn, which keeps its captures alive.
        asio::co_spawn(executor, std::move(task),
                       asio::bind_cancellation_slot(handover->cancels.back()->slot(),
                                                    logException("Client::Run dial task failed")));
    }
    // With no server addresses pending is 0 from the start, so the wait is skipped and the missing
    // connection is reported as an error.
    while (!handover->taken && handover->pending > 0)
        co_await handover->ready.wait();
    // The race is decided, so dials still under way are cancelled rather than left to run to their
    // timeout.
    for (auto& cancel : handover->cancels)
        cancel->emit(asio::cancellation_type::terminal);
    if (!handover->conn)
        co_return fail("get control connection error");
    co_return std::move(handover->conn);
}

// The members are assigned only after the relay has accepted the token. A failed attempt closes
// its own session and leaves the previous id, session and latches as they were.
awaitable<Result<std::shared_ptr<proxy::shutdown>>> clientControl::Run(std::string token) {
    auto executor = co_await asio::this_coro::executor;
    logger().debug("Start running!");
    auto conn = co_await dialRelays();
    if (!conn) {
        logger().debug("get control connection error");
        co_return fail(conn.error());
    }
    // Starting a session over a connected transport cannot fail here.
    auto newSession = yamux::Session::Client(std::move(*conn), options.yamux);

    auto stream = co_await newSession->Open();
    if (!stream) {
        logger().error("Client::Run create new stream error", {log::errorField(stream.error())});
        newSession->Close();
        co_return fail(stream.error());
    }
    Auth auth;
    auth.Token = token;
    if (auto r = co_await WriteMsg(**stream, auth, options.ioTimeout); !r) {
        logger().error("Client::Run write message error", {log::errorField(r.error())});
        newSession->Close();
        co_return fail(r.error());
    }
    AuthResp resp;
    if (auto r = co_await ReadMsgInto(**stream, resp, options.ioTimeout); !r) {
        logger().error("Client::Run read auth response message error",
                       {log::errorField(r.error())});
        newSession->Close();
        co_return fail(r.error());
    }
    // A non-empty Error is a refusal. It gets the auth category, so keepalive counts it towards
    // its limit, unlike the dial and I/O errors above.
    if (!resp.Error.empty()) {
        logger().error("Client::Run auth response with error", {log::errorField(resp.Error)});
        (*stream)->close();
        newSession->Close();
        co_return fail(AuthError(resp.Error));
    }
    (*stream)->clearDeadlines();
    authStream_ = *stream;
    session = newSession;
    id = resp.ControlId;
    shutdown = newShutdown();
    managerShutdown = newShutdown();
    // The tasks receive their own references to the session and latches, because a later Run
    // replaces the members while tasks of the old session may still be finishing.
    asio::co_spawn(executor, manager(session, shutdown, managerShutdown),
                   logException("Client::manager task failed"));
    asio::co_spawn(executor, stopper(session, shutdown, managerShutdown),
                   logException("Client::stopper task failed"));
    logger().debug("Authenticated with server, client id: " + id);
    co_return shutdown;
}

// Accepts until the session fails or is closed, so it ends the same way whether the relay went
// away or stopper closed the session.
awaitable<void> clientControl::manager(std::shared_ptr<yamux::Session> session,
                                       std::shared_ptr<proxy::shutdown> sessionShutdown,
                                       std::shared_ptr<proxy::shutdown> managerDone) {
    auto executor = co_await asio::this_coro::executor;
    try {
        while (true) {
            auto stream = co_await session->Accept();
            if (!stream) {
                logger().debug("Client::manager accept new stream error",
                               {log::errorField(stream.error())});
                break;
            }
            // Spawned rather than awaited, so a slow local dial does not hold up the next accept.
            asio::co_spawn(executor, handler(*stream),
                           logException("Client::manager::handler task failed"));
        }
    } catch (const std::exception& e) {
        logger().error(std::string("Client::manager recover from panic: ") + e.what() +
                       " stack: " + stackText());
    }
    // Reached after a caught exception too. Completing this latch lets stopper finish, and Begin
    // wakes stopper when the session ended by itself; without these two calls the session latch
    // would not complete and keepalive would not reconnect.
    managerDone->Complete();
    sessionShutdown->Begin();
}

// Serves one relay stream: reads its StartProxy, dials the chosen local address without TLS and
// copies both ways until Join returns. A failure closes just this stream; the session goes on.
awaitable<void> clientControl::handler(yamux::StreamPtr stream) {
    StartProxy msg;
    if (auto r = co_await ReadMsgInto(*stream, msg, options.ioTimeout); !r) {
        logger().debug("Client::manager::handler read start proxy message error",
                       {log::errorField(r.error())});
        stream->close();
        co_return;
    }
    const std::string address = getLocalAddr(msg);
    logger().debug("Client::manager::handler start proxy of local address " + address);
    auto local = co_await Dial("tcp", address, options.ioTimeout, nullptr);
    if (!local) {
        logger().debug("dial local address error", {log::errorField(local.error())});
        stream->close();
        co_return;
    }
    // The limits set for the message exchange must not cut off a copy that may last far longer
    // than ioTimeout.
    stream->clearDeadlines();
    (*local)->clearDeadlines();
    auto [bytesLocal, bytesStream] = co_await Join(**local, *stream);
    logger().debug("Client::manager::handler bytesLocal: " + std::to_string(bytesLocal) +
                   " bytesStream: " + std::to_string(bytesStream));
    (*local)->close();
    stream->close();
}

// Sleeps until Stop or manager begins the shutdown, closes the session so that manager's Accept
// fails, then waits for manager to be done.
awaitable<void> clientControl::stopper(std::shared_ptr<yamux::Session> session,
                                       std::shared_ptr<proxy::shutdown> sessionShutdown,
                                       std::shared_ptr<proxy::shutdown> managerDone) {
    try {
        co_await sessionShutdown->asyncWaitBegin();
        logger().debug("Client::stopper Begin Shutdown");
        const auto began = Clock::now();
        session->Close();
        co_await managerDone->asyncWaitComplete();
        logger().debug("Client::stopper manager shutdown duration: " +
                       seconds(Clock::now() - began));
    } catch (const std::exception& e) {
        logger().error(std::string("Client::stopper recover from panic: ") + e.what() +
                       " stack: " + stackText());
    }
    // Wakes keepalive, which waits on this latch, so it must also run after a caught exception.
    sessionShutdown->Complete();
    logger().debug("Client::stopper Shutdown complete");
}

// ---- Client

Client::Client(clientControl c, ClientOptions options)
    : work_(asio::make_work_guard(io_)), control(std::move(c)) {
    control.options = options;
    // Started in the body, when every member is initialised, including those declared after
    // ioThread_. The work guard keeps run() from returning while there is nothing to do.
    ioThread_ = std::thread([this] { io_.run(); });
}

// Must not run on the I/O thread: it blocks on a future that thread fulfils, and then joins it.
Client::~Client() {
    Stop();
    {
        // Stop returns at once if keepalive already gave up after too many refusals, and its
        // finished thread must still be joined before it is destroyed.
        std::lock_guard lock(joinMutex_);
        if (reconnectThread_.joinable())
            reconnectThread_.join();
    }
    // Close the session and let the tasks it ends finish (the relay gets
    // its TLS close_notify), then stop.
    asio::co_spawn(
        io_,
        [this]() -> awaitable<void> {
            if (control.session) {
                control.session->Close();
                // The wait is bounded by the write timeout, so an unresponsive relay cannot hold
                // up destruction indefinitely.
                co_await control.session->waitConnClosed(
                    Clock::now() + control.options.yamux.connectionWriteTimeout);
            }
        },
        asio::use_future)
        .get();
    // Dropping the guard alone would let run() go on until the remaining tasks finish; stop()
    // makes it return even if some are still suspended.
    work_.reset();
    io_.stop();
    ioThread_.join();
}

std::unique_ptr<Client> NewClient(std::vector<std::string> serverAddrs, TlsConfig tlsConfig,
                                  GetLocalAddrFunc getLocalAddr, ClientOptions options) {
    return std::make_unique<Client>(
        NewControl(std::move(serverAddrs), std::move(tlsConfig), std::move(getLocalAddr)), options);
}

// Called with mutex_ held exclusively, which protects the members Run assigns. Calling it on the
// I/O thread would deadlock, as the coroutine needs that thread to progress.
Result<std::shared_ptr<proxy::shutdown>> Client::runControl(const std::string& token) {
    return asio::co_spawn(io_, control.Run(token), asio::use_future).get();
}

// While the client is running, a further call succeeds without effect and its token is ignored.
// The lock is held through the first attempt, so Id, running and Stop wait until it ends.
Result<> Client::Start(const std::string& token, bool ignoreErr) {
    std::unique_lock lock(mutex_);
    if (start)
        return {};
    auto latch = runControl(token);
    if (!latch) {
        if (!ignoreErr) {
            logger().debug("try to run control first time error", {log::errorField(latch.error())});
            return fail(latch.error());
        }
        // An already completed latch stands in for the session, so keepalive's first wait returns
        // at once and it goes straight to reconnecting.
        latch = newShutdown();
        (*latch)->Complete();
    }
    controlShutdown = *latch;
    start = true;
    // Set before the thread starts, because keepalive completes this latch when it ends.
    aliveShutdown = newShutdown();
    std::lock_guard joinLock(joinMutex_);
    // A task that ended by itself (too many refusals) is joined before the new one.
    if (reconnectThread_.joinable())
        reconnectThread_.join();
    // Assigning to a thread that is still joinable would terminate the process, hence the join
    // above.
    reconnectThread_ = std::thread([this, token] { keepalive(token); });
    return {};
}

// The outer loop waits for the current session to end; the inner one retries until a new session
// stands, Stop has cleared `start`, or the token is refused too often.
void Client::keepalive(std::string token) {
    while (true) {
        std::shared_ptr<proxy::shutdown> current;
        {
            // The latch is copied under the lock and awaited without it, so the other methods stay
            // usable during a session.
            std::shared_lock lock(mutex_);
            current = controlShutdown;
        }
        current->WaitComplete();
        // Counted afresh after each lost session. Dial and I/O errors neither raise nor reset it,
        // so they are retried without limit.
        int refusals = 0;
        while (true) {
            std::unique_lock lock(mutex_);
            // Checked before every attempt, so a Stop made during the sleep takes effect when the
            // sleep ends, up to reconnectWait later.
            if (!start) {
                auto alive = aliveShutdown;
                lock.unlock();
                alive->Complete();
                return;
            }
            auto latch = runControl(token);
            if (latch) {
                controlShutdown = *latch;
                break;
            }
            if (isAuthError(latch.error())) {
                // Twenty refusals raise the count from 0 to 20; the twenty-first finds it at 20
                // and stops the client.
                if (refusals == kAuthRefusalsTolerated) {
                    logger().error("Run with auth error", {log::errorField(latch.error())});
                    start = false;
                    // Copied before unlocking, because a new Start may replace the member as soon
                    // as `start` is false and the lock is free.
                    auto alive = aliveShutdown;
                    lock.unlock();
                    alive->Complete();
                    return;
                }
                ++refusals;
            }
            // Released before the sleep so that Stop, Id and GetProxyStream are not blocked
            // between attempts.
            lock.unlock();
            logger().error("Run with error: " + latch.error().message() + " \nWait for " +
                           seconds(control.options.reconnectWait) + " seconds to reconnect");
            std::this_thread::sleep_for(control.options.reconnectWait);
        }
    }
}

void Client::Stop() {
    std::unique_lock lock(mutex_);
    if (!start)
        return;
    start = false;
    // Wakes stopper, whose completion of this latch in turn wakes keepalive.
    controlShutdown->Begin();
    auto alive = aliveShutdown;
    // keepalive needs mutex_ to see that `start` is false, so waiting with the lock held would
    // deadlock.
    lock.unlock();
    alive->WaitComplete();
    std::lock_guard joinLock(joinMutex_);
    if (reconnectThread_.joinable())
        reconnectThread_.join();
}

// Empty until a first session succeeds; after a session is lost it keeps the old id until the next
// one replaces it.
std::string Client::Id() {
    std::shared_lock lock(mutex_);
    return control.id;
}

// True also while reconnecting without a session; false after Stop or once the refusal limit is
// reached.
bool Client::running() {
    std::shared_lock lock(mutex_);
    return start;
}

Result<yamux::StreamPtr> Client::GetProxyStream(const std::string& targetControlId,
                                                const std::string& targetAddr) {
    yamux::StreamPtr stream;
    {
        // Held while the stream opens, so that keepalive cannot replace the session meanwhile;
        // released before the message exchange.
        std::shared_lock lock(mutex_);
        // Null only until the first session succeeds; a lost session stays here until it is
        // replaced.
        if (!control.session) {
            logger().debug("Client::GetProxyStream session nil");
            return fail("control session == nil");
        }
        auto opened =
            asio::co_spawn(io_, control.session->Open(Clock::now() + control.options.ioTimeout),
                           asio::use_future)
                .get();
        if (!opened) {
            logger().error("Client::GetProxyStream create new stream error",
                           {log::errorField(opened.error())});
            return fail(opened.error());
        }
        stream = *opened;
    }
    const auto timeout = control.options.ioTimeout;
    // The coroutine reads its captures from this lambda object, which must therefore outlive it;
    // the blocking get() below ensures that.
    auto exchange = [stream, targetControlId, targetAddr, timeout]() -> awaitable<Result<>> {
        ReqHop req;
        req.ControlId = targetControlId;
        req.TargetAddr = targetAddr;
        if (auto r = co_await WriteMsg(*stream, req, timeout); !r) {
            stream->close();
            logger().error("Client::GetProxyStream send reqHopMsg error",
                           {log::errorField(r.error())});
            co_return r;
        }
        HopResp resp;
        if (auto r = co_await ReadMsgInto(*stream, resp, timeout); !r) {
            stream->close();
            logger().error("Client::GetProxyStream read hopRespMsg error",
                           {log::errorField(r.error())});
            co_return r;
        }
        if (!resp.Error.empty()) {
            stream->close();
            logger().error("Client::GetProxyStream hopRespMsg.Error: " + resp.Error);
            co_return fail(resp.Error);
        }
        stream->clearDeadlines();
        co_return Result<>{};
    };
    CORVELLE_TRY(asio::co_spawn(io_, exchange(), asio::use_future).get());
    return stream;
}

// Blocks the calling thread for as long as the copy lasts. The byte counts are only logged, and
// success is returned however the copy ended.
Result<> Client::RunProxy(asio::ip::tcp::socket connection, const std::string& targetControlId,
                          const std::string& targetAddr) {
    auto stream = GetProxyStream(targetControlId, targetAddr);
    if (!stream) {
        logger().error("Client::RunProxy get proxy stream error",
                       {log::errorField(stream.error())});
        return fail(stream.error());
    }
    // The connection moves onto the client's thread, where the stream lives.
    boost::system::error_code ec;
    // Read before release(), which leaves the socket without a descriptor to ask. The protocol,
    // IPv4 or IPv6, is needed to rebuild the socket on io_.
    const auto protocol = connection.local_endpoint(ec).protocol();
    if (ec)
        return fail("RunProxy connection: " + ec.message());
    // From here the bare descriptor has no owner until the pipe coroutine wraps it in a new
    // socket.
    const auto handle = connection.release(ec);
    if (ec)
        return fail("RunProxy connection: " + ec.message());
    auto pipe = [this, s = *stream, protocol, handle]() -> awaitable<void> {
        ConnPtr conn = makeTcpConn(asio::ip::tcp::socket(io_, protocol, handle));
        conn->clearDeadlines();
        s->clearDeadlines();
        auto [bytesToConn, bytesToPxyConn] = co_await Join(*conn, *s);
        logger().debug(
            "RunProxy::RunProxy pipe over [bytesToConn]: " + std::to_string(bytesToConn) +
            " [bytesToPxyConn]: " + std::to_string(bytesToPxyConn));
        s->close();
    };
    asio::co_spawn(io_, pipe(), asio::use_future).get();
    return {};
}

}  // namespace corvelle::proxy
