// Error values of the file manager. Each is one fixed error value with a fixed
// text; callers compare by identity through the error code (`is`), never by text.
#pragma once

#include <system_error>

#include "common/result.h"

namespace corvelle::fm::errors {

enum class Code {
    EmptyKey = 1,
    Exist,
    NotExist,
    EmptyPassword,
    EmptyUsername,
    EmptyRequest,
    ScopeIsRelative,
    InvalidDataType,
    IsDirectory,
    InvalidOption,
    InvalidAuthMethod,
};

const std::error_category& category();
std::error_code make_error_code(Code code);

extern const Error ErrEmptyKey;           // "empty key"
extern const Error ErrExist;              // "the resource already exists"
extern const Error ErrNotExist;           // "the resource does not exist"
extern const Error ErrEmptyPassword;      // "password is empty"
extern const Error ErrEmptyUsername;      // "username is empty"
extern const Error ErrEmptyRequest;       // "empty request"
extern const Error ErrScopeIsRelative;    // "scope is a relative path"
extern const Error ErrInvalidDataType;    // "invalid data type"
extern const Error ErrIsDirectory;        // "file is directory"
extern const Error ErrInvalidOption;      // "invalid option"
extern const Error ErrInvalidAuthMethod;  // "invalid auth method"

// True when err is the fixed value `value` (same error code).
bool is(const Error& err, const Error& value);

}  // namespace corvelle::fm::errors

template <>
struct std::is_error_code_enum<corvelle::fm::errors::Code> : std::true_type {};
