// Fuzz target of the autostart entry: any entry text yields a value or none without a fault, and
// for any executable path the entry written for it reads back as exactly its value.

#include "autostart/autostart.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    if (auto const value = nimbrel::autostart_entry_value(input)) {
        FUZZ_CHECK(!value->empty());
    }
    // The same bytes as an executable path (a path holds no NUL).
    if (input.find('\0') == std::string_view::npos) {
        std::string const value = nimbrel::autostart_value(std::filesystem::path(std::string(input)));
        std::string const entry = nimbrel::autostart_entry_text(value);
        auto const read = nimbrel::autostart_entry_value(entry);
        FUZZ_CHECK(read && *read == value, "%s\n", entry.c_str());
    }
    return 0;
}
