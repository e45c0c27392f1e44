/*
 * Chooses a content coding from Accept-Encoding and gzips JSON answers while a handler writes
 * them. withGzipJson puts a GzipJsonWriter between the handler and the real writer; the first
 * write decides, from the headers set by then, whether the body passes through or is held back.
 * Held bytes are compressed once they reach kCompressFrom. finish() has to run after the handler,
 * since it sends a body still held back or the end of the gzip stream. gzipText stands apart and
 * compresses a complete text in one call.
 */
#include "Process/filemanager/http/compress.h"

#include <strings.h>
#include <zlib.h>

#include <vector>

#include "Process/filemanager/http/range.h"

namespace corvelle::fm::http {

namespace {

// The sizes are compared first, so strncasecmp covers both texts in full and never reads past
// views that have no terminating zero.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// q=0, 0., 0.0, 0.00 or 0.000: "not acceptable".
bool zeroQuality(std::string_view params) {
    while (!params.empty()) {
        auto semi = params.find(';');
        std::string_view param = trimSpace(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        auto eq = param.find('=');
        // Parameters other than q are skipped, and the first q decides. With no q at all the
        // coding counts as acceptable.
        if (eq == std::string_view::npos || !iequals(trimSpace(param.substr(0, eq)), "q"))
            continue;
        std::string_view q = trimSpace(param.substr(eq + 1));
        if (q.empty() || q[0] != '0')
            return false;
        // Drops the leading zero and the point, then looks for any other digit: "0.000" leaves
        // "000" and is zero, "0.001" leaves "001" and is not.
        q.remove_prefix(1);
        if (q.starts_with('.'))
            q.remove_prefix(1);
        return q.find_first_not_of('0') == std::string_view::npos;
    }
    return false;
}

// Whether the Accept-Encoding value allows `coding`.
bool allows(std::string_view accept, std::string_view coding) {
    // Kept until the list ends, because an explicit entry may follow "*". For "*, br;q=0", br is
    // refused by its own entry while gzip falls back to the wildcard and is allowed.
    std::optional<bool> wildcard;
    while (!accept.empty()) {
        auto comma = accept.find(',');
        std::string_view item = accept.substr(0, comma);
        accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
        auto semi = item.find(';');
        std::string_view name = trimSpace(item.substr(0, semi));
        std::string_view params =
            semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
        bool ok = !zeroQuality(params);
        if (iequals(name, coding) || (coding == "gzip" && iequals(name, "x-gzip")))
            return ok;
        if (name == "*")
            wildcard = ok;
    }
    return wildcard.value_or(false);
}

// Gzips a JSON answer as it is written (see withGzipJson).
class GzipJsonWriter final : public ResponseWriter {
  public:
    explicit GzipJsonWriter(ResponseWriter& inner) : inner_(inner) {}
    ~GzipJsonWriter() override {
        // Only start() sets Gzip, and only after deflateInit2 succeeded, so z_ is never ended
        // without having been set up. This also frees it when the handler throws and finish() is
        // skipped.
        if (mode_ == Mode::Gzip)
            deflateEnd(&z_);
    }
    GzipJsonWriter(const GzipJsonWriter&) = delete;
    GzipJsonWriter& operator=(const GzipJsonWriter&) = delete;

    Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override { inner_.writeHeader(status); }
    bool wroteHeader() const override { return inner_.wroteHeader(); }
    int status() const override { return inner_.status(); }
    Result<std::unique_ptr<WebSocket>> upgradeWebSocket() override {
        return inner_.upgradeWebSocket();
    }
    void abort() override {
        // Keeps finish() from adding held bytes or a gzip end to an answer that was broken off,
        // which could make it look complete.
        aborted_ = true;
        inner_.abort();
    }

    Result<> write(std::string_view data) override {
        decide();
        switch (mode_) {
            case Mode::Pending:
                // Success here means only that the bytes are held; a failure to send them shows up
                // in a later write or in finish().
                held_.append(data);
                if (held_.size() < kCompressFrom)
                    return {};
                return start();
            case Mode::Gzip:
                return deflateOut(data, Z_SYNC_FLUSH);
            default:
                return inner_.write(data);
        }
    }

    Result<> sendFile(int fd, uint64_t offset, uint64_t length) override {
        decide();
        if (mode_ == Mode::Plain)
            return inner_.sendFile(fd, offset, length);
        return ResponseWriter::sendFile(fd, offset, length);  // through write
    }

    // Completes the answer: what was held back too small to compress goes
    // out as it is, a gzip stream gets its end.
    Result<> finish() {
        if (aborted_)
            return {};
        // The whole body stayed under kCompressFrom, so it leaves without Content-Encoding. If
        // nothing was ever written the mode is still Undecided and finish() does nothing.
        if (mode_ == Mode::Pending) {
            mode_ = Mode::Plain;
            return held_.empty() ? Result<>() : inner_.write(held_);
        }
        if (mode_ == Mode::Gzip)
            return deflateOut({}, Z_FINISH);
        return {};
    }

  private:
    enum class Mode { Undecided, Plain, Pending, Gzip };

    // At the first write, when the handler has set its headers.
    void decide() {
        if (mode_ != Mode::Undecided)
            return;
        Headers& h = inner_.header();
        std::string type = h.get("Content-Type");
        // 16 is the length of "application/json", so a charset after it does no harm.
        bool json =
            type.size() >= 16 && iequals(std::string_view(type).substr(0, 16), "application/json");
        bool compressible = json && (!inner_.wroteHeader() || inner_.status() == 200) &&
                            !h.has("Content-Length") && !h.has("Content-Range") &&
                            !h.has("Content-Encoding");
        mode_ = compressible ? Mode::Pending : Mode::Plain;
        // Added before the size is known, so a small answer that ends up unencoded carries Vary as
        // well.
        if (compressible)
            h.add("Vary", "Accept-Encoding");
    }

    Result<> start() {
        // 15 is zlib's largest window, and adding 16 asks for a gzip wrapper instead of a zlib
        // one.
        if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            // Out of memory: the answer still goes, unencoded.
            mode_ = Mode::Plain;
            return inner_.write(held_);
        }
        mode_ = Mode::Gzip;
        // Has to be set before deflateOut passes the first compressed bytes to inner_.
        inner_.header().set("Content-Encoding", "gzip");
        out_.resize(32 * 1024);
        std::string held = std::move(held_);
        held_.clear();
        return deflateOut(held, Z_SYNC_FLUSH);
    }

    Result<> deflateOut(std::string_view data, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = static_cast<uInt>(data.size());
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(out_.data());
            z_.avail_out = static_cast<uInt>(out_.size());
            int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR)
                return fail("gzip: deflate failed");
            size_t n = out_.size() - z_.avail_out;
            if (n > 0)
                CORVELLE_TRY(inner_.write(std::string_view(out_.data(), n)));
            // A full output buffer may mean more is waiting, so a flush is done only when room is
            // left over. Z_FINISH goes on until zlib reports the end of the stream.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0)
                return {};
        }
    }

    ResponseWriter& inner_;
    Mode mode_ = Mode::Undecided;
    bool aborted_ = false;
    std::string held_;
    z_stream z_{};
    std::vector<char> out_;
};

}  // namespace

std::string chooseEncoding(std::string_view acceptEncoding,
                           std::initializer_list<std::string_view> offered) {
    // The order of `offered` outranks the client's q-values: for {"br", "gzip"}, "gzip;q=1.0,
    // br;q=0.1" still gives br.
    for (std::string_view coding : offered) {
        if (allows(acceptEncoding, coding))
            return std::string(coding);
    }
    return {};
}

std::string gzipText(std::string_view text) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound is the upper limit for compressing this input in one call, so a single deflate
    // with Z_FINISH has enough room. The text is then cut to the bytes really produced.
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

bool takesGzip(const Request& r) {
    return !chooseEncoding(r.headers.get("Accept-Encoding"), {"gzip"}).empty();
}

HandlerFunc withGzipJson(HandlerFunc fn) {
    return [fn = std::move(fn)](ResponseWriter& w, Request& r, Data& d) -> Status {
        if (r.method == "HEAD" || !takesGzip(r))
            return fn(w, r, d);
        GzipJsonWriter gz(w);
        Status status = fn(gz, r, d);
        // An error from the handler itself takes precedence; a failure to finish is reported only
        // when there is none.
        if (auto finished = gz.finish(); !finished && !status.error)
            status.error = finished.error();
        return status;
    };
}

}  // namespace corvelle::fm::http
