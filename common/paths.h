// Where the programs live and what identifies the machine.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace corvelle {

// Resolved path of the running executable.
Result<std::string> executablePath();

// Directory of the running executable: where Process, syncthing, conf/,
// the port file and the log files are.
Result<std::string> installDir();

// The machine code: /var/lib/dbus/machine-id, or /etc/machine-id when the first
// cannot be read, with line ends and surrounding white space trimmed.
// CORVELLE_MACHINE_ID_FILE names another source file (tests, several nodes on
// one machine).
Result<std::string> machineCode();

// Trims line ends from both ends, then other surrounding white space.
std::string trimMachineCode(std::string_view raw);

// The database directory: fixed per operating system; CORVELLE_DB_DIR
// overrides it for tests and local runs.
std::string databaseDir();

// Reads a whole small file.
Result<std::string> readFile(const std::string& path);

// Writes a file with the given mode (subject to the umask), truncating it.
Result<> writeFile(const std::string& path, std::string_view content, unsigned mode = 0666);

// a + "/" + b, without doubling the separator.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace corvelle
