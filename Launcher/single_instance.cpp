/*
 * Takes a file lock and passes single bytes between processes over a message queue. Both sides
 * reach the same queue by calling queueKeyFor with the same directory and name, because the key
 * comes from that file's device and inode. createQueue has to succeed before openQueue can find
 * anything; bytes sent after that surface in receiveLoop, which blocks until a receive fails. The
 * lock and the queue share no state here, so their order is up to the caller.
 */
#include "Launcher/single_instance.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/paths.h"

namespace corvelle::launcher {
namespace {

struct Message {
    long type;
    unsigned char byte[1];
};

}  // namespace

std::string tempDir() {
    const char* dir = std::getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

Result<InstanceLock> InstanceLock::acquire(const std::string& dir, std::string_view name) {
    std::string path = joinPath(dir, std::string(name) + ".lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return failErrno("open " + path, errno);
    // Zero l_start and l_len cover the file to its end, however long it grows. The lock belongs to
    // the process and drops when it closes any descriptor of this file, so fd stays open while the
    // lock is held.
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &lk) != 0) {
        int err = errno;
        ::close(fd);
        return failErrno("lock " + path, err);
    }
    return InstanceLock(fd, std::move(path));
}

// The source is left with -1, so its destructor closes nothing; closing the descriptor would drop
// the lock.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

void InstanceLock::release() {
    if (fd_ < 0)
        return;
    struct flock lk {};
    lk.l_type = F_UNLCK;
    lk.l_whence = SEEK_SET;
    ::fcntl(fd_, F_SETLK, &lk);
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

key_t queueKey(dev_t device, ino_t inode) {
    return static_cast<key_t>(((static_cast<uint32_t>(device) & 0xff) << 16) |
                              (static_cast<uint32_t>(inode) & 0xffff));
}

Result<key_t> queueKeyFor(const std::string& dir, std::string_view name) {
    std::string path = joinPath(dir, name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return failErrno("open " + path, errno);
    struct stat st {};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return failErrno("stat " + path, err);
    return queueKey(st.st_dev, st.st_ino);
}

Result<int> createQueue(key_t key) {
    // Removal discards unread messages. IPC_EXCL below then fails if the key is taken again in
    // between.
    int old = ::msgget(key, 0);
    if (old >= 0)
        ::msgctl(old, IPC_RMID, nullptr);
    int id = ::msgget(key, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0)
        return failErrno("msgget", errno);
    return id;
}

Result<int> openQueue(key_t key) {
    int id = ::msgget(key, 0);
    if (id < 0)
        return failErrno("msgget", errno);
    return id;
}

Result<> sendActivation(int queue, unsigned char byte) {
    Message m{1, {byte}};
    if (::msgsnd(queue, &m, 1, IPC_NOWAIT) != 0)
        return failErrno("msgsnd", errno);
    return {};
}

Result<unsigned char> receiveActivation(int queue) {
    Message m{};
    for (;;) {
        // Without MSG_NOERROR a longer message fails with E2BIG and stays queued, so another call
        // meets it again.
        ssize_t n = ::msgrcv(queue, &m, 1, 1, 0);
        if (n == 1)
            return m.byte[0];
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failErrno("msgrcv", errno);
        return fail("msgrcv: empty message");
    }
}

Error receiveLoop(int queue, const std::function<void(unsigned char)>& onByte) {
    for (;;) {
        auto byte = receiveActivation(queue);
        if (!byte)
            return byte.error();
        onByte(*byte);
    }
}

}  // namespace corvelle::launcher
