/*
 * Drives the limiter with a hand-moved clock, so that waits of seconds are checked exactly and
 * without sleeping, and checks clientAddress against a table of inputs. The limiter tests set
 * small limits and leave the address empty where only the name's count should matter.
 */
#include "Process/filemanager/http/login_limit.h"

#include <gtest/gtest.h>

namespace corvelle::fm::http {
namespace {

using namespace std::chrono_literals;

// The function handed out reads `now` through `this`, so advancing the field moves the limiter's
// time; the clock must therefore outlive the limiter and stay in place.
struct FakeClock {
    LoginLimiter::Clock::time_point now{std::chrono::hours(1)};
    std::function<LoginLimiter::Clock::time_point()> fn() {
        return [this] { return now; };
    }
};

TEST(LoginLimiter, DelayDoublesAfterTheFreeFailuresOfAName) {
    FakeClock clock;
    LoginLimiter limiter({.freePerName = 3, .firstDelay = 2s, .longestDelay = 10s}, clock.fn());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(limiter.retryAfter("ann", ""), 0) << i;
        limiter.failed("ann", "");
    }
    // Each failure past the free ones doubles the wait, up to the longest.
    for (int64_t expected : {2, 4, 8, 10, 10}) {
        EXPECT_EQ(limiter.retryAfter("ann", ""), expected);
        EXPECT_EQ(limiter.retryAfter("bob", ""), 0);  // other names are not held back
        // Half a second into a 2 s wait, 1500 ms remain, and (1500 + 999) / 1000 is again 2.
        clock.now += 500ms;
        EXPECT_EQ(limiter.retryAfter("ann", ""), expected);  // rounded up
        // Lands exactly on the deadline, which already counts as over.
        clock.now += std::chrono::seconds(expected) - 500ms;
        EXPECT_EQ(limiter.retryAfter("ann", ""), 0);
        limiter.failed("ann", "");
    }
    limiter.succeeded("ann");
    EXPECT_EQ(limiter.retryAfter("ann", ""), 0);
}

TEST(LoginLimiter, AddressesCountAcrossNamesAndSurviveSuccess) {
    FakeClock clock;
    LoginLimiter limiter({.freePerName = 5, .freePerAddress = 4, .firstDelay = 1s}, clock.fn());
    // Four names fail once each, under their own limit of 5, so the wait below can come only from
    // the address.
    for (int i = 0; i < 4; ++i)
        limiter.failed("name" + std::to_string(i), "203.0.113.1");
    EXPECT_EQ(limiter.retryAfter("anyone", "203.0.113.1"), 1);
    EXPECT_EQ(limiter.retryAfter("anyone", "203.0.113.2"), 0);
    EXPECT_EQ(limiter.retryAfter("anyone", ""), 0);  // unknown address: only the name counts
    limiter.succeeded("name0");
    EXPECT_EQ(limiter.retryAfter("name0", "203.0.113.1"), 1);
}

TEST(LoginLimiter, FailuresAreForgottenAndTheTableStaysBounded) {
    FakeClock clock;
    LoginLimiter limiter({.freePerName = 1, .firstDelay = 1s, .memory = 60s, .maxTracked = 3},
                         clock.fn());
    limiter.failed("old", "");
    clock.now += 61s;
    // With the first failure still counted there would be two, and the wait would be 2 s.
    limiter.failed("old", "");  // the first failure is forgotten: one failure, one delay
    EXPECT_EQ(limiter.retryAfter("old", ""), 1);
    // Past the bound the oldest entries go first.
    for (std::string name : {"a", "b", "c"}) {
        // The step gives each entry a different time, so "old" is clearly the oldest when "c"
        // makes four entries against a bound of three.
        clock.now += 1ms;
        limiter.failed(name, "");
    }
    EXPECT_EQ(limiter.retryAfter("old", ""), 0);
    EXPECT_EQ(limiter.retryAfter("c", ""), 1);
}

TEST(ClientAddress, TrustsForwardedForOnlyFromTheLoopback) {
    struct Case {
        const char* remote;
        const char* forwardedFor;
        const char* expected;
    };
    // An unreadable last entry gives an empty result; the readable one before it is not used
    // instead.
    for (const auto& c : std::initializer_list<Case>{
             {"198.51.100.4:5000", "", "198.51.100.4"},
             {"198.51.100.4:5000", "203.0.113.9", "198.51.100.4"},  // a direct client's claim
             {"[2001:db8::1]:443", "203.0.113.9", "2001:db8::1"},
             {"127.0.0.1:40000", "203.0.113.9", "203.0.113.9"},  // the tunnel
             {"127.0.0.1:40000", "10.0.0.1, 203.0.113.9", "203.0.113.9"},
             {"[::1]:40000", "10.0.0.1,2001:db8::7", "2001:db8::7"},
             {"127.0.0.1:40000", "", ""},
             {"127.0.0.1:40000", "203.0.113.9, not-an-address", ""},
         }) {
        EXPECT_EQ(clientAddress(c.remote, c.forwardedFor), c.expected)
            << c.remote << " " << c.forwardedFor;
    }
}

}  // namespace
}  // namespace corvelle::fm::http
