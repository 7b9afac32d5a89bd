#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// One entry of the manifest's `icons`; a missing `src` reads as the empty text.
struct RawIcon {
    std::string src;
    std::optional<std::string> sizes;
    std::optional<std::string> type;
};

// The shell's extension member `nimbrel`.
struct NimbrelExt {
    std::optional<std::string> min_shell_version;
    std::vector<std::string> permissions;
    std::vector<std::string> hosts; // `net.hosts`
};

// The members of a web app manifest that the shell reads; everything else is ignored.
struct ManifestDocument {
    std::optional<std::string> name;
    std::optional<std::string> short_name;
    std::optional<std::string> id;
    std::optional<std::string> start_url;
    std::vector<RawIcon> icons;
    std::optional<NimbrelExt> nimbrel;
};

// Reads a manifest: a JSON object without repeated members, whose known members have their types.
// The error is the reader's description (the caller puts its own prefix in front).
std::expected<ManifestDocument, std::string> parse_manifest_document(std::string_view text);

}
