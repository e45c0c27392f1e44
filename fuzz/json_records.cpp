// The decoders of the records the file manager stores (users, share links,
// global settings, the local service settings), reading the text as the
// stores do (json::parse, then <Record>FromJson). Any text decodes or fails
// cleanly; a decoded record written and read back is the same record.
#include <cstdint>
#include <string>
#include <string_view>

#include "Process/filemanager/settings/settings.h"
#include "Process/filemanager/share/share.h"
#include "Process/filemanager/users/users.h"
#include "Process/vantor/settings.h"
#include "common/json.h"
#include "fuzz/check.h"

using namespace corvelle;

namespace {

// Decodes, then checks that the stored form survives another round trip.
template <class Decode>
void roundTrip(std::string_view text, Decode decode) {
    auto value = json::parse(text);
    if (!value)
        return;
    auto record = decode(*value);
    if (!record)
        return;
    std::string stored = json::write(ToJson(*record));
    auto reread = json::parse(stored);
    FUZZ_CHECK(reread.has_value());
    auto again = decode(*reread);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::write(ToJson(*again)) == stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            roundTrip(text, fm::users::UserFromJson);
            break;
        case 1:
            roundTrip(text, fm::share::LinkFromJson);
            break;
        case 2:
            roundTrip(text, fm::settings::SettingsFromJson);
            break;
        case 3:
            roundTrip(text, vantor::SettingsFromJson);
            break;
    }
    return 0;
}
