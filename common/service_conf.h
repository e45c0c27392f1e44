// service.yaml: the configuration file shared by Service and Launcher.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvelle {

struct Conf {
    std::string DataDir;     // data_dir
    bool IsLogging = false;  // is_logging
    std::string Os;          // os
    bool operator==(const Conf&) const = default;
};

// install directory + "/conf/service.yaml"
std::string confPath(std::string_view installDir);

// Decodes the YAML text. Unknown keys are ignored, missing keys stay empty;
// a value of the wrong kind, or a document that is not a mapping, is an error.
Result<Conf> parseConf(std::string_view yaml);

// The three keys in order, one line each; strings plain where YAML allows it
// and double-quoted otherwise (an empty string as ""), booleans true/false.
std::string encodeConf(const Conf& conf);

// A YAML scalar for a string: plain when that reads back as the same string.
std::string yamlScalar(std::string_view value);

}  // namespace corvelle
