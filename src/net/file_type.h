#pragma once

#include "util/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrel {

// What a download may put on disk. The first bytes of the body decide the type; a declared
// Content-Type only breaks ties between audio and video containers and raises `mime_mismatch`.

inline constexpr std::size_t sniff_sample_size = 512;

// The seven kinds of downloadable file.
enum class FileKind { audio, video, image, pdf, text, archive, other };

std::string_view file_kind_name(FileKind);
std::optional<FileKind> file_kind_from_name(std::string_view);
std::uint64_t file_kind_cap(FileKind);
// Archive and other need the app's approval (`net.types.request`); the rest are allowed.
bool file_kind_needs_approval(FileKind);

struct RecognisedType {
    std::string mime;
    std::string ext; // without dot; may be empty
    FileKind kind { FileKind::other };
    bool mime_mismatch { false };
    bool operator==(RecognisedType const&) const = default;
};

enum class TypeRefusal { executable, masked_html, empty };
std::string_view type_refusal_name(TypeRefusal);

using TypeVerdict = std::variant<RecognisedType, TypeRefusal>;

// Decides the type from at most the first 512 bytes and the declared Content-Type (may be empty).
TypeVerdict sniff(std::span<char const> sample, std::string_view content_type);

// EBADTYPE with `reason` the refusal's name and its message.
Error type_refusal_error(TypeRefusal);

// The destination rule of a download: forbidden extensions, length, characters, then the path
// rule. Gives the normalised relative path.
Result<std::string> check_download_rel(std::string_view rel);

// The effective size cap for `kind`, or EPERM when the kind needs an approval the app lacks.
// `approved_kinds` holds the app's approved `net_types` kinds ("archive", "other", "*").
Result<std::uint64_t> check_kind(
    FileKind kind, std::span<std::string const> approved_kinds, std::optional<std::uint64_t> max_bytes);

// The name the file is stored under once its type is known (passes `check_download_rel` again).
Result<std::string> final_rel(std::string_view normalized_rel, RecognisedType const&);

// ENOSPC when the volume of `directory` has fewer free bytes than `bytes` plus a 1 GiB margin; a
// failure to ask the system passes.
Result<void> check_disk_space(std::filesystem::path const& directory, std::uint64_t bytes);

// The comparison itself, for tests: "磁盘空间不足：需要约 4.0GB，可用 3.5GB".
Result<void> check_disk_space_with(std::uint64_t free_bytes, std::uint64_t bytes);

// x / 2^20 with one decimal and "MB" below 2^30, else x / 2^30 with one decimal and "GB".
std::string size_text(std::uint64_t bytes);

}
