#pragma once

#include "util/error.h"

#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel {

// The XDG autostart entry as a file, for the desktop backend. Errors name the entry's path and
// keep the system's text ("…/autostart/nimbrel.desktop: Permission denied").
class AutostartFile {
public:
    explicit AutostartFile(std::filesystem::path file)
        : m_file(std::move(file))
    {
    }

    std::filesystem::path const& path() const { return m_file; }

    // None when there is no entry.
    Result<std::optional<std::string>> read() const;
    // Replaces the entry atomically (the same helper as config.json: a fresh temporary file, never
    // a fixed name a link could be planted under), creating the autostart folder when missing.
    Result<void> write(std::string const& text) const;
    // Removing an absent entry succeeds.
    Result<void> remove() const;

private:
    std::filesystem::path m_file;
};

}
