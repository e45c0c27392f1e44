/*
 * Builds the file manager's fixed error values and the std::error_category behind them. One
 * function maps a code to its text, and both the category and the ready-made Error values draw on
 * it, so the two wordings cannot drift apart. Comparison goes through the error code, whose
 * category is a single shared object.
 */
#include "Process/filemanager/errors/errors.h"

#include <string>

namespace corvelle::fm::errors {

namespace {

const char* text(Code code) {
    switch (code) {
        case Code::EmptyKey:
            return "empty key";
        case Code::Exist:
            return "the resource already exists";
        case Code::NotExist:
            return "the resource does not exist";
        case Code::EmptyPassword:
            return "password is empty";
        case Code::EmptyUsername:
            return "username is empty";
        case Code::EmptyRequest:
            return "empty request";
        case Code::ScopeIsRelative:
            return "scope is a relative path";
        case Code::InvalidDataType:
            return "invalid data type";
        case Code::IsDirectory:
            return "file is directory";
        case Code::InvalidOption:
            return "invalid option";
        case Code::InvalidAuthMethod:
            return "invalid auth method";
    }
    // Reached for a number outside the enum, which message() can pass on because it casts whatever
    // int it is given.
    return "unknown file manager error";
}

class Category : public std::error_category {
  public:
    const char* name() const noexcept override { return "filemanager"; }
    std::string message(int value) const override { return text(static_cast<Code>(value)); }
};

Error make(Code code) {
    return Error(text(code), make_error_code(code));
}

}  // namespace

const std::error_category& category() {
    // std::error_category compares by address, so a second instance would make equal codes differ.
    // Being function-local, it is also built in time for the constants below, whose initialisers
    // call it.
    static const Category instance;
    return instance;
}

std::error_code make_error_code(Code code) {
    return {static_cast<int>(code), category()};
}

const Error ErrEmptyKey = make(Code::EmptyKey);
const Error ErrExist = make(Code::Exist);
const Error ErrNotExist = make(Code::NotExist);
const Error ErrEmptyPassword = make(Code::EmptyPassword);
const Error ErrEmptyUsername = make(Code::EmptyUsername);
const Error ErrEmptyRequest = make(Code::EmptyRequest);
const Error ErrScopeIsRelative = make(Code::ScopeIsRelative);
const Error ErrInvalidDataType = make(Code::InvalidDataType);
const Error ErrIsDirectory = make(Code::IsDirectory);
const Error ErrInvalidOption = make(Code::InvalidOption);
const Error ErrInvalidAuthMethod = make(Code::InvalidAuthMethod);

// Number and category must both match, so a 3 from another category is not ErrNotExist.
bool is(const Error& err, const Error& value) {
    return err.code() == value.code();
}

}  // namespace corvelle::fm::errors
