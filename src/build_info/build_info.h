#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// Fixed at build time; shown by --version, the about record and the bridge.
struct BuildInfo {
    static constexpr std::string_view name = "Nimbrel";
    static constexpr std::string_view version = "0.4.0";
    static constexpr std::string_view bridge = "0.4";
    static constexpr std::string_view repo = "https://github.com/nimbrel/nimbrel";

    std::string_view commit;
    bool dirty;
    std::string_view commit_at;
    std::string_view built;
    std::string_view profile;
    std::string_view target;
};

// Defined in the generated build-information source linked into the executables.
BuildInfo const& build_info();

std::string version_text(BuildInfo const&);

}
