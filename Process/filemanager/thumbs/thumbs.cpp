/*
 * Turns an open picture into a small WebP image through the libvips function table, and keeps the
 * results as files in a directory of bounded size. fitEdge() and key() are plain functions that
 * give the edge and the cache name; make() neither reads nor fills the cache, so looking up,
 * making and storing are separate steps for the caller. make() does not take a job itself either:
 * the caller holds one from job() around it. The job counters and the cache state have a mutex
 * each, so waiting for a job never blocks a cache lookup.
 */
#include "Process/filemanager/thumbs/thumbs.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include "Process/filemanager/thumbs/libvips.h"

namespace corvelle::fm::thumbs {

namespace {

constexpr std::string_view kSuffix = ".webp";

// The loaders used, by the class names libvips gives them.
constexpr std::array<std::string_view, 7> kLoaders = {
    "VipsForeignLoadJpegSource",  "VipsForeignLoadPngSource", "VipsForeignLoadWebpSource",
    "VipsForeignLoadNsgifSource", "VipsForeignLoadGifSource", "VipsForeignLoadTiffSource",
    "VipsForeignLoadSvgSource"};

bool permittedLoader(std::string_view name) {
    return std::find(kLoaders.begin(), kLoaders.end(), name) != kLoaders.end();
}

// libvips' error text (and clears it for the next operation of this thread).
std::string vipsError(const LibVips& v) {
    // Copied before the clear, because the returned text lives in libvips' own buffer.
    std::string text = v.vips_error_buffer();
    v.vips_error_clear();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Drops a GObject reference when it goes out of scope.
struct Unref {
    const LibVips* v;
    void* object;
    ~Unref() {
        if (object)
            v->g_object_unref(object);
    }
};

// libvips' buffers of this thread are freed when the job ends, since the
// handler threads that make thumbnails come and go.
struct ThreadBuffers {
    const LibVips* v;
    ~ThreadBuffers() { v->vips_thread_shutdown(); }
};

}  // namespace

int fitEdge(std::string_view requested) {
    int value = 0;
    // from_chars takes no leading space or plus sign, and the ptr check refuses trailing text such
    // as "96px". A number too large for int sets ec, so it gets 256 like other malformed input,
    // not the largest edge.
    auto [ptr, ec] = std::from_chars(requested.data(), requested.data() + requested.size(), value);
    if (requested.empty() || ec != std::errc() || ptr != requested.data() + requested.size() ||
        value <= 0) {
        return 256;
    }
    // Relies on kEdges being in ascending order: 129 passes over 128 and gives 256.
    for (int edge : kEdges) {
        if (edge >= value)
            return edge;
    }
    return kEdges.back();
}

std::string key(std::string_view name, const struct stat& st, int edge) {
    // The first line is part of every key, so changing it makes all thumbnails cached so far
    // unreachable; they then age out by the size bound.
    std::string text = "thumb 1\n";
    text += name;
    text += '\n';
    for (long long n :
         {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
          static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
          static_cast<long long>(st.st_size), static_cast<long long>(edge)}) {
        text += std::to_string(n);
        // The separator keeps neighbouring numbers apart: without it 1 and 23 would hash like 12
        // and 3.
        text += ' ';
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Half of the 32-byte digest is used, two digits a byte, high half first: a byte of 0x4f
    // becomes "4f".
    for (size_t i = 0; i < 16; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

Thumbnails::Thumbnails(Options options) : o_(std::move(options)) {}

// A moved-from Job has no owner and gives nothing back, so each place taken in job() is returned
// once. The lock is released before the notify, so the woken waiter does not run straight into a
// held mutex.
Thumbnails::Job::~Job() {
    if (!owner_)
        return;
    {
        std::lock_guard lock(owner_->jobsMutex_);
        --owner_->running_;
    }
    owner_->jobsFree_.notify_one();
}

std::optional<Thumbnails::Job> Thumbnails::job() {
    std::unique_lock lock(jobsMutex_);
    if (running_ >= o_.jobs) {
        if (waiting_ >= o_.waiting)
            return std::nullopt;
        // wait_for releases the mutex while it sleeps, so waiting_ is what lets later callers see
        // this one and be refused. It is lowered on both outcomes, before the result is looked at.
        ++waiting_;
        // A job stuck on a slow disk must not hold its waiters for good.
        bool free =
            jobsFree_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ < o_.jobs; });
        --waiting_;
        // The result is the condition's value at the end of the wait, so a place freed just at the
        // deadline is still taken.
        if (!free)
            return std::nullopt;
    }
    // Raised under the same lock as the check above, so two callers cannot both take the last
    // place.
    ++running_;
    return Job(*this);
}

Result<std::string> Thumbnails::make(scopedfs::File& file, int edge) {
    auto loaded = LoadLibVips();
    if (!loaded)
        return fail(loaded.error());
    const LibVips& v = **loaded;
    // Declared before the Unref guards, so it is destroyed last: the objects are released first,
    // then the thread's buffers.
    ThreadBuffers buffers{&v};

    VipsSource* source = v.vips_source_new_from_descriptor(file.fd());
    if (source == nullptr)
        return fail("thumbnail: " + vipsError(v));
    Unref sourceRef{&v, source};
    const char* loader = v.vips_foreign_find_load_source(source);
    if (loader == nullptr || !permittedLoader(loader)) {
        // Whatever text the search left is dropped, or it would turn up in the message of a later
        // failure.
        v.vips_error_clear();
        return fail("thumbnail: not a picture", std::make_error_code(std::errc::not_supported));
    }
    {
        // The header only: nothing is decoded yet.
        VipsImage* header = v.vips_image_new_from_source(source, "", nullptr);
        if (header == nullptr) {
            return fail("thumbnail: " + vipsError(v), std::make_error_code(std::errc::bad_message));
        }
        // Released at the end of this block, before the thumbnail is made from the same source.
        Unref headerRef{&v, header};
        // Widened before multiplying: 100,000 × 100,000 is 10,000,000,000, which does not fit an
        // int.
        uint64_t pixels = static_cast<uint64_t>(v.vips_image_get_width(header)) *
                          static_cast<uint64_t>(v.vips_image_get_height(header));
        if (pixels > o_.maxPixels) {
            return fail("thumbnail: " + std::to_string(pixels) + " pixels, more than allowed",
                        std::make_error_code(std::errc::value_too_large));
        }
    }
    VipsImage* thumb = nullptr;
    // Fits the square, never enlarged; turned upright by its orientation tag.
    // The loader (given its options here: thumbnail's own "fail_on" does
    // not reach it) stops at the first serious error or truncation instead
    // of making a picture of what it could read.
    if (v.vips_thumbnail_source(source, &thumb, edge, "height", edge, "size", VIPS_SIZE_DOWN,
                                "option_string", "fail_on=error", nullptr) != 0) {
        return fail("thumbnail: " + vipsError(v), std::make_error_code(std::errc::bad_message));
    }
    Unref thumbRef{&v, thumb};
    void* buffer = nullptr;
    size_t length = 0;
    if (v.vips_webpsave_buffer(thumb, &buffer, &length, "Q", 75, "strip", TRUE, nullptr) != 0)
        return fail("thumbnail: " + vipsError(v), std::make_error_code(std::errc::bad_message));
    // Copied so that libvips' buffer can be freed here, with GLib's own g_free, and the caller
    // gets an ordinary string.
    std::string out(static_cast<const char*>(buffer), length);
    v.g_free(buffer);
    return out;
}

// Call with cacheMutex_ held, as cached() and store() do. The first success opens the directory
// and sums up its files; later calls return the same object. After a failure fs_ is still empty,
// so the next call tries again.
Result<scopedfs::FileSystem*> Thumbnails::cacheFs() {
    if (fs_)
        return fs_.get();
    if (::mkdir(o_.dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failErrno("mkdir " + o_.dir, errno);
    auto fs = scopedfs::NewOsFs(o_.dir);
    auto entries = fs->readDir("/");
    if (!entries)
        return fail(entries.error());
    uint64_t total = 0;
    for (const auto& e : *entries) {
        if (scopedfs::isTemporaryName(e.name)) {
            (void)fs->remove("/" + e.name);  // left by a stopped writer
            continue;
        }
        if (S_ISREG(e.info.st_mode))
            total += static_cast<uint64_t>(e.info.st_size);
    }
    // Set only after the listing succeeded, so that a set fs_ always comes with a counted total_.
    fs_ = std::move(fs);
    total_ = total;
    return fs_.get();
}

Result<std::optional<std::string>> Thumbnails::cached(const std::string& key) {
    std::shared_ptr<scopedfs::FileSystem> fs;
    {
        std::lock_guard lock(cacheMutex_);
        auto made = cacheFs();
        if (!made)
            return fail(made.error());
        // Sharing ownership lets the file be read after the lock is released, so a slow read does
        // not hold up other requests.
        fs = fs_;
    }
    auto file = fs->open("/" + key + std::string(kSuffix), O_RDONLY);
    if (!file) {
        // Also the outcome when store() removed the file in the meantime: an ordinary miss, not an
        // error.
        if (file.error().is(std::errc::no_such_file_or_directory))
            return std::optional<std::string>();
        return fail(file.error());
    }
    std::string data;
    char buf[64 * 1024];
    for (;;) {
        auto n = file->read(buf, sizeof buf);
        if (!n)
            return fail(n.error());
        if (*n == 0)
            break;
        data.append(buf, *n);
    }
    return std::optional<std::string>(std::move(data));
}

Result<> Thumbnails::store(const std::string& key, std::string_view data) {
    // Held through writing and trimming, so that total_ and the directory change together.
    std::lock_guard lock(cacheMutex_);
    auto made = cacheFs();
    if (!made)
        return fail(made.error());
    scopedfs::FileSystem& fs = **made;
    std::string name = "/" + key + std::string(kSuffix);
    // A thumbnail already under this key is about to be replaced; its size is taken off so that
    // the key is counted once.
    uint64_t replaced = 0;
    if (auto st = fs.stat(name); st)
        replaced = static_cast<uint64_t>(st->st_size);
    auto writer = fs.createWriter(name, 0600);
    if (!writer)
        return fail(writer.error());
    CORVELLE_TRY((*writer)->write(data));
    CORVELLE_TRY((*writer)->commit());
    // The min keeps the unsigned subtraction from wrapping when the count is below the replaced
    // size. With 6000 counted, 3000 replaced and 3500 written, the new total is 6500. A failed
    // write or commit returns earlier and leaves the count alone.
    total_ = total_ - std::min(total_, replaced) + data.size();
    if (total_ <= o_.maxBytes)
        return {};
    // Over the bound: the oldest go until a quarter is free again, so that
    // the directory is not listed for every new thumbnail.
    auto entries = fs.readDir("/");
    if (!entries)
        return fail(entries.error());
    std::vector<const scopedfs::DirEntry*> files;
    // Counted afresh from the listing, which also corrects any drift in total_.
    uint64_t total = 0;
    for (const auto& e : *entries) {
        if (S_ISREG(e.info.st_mode) && e.name.ends_with(kSuffix)) {
            files.push_back(&e);
            total += static_cast<uint64_t>(e.info.st_size);
        }
    }
    // Oldest first; nanoseconds decide between files of the same second.
    std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) {
        const auto &ta = a->info.st_mtim, &tb = b->info.st_mtim;
        return ta.tv_sec != tb.tv_sec ? ta.tv_sec < tb.tv_sec : ta.tv_nsec < tb.tv_nsec;
    });
    // With a bound of 10,000 the target is 7,500: four files of 3,000 make 12,000, and removing
    // two leaves 6,000.
    uint64_t target = o_.maxBytes / 4 * 3;
    for (const auto* e : files) {
        if (total <= target)
            break;
        // A file that could not be removed stays in the total, and the next oldest is tried.
        if (fs.remove("/" + e->name))
            total -= static_cast<uint64_t>(e->info.st_size);
    }
    total_ = total;
    return {};
}

}  // namespace corvelle::fm::thumbs
