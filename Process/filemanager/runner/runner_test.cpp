/*
 * Checks word splitting, command preparation and hook running. The splitting and ParseCommand
 * tests compare words and exact error texts. The RunHook tests start real processes: hooks and the
 * operation append lines to one trace file, whose content then shows what ran, in which order and
 * with which variables. A fixture gives each of these tests its own folder below the system's
 * temporary one, so they need that to be writable and a /bin/sh to exist.
 */
#include "Process/filemanager/runner/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Process/filemanager/scopedfs/scopedfs.h"

namespace corvelle::fm::runner {
namespace {

namespace stdfs = std::filesystem;

// The cases pin the less obvious rules: quoted and unquoted pieces join into one word, empty
// quotes give an empty word, a '#' inside a word is text, a comment ends at the newline, and
// operators pass through unchanged.
TEST(SplitWords, FollowsShellQuotingRules) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"ls \"my dir\"", {"ls", "my dir"}},
        {"  ls\t-l\r\n/tmp  ", {"ls", "-l", "/tmp"}},
        {"a'b c'd", {"ab cd"}},
        {"echo \"\" ''", {"echo", "", ""}},
        {"echo \"a\\\"b\\\\\"", {"echo", "a\"b\\"}},
        {"echo 'a\\b'", {"echo", "a\\b"}},
        {"echo a\\ b", {"echo", "a b"}},
        {"echo \\\xc3\xa9", {"echo", "\xc3\xa9"}},
        {"echo \"\xc3\xa9t\xc3\xa9\"", {"echo", "\xc3\xa9t\xc3\xa9"}},
        {"# comment\nls a#b #rest of line", {"ls", "a#b"}},
        {"x=1 a&&b |c {d}[e] %~^!?@$*()+<>:;,",
         {"x=1", "a&&b", "|c", "{d}[e]", "%~^!?@$*()+<>:;,"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        auto words = splitWords(c.line);
        // ASSERT rather than EXPECT, because *words may be read only after success.
        ASSERT_TRUE(words) << c.line << ": " << words.error().message();
        EXPECT_EQ(*words, c.words) << c.line;
    }
}

// Code points are printed in decimal: the bytes c3 a9 form 0xE9, hence 233, while the lone byte ff
// is replaced by U+FFFD, hence 65533. The same character is tried at the start of a word and
// inside one, since the text differs.
TEST(SplitWords, RefusesWithTheReason) {
    struct Case {
        std::string line;
        std::string error;
    } cases[] = {
        {"echo 'never closed", "EOF found when expecting closing quote."},
        {"echo \"never closed", "EOF found when expecting closing quote."},
        {"echo end\\", "EOF found after escape character"},
        {"echo \"a\\", "EOF found after escape character"},
        {"echo `id`", "Unknown rune: 96"},
        {"echo a`id`", "Uknown rune: 96"},
        {"echo \xc3\xa9", "Unknown rune: 233"},
        {"echo t\xc3\xa9", "Uknown rune: 233"},
        {"echo \x01", "Unknown rune: 1"},
        {"echo \xff", "Unknown rune: 65533"},
    };
    for (const auto& c : cases) {
        auto words = splitWords(c.line);
        ASSERT_FALSE(words) << c.line;
        EXPECT_EQ(words.error().message(), "error parsing command: " + c.error) << c.line;
    }
}

TEST(ParseCommand, ShellTakesTheWholeLine) {
    settings::Settings s;
    s.Shell = std::vector<std::string>{"/bin/sh", "-c"};
    // splitWords refuses backquotes, so success here shows that the line was not split.
    auto words = ParseCommand(s, "ls \"my dir\" `x`");
    ASSERT_TRUE(words) << words.error().message();
    EXPECT_EQ(*words, (std::vector<std::string>{"/bin/sh", "-c", "ls \"my dir\" `x`"}));
}

TEST(ParseCommand, FirstWordMustBeAnExecutable) {
    settings::Settings s;
    auto words = ParseCommand(s, "ls \"my dir\"");
    ASSERT_TRUE(words) << words.error().message();
    EXPECT_EQ(*words, (std::vector<std::string>{"ls", "my dir"}));  // the word, not the location

    auto missing = ParseCommand(s, "no-such-program-here x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "exec: \"no-such-program-here\": executable file not found in $PATH");

    std::string plain =
        stdfs::temp_directory_path() / ("corvelle-plain-" + std::to_string(::getpid()));
    std::ofstream(plain) << "data";
    // With no execute bit at all, the path is found but refused, which gives EACCES instead of
    // ENOENT.
    stdfs::permissions(plain, stdfs::perms::owner_read | stdfs::perms::owner_write);
    auto notExecutable = ParseCommand(s, plain);
    // Removed before the assertions, because a failed ASSERT leaves the test at once and the file
    // would stay behind.
    stdfs::remove(plain);
    ASSERT_FALSE(notExecutable);
    EXPECT_EQ(notExecutable.error().message(), "exec: \"" + plain + "\": permission denied");

    auto empty = ParseCommand(s, " \t ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "no command contained in ' \t '");

    auto broken = ParseCommand(s, "echo 'x");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(),
              "error parsing command: EOF found when expecting closing quote.");
}

class RunHookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = stdfs::temp_directory_path() /
              ("corvelle-runner-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by a broken-off run with the same process id would add its old lines to
        // the trace.
        stdfs::remove_all(dir);
        stdfs::create_directories(dir / "scope");
        user.Username = "ann";
        // Passed on as SCOPE unchanged, while FILE and DESTINATION are expected below the root of
        // Fs. The two differ here, so a mix-up would show in the trace.
        user.Scope = "/users/ann";
        user.Fs = scopedfs::NewOsFs((dir / "scope").string());
        trace = (dir / "trace").string();
        // Commands is an optional map; the tests index into it, so it must hold one first.
        settings.Commands.emplace();
    }
    void TearDown() override { stdfs::remove_all(dir); }

    // A hook line appending the hook variables to the trace file.
    std::string record() const {
        // The single quotes keep the script one word for splitWords, and leave the $ names to
        // /bin/sh, which expands them from its environment.
        return "/bin/sh -c 'echo \"$TRIGGER|$FILE|$DESTINATION|$SCOPE|$USERNAME\" >> " + trace +
               "'";
    }
    // A missing trace file reads as empty text, so an expected "" means that neither a hook nor
    // the operation wrote anything.
    std::string traceText() const {
        std::ifstream in(trace);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The text is copied into the function, which outlives the argument. The temporary stream
    // closes at the end of its statement, so the line is in the file before the next hook starts.
    std::function<Result<>()> appendOp(std::string text) const {
        return [this, text] {
            std::ofstream(trace, std::ios::app) << text << "\n";
            return Result<>();
        };
    }

    stdfs::path dir;
    std::string trace;
    users::User user;
    settings::Settings settings;
};

TEST_F(RunHookTest, RunsBeforeOperationAfterWithTheHookVariables) {
    (*settings.Commands)["before_rename"] = {record()};
    (*settings.Commands)["after_rename"] = {record(), record()};
    (*settings.Commands)["before_upload"] = {"false"};  // another event: not run
    Runner runner(&settings);
    ASSERT_TRUE(runner.RunHook(appendOp("op"), "rename", "/a.txt", "/sub/b.txt", user));
    std::string root = (dir / "scope").string();
    std::string vars = "|" + root + "/a.txt|" + root + "/sub/b.txt|/users/ann|ann\n";
    EXPECT_EQ(traceText(),
              "before_rename" + vars + "op\n" + "after_rename" + vars + "after_rename" + vars);
}

TEST_F(RunHookTest, DestinationDefaultsToTheScopeRoot) {
    (*settings.Commands)["before_delete"] = {record()};
    Runner runner(&settings);
    ASSERT_TRUE(runner.RunHook(appendOp("op"), "delete", "/gone", "", user));
    std::string root = (dir / "scope").string();
    EXPECT_EQ(traceText(), "before_delete|" + root + "/gone|" + root + "|/users/ann|ann\nop\n");
}

// The trace shows where each run ended: empty when a before command failed, "op\n" once the
// operation was reached. Where record() follows "false", its line would betray a run that went on
// after the failure.
TEST_F(RunHookTest, FirstFailureStopsEverythingAfterIt) {
    struct Case {
        std::vector<std::string> before;
        bool opFails;
        std::vector<std::string> after;
        std::string trace;
        std::string error;
    } cases[] = {
        {{"false", record()}, false, {record()}, "", "exit status 1"},
        {{"no-such-program-here"},
         false,
         {},
         "",
         "exec: \"no-such-program-here\": executable file not found in $PATH"},
        {{}, true, {record()}, "op\n", "operation failed"},
        {{}, false, {"false", record()}, "op\n", "exit status 1"},
        {{"/bin/sh -c 'kill -9 $$'"}, false, {}, "", "signal: KILL"},
    };
    for (const auto& c : cases) {
        // Each case compares the whole file, so the lines of the case before must go.
        stdfs::remove(trace);
        (*settings.Commands)["before_upload"] = c.before;
        (*settings.Commands)["after_upload"] = c.after;
        Runner runner(&settings);
        auto op = [&]() -> Result<> {
            std::ofstream(trace, std::ios::app) << "op\n";
            if (c.opFails)
                return fail("operation failed");
            return {};
        };
        auto r = runner.RunHook(op, "upload", "/f", "", user);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(traceText(), c.trace) << c.error;
    }
}

TEST_F(RunHookTest, TrailingAmpersandDoesNotWait) {
    // The hook waits for a file that only appears after RunHook has
    // returned; run blocking, it would give up and fail after ten seconds.
    std::string flag = (dir / "flag").string();
    std::string line = "/bin/sh -c 'for i in $(seq 100); do [ -e " + flag + " ] && echo " +
                       "$TRIGGER >> " + trace + " && exit 0; sleep 0.1; done; exit 1'  &";
    (*settings.Commands)["after_copy"] = {line};
    Runner runner(&settings);
    ASSERT_TRUE(runner.RunHook(appendOp("op"), "copy", "/a", "/b", user));
    // Only now can the hook's loop end with success; RunHook has already returned by this point.
    std::ofstream(flag) << "";
    // Looks up to 200 times, 50 ms apart, so a hook that never writes fails the test after about
    // ten seconds.
    for (int i = 0; i < 200 && traceText() != "op\nafter_copy\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(traceText(), "op\nafter_copy\n");
}

// Without a shell, echo would receive | and >> as plain words. The capital letters in the trace
// show that the pipe really ran.
TEST_F(RunHookTest, ShellRunsTheWholeLine) {
    settings.Shell = std::vector<std::string>{"/bin/sh", "-c"};
    (*settings.Commands)["before_upload"] = {"echo \"$TRIGGER\" | tr a-z A-Z >> " + trace};
    Runner runner(&settings);
    ASSERT_TRUE(runner.RunHook(appendOp("op"), "upload", "/a", "", user));
    EXPECT_EQ(traceText(), "BEFORE_UPLOAD\nop\n");
}

}  // namespace
}  // namespace corvelle::fm::runner
