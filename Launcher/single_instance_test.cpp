/*
 * Exercises the lock and the queue against the real kernel, in a new temporary directory for each
 * fixture test. Lock conflicts are probed from a forked child, while the queue test sends and
 * receives within one process. Queue ids are collected in queues_ because System V queues outlive
 * the process, and TearDown removes them.
 */
#include "Launcher/single_instance.h"

#include <fcntl.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace corvelle::launcher {
namespace {

class SingleInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/launcher-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        for (int q : queues_)
            ::msgctl(q, IPC_RMID, nullptr);
        std::filesystem::remove_all(dir_);
    }
    // Whether another process gets the lock (record locks are per process).
    bool otherProcessLocks() {
        // The child leaves through _exit, so it runs neither destructors nor TearDown, and its
        // lock ends with it. Status 0 reports that it got the lock.
        pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(InstanceLock::acquire(dir_, "name") ? 0 : 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string dir_;
    std::vector<int> queues_;
};

TEST_F(SingleInstance, LockExcludesOthersUntilReleasedAndStaleFileIsTaken) {
    // A lock file left behind by a launcher that died holds no lock.
    ASSERT_TRUE(std::filesystem::exists(dir_) &&
                ::close(::creat((dir_ + "/name.lock").c_str(), 0600)) == 0);
    auto lock = InstanceLock::acquire(dir_, "name");
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(otherProcessLocks());
    lock->release();
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/name.lock"));
    EXPECT_TRUE(otherProcessLocks());
}

TEST_F(SingleInstance, UnwritableDirectoryCountsAsRunning) {
    EXPECT_FALSE(InstanceLock::acquire(dir_ + "/missing", "name"));
}

TEST(QueueKey, DeviceLowByteAndInodeLowWord) {
    // 0x1234 keeps 0x34 and 0xabcdef keeps 0xcdef: 0x34 << 16 | 0xcdef = 0x34cdef.
    EXPECT_EQ(queueKey(0x1234, 0xabcdef), 0x34cdef);
    EXPECT_EQ(queueKey(0, 1), 1);
}

TEST_F(SingleInstance, StaleQueueIsReplacedAndMessagesAreOneByte) {
    auto key = queueKeyFor(dir_, "name");
    ASSERT_TRUE(key);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/name").c_str(), &st), 0);
    EXPECT_EQ(*key, queueKey(st.st_dev, st.st_ino));
    EXPECT_FALSE(openQueue(*key)) << "no queue yet";

    auto stale = createQueue(*key);
    ASSERT_TRUE(stale);
    queues_.push_back(*stale);
    ASSERT_TRUE(sendActivation(*stale, 9));
    // The next first launcher removes the old queue with its message.
    auto fresh = createQueue(*key);
    ASSERT_TRUE(fresh);
    queues_.push_back(*fresh);
    EXPECT_NE(*fresh, *stale);
    auto sender = openQueue(*key);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sendActivation(*sender, activatePlain));
    ASSERT_TRUE(sendActivation(*sender, activateRefresh));
    // Two payload bytes exceed the one-byte receive, which is what ends receiveLoop; with short
    // messages alone it would block on the emptied queue. Bytes 1 and 2 arrive first, and the
    // activatePlain sent afterwards stays unread.
    struct {
        long type;
        char bytes[2];
    } longer{1, {2, 2}};
    ASSERT_EQ(::msgsnd(*sender, &longer, 2, 0), 0);
    ASSERT_TRUE(sendActivation(*sender, activatePlain));

    std::vector<int> got;
    Error ended = receiveLoop(*fresh, [&](unsigned char b) { got.push_back(b); });
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(ended.is(std::errc::argument_list_too_long)) << ended.message();
}

}  // namespace
}  // namespace corvelle::launcher
