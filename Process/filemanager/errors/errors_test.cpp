/*
 * Pins the text and identity of the file manager's error values: a table walks through them, then
 * a few checks show that comparison follows the code and ignores the wording.
 */
#include "Process/filemanager/errors/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace corvelle::fm::errors {
namespace {

TEST(Errors, FixedTextsAndDistinctIdentities) {
    struct Case {
        const Error& value;
        const char* text;
    } cases[] = {
        {ErrEmptyKey, "empty key"},
        {ErrExist, "the resource already exists"},
        {ErrNotExist, "the resource does not exist"},
        {ErrEmptyPassword, "password is empty"},
        {ErrEmptyUsername, "username is empty"},
        {ErrEmptyRequest, "empty request"},
        {ErrScopeIsRelative, "scope is a relative path"},
        {ErrInvalidDataType, "invalid data type"},
        {ErrIsDirectory, "file is directory"},
        {ErrInvalidOption, "invalid option"},
        {ErrInvalidAuthMethod, "invalid auth method"},
    };
    std::set<int> codes;
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.message(), c.text);
        EXPECT_EQ(c.value.code().category(), category());
        codes.insert(c.value.code().value());
        EXPECT_TRUE(is(c.value, c.value));
    }
    // A code shared by two entries would leave the set smaller than the table.
    EXPECT_EQ(codes.size(), std::size(cases));
    // Identity, not text: a wrapped copy still is the value, an equal text is not.
    EXPECT_TRUE(is(ErrNotExist.wrap("get user"), ErrNotExist));
    // This Error has the same text but was made without the file manager's code, so it must not
    // match.
    EXPECT_FALSE(is(Error("the resource does not exist"), ErrNotExist));
    EXPECT_FALSE(is(ErrExist, ErrNotExist));
}

}  // namespace
}  // namespace corvelle::fm::errors
