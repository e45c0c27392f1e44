// One launcher per machine: an advisory record lock on a file in the
// temporary directory, and a System V message queue through which later
// launchers hand their activation byte to the running one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvelle::launcher {

// The launcher's instance name: names the lock file and the queue key file.
inline constexpr std::string_view instanceName = "com.vantor.corvelle.launcher";

// TMPDIR, or "/tmp" when it is empty.
std::string tempDir();

// An exclusive, non-waiting record lock over the whole of <dir>/<name>.lock.
class InstanceLock {
  public:
    // Fails when the file cannot be opened or another process holds the lock;
    // either way a launcher counts as running.
    static Result<InstanceLock> acquire(const std::string& dir, std::string_view name);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();
    // Unlocks, closes and deletes the lock file; failures are ignored.
    void release();

  private:
    InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// The queue key of a key file: low 8 bits of its device shifted left by 16,
// with the low 16 bits of its inode.
key_t queueKey(dev_t device, ino_t inode);

// Creates (and truncates) the key file <dir>/<name> with mode 0666 and
// derives the key from it.
Result<key_t> queueKeyFor(const std::string& dir, std::string_view name);

// Activation bytes.
inline constexpr unsigned char activatePlain = 1;
inline constexpr unsigned char activateRefresh = 2;

// The running launcher's end: removes any queue under the key, then creates
// it exclusively with permissions 0666.
Result<int> createQueue(key_t key);
// A later launcher's end: opens an existing queue only.
Result<int> openQueue(key_t key);
// Sends one type-1 message of one byte without waiting on a full queue.
Result<> sendActivation(int queue, unsigned char byte);
// Receives one message of at most one byte (blocking). A longer message, a
// removed queue or any other failure is an error.
Result<unsigned char> receiveActivation(int queue);

// Receives until a receive fails, handing each byte to `onByte`; returns the
// failure that ended it.
Error receiveLoop(int queue, const std::function<void(unsigned char)>& onByte);

}  // namespace corvelle::launcher
