/*
 * Tests the trimming of machine codes, the override variable and path joining. The machineCode
 * tests point CORVELLE_MACHINE_ID_FILE at files in a new temporary directory, so the result does
 * not depend on the machine's own id. The variable is shared by the whole process and is therefore
 * removed after use.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace corvelle {
namespace {

TEST(MachineCode, TrimsLineEndsThenWhiteSpace) {
    EXPECT_EQ(trimMachineCode("0123abcd\n"), "0123abcd");
    EXPECT_EQ(trimMachineCode("\r\n  0123abcd \t\n"), "0123abcd");
    EXPECT_EQ(trimMachineCode("ABC def"), "ABC def");
    EXPECT_EQ(trimMachineCode("\n\n"), "");
}

TEST(MachineCode, OverrideFileIsUsedAndMissingFileFails) {
    // mkdtemp writes the generated name over the X's, so this must be a writable array, not a
    // pointer to a literal.
    char dir[] = "/tmp/corvelle-mc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/machine-id";
    ASSERT_TRUE(writeFile(file, "  feedface\n"));
    setenv("CORVELLE_MACHINE_ID_FILE", file.c_str(), 1);
    auto code = machineCode();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, "feedface");
    setenv("CORVELLE_MACHINE_ID_FILE", (file + ".missing").c_str(), 1);
    auto missing = machineCode();
    unsetenv("CORVELLE_MACHINE_ID_FILE");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST(MachineCode, EmptyFileIdentifiesNothing) {
    char dir[] = "/tmp/corvelle-mc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/machine-id";
    for (const char* content : {"", "\n", " \t\r\n"}) {
        ASSERT_TRUE(writeFile(file, content));
        setenv("CORVELLE_MACHINE_ID_FILE", file.c_str(), 1);
        auto code = machineCode();
        // Removed before the assertions, since a failed ASSERT leaves the test at once.
        unsetenv("CORVELLE_MACHINE_ID_FILE");
        // The message with its *code is evaluated only if the assertion fails, that is, when code
        // holds a value.
        ASSERT_FALSE(code) << "content: \"" << content << "\" gave \"" << *code << "\"";
        EXPECT_NE(code.error().message().find("holds no machine id"), std::string::npos);
    }
}

TEST(Paths, JoinAndInstallDir) {
    EXPECT_EQ(joinPath("/a", "b"), "/a/b");
    EXPECT_EQ(joinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(joinPath("", "b"), "b");
    auto dir = installDir();
    ASSERT_TRUE(dir);
    EXPECT_FALSE(dir->empty());
}

}  // namespace
}  // namespace corvelle
