/*
 * Decides what a download is, whether it is allowed, how large it may be and what it is stored as.
 * sniff classifies the first bytes of the body into a RecognisedType or a refusal, and its result
 * feeds the rest: check_kind turns the kind into a size cap or a permission error, and final_rel
 * fits the file name to the recognised type. The destination passes check_download_rel, which
 * final_rel applies again because it may have changed the name. The functions share no mutable
 * state; constant tables and limits hold the policy.
 */
#include "net/file_type.h"

#include "util/path_rules.h"
#include "util/text.h"
#include "util/utf8.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

namespace nimbrel {

namespace {

constexpr std::uint64_t mib = 1024ull * 1024;
constexpr std::uint64_t gib = 1024ull * mib;
constexpr std::size_t max_rel_chars = 200;
// Counted in bytes, unlike max_rel_chars, which counts code points. A segment of 66 three-byte
// characters (198 bytes) fits, one of 67 (201 bytes) does not.
constexpr std::size_t max_segment_bytes = 200;

// Entries are lower case and without the dot, the form in which check_download_rel passes the
// extension. The array size is part of the type, so adding an entry means raising the count as
// well.
constexpr std::array<std::string_view, 51> forbidden_extensions { "exe", "dll", "sys", "scr", "com", "bat", "cmd",
    "ps1", "psm1", "psd1", "vbs", "vbe", "js", "mjs", "jse", "wsf", "wsh", "hta", "msi", "msp", "cpl", "lnk", "reg",
    "inf", "url", "scf", "jar", "sh", "bash", "zsh", "py", "rb", "pl", "php", "asp", "aspx", "jsp", "cgi", "svg", "iso",
    "img", "vhd", "vhdx", "msix", "appx", "appxbundle", "docm", "xlsm", "pptm", "xlam", "dotm" };

#if !defined(_WIN32)
// This platform's own ways to run something: launchers, executables and libraries, self-running
// installers and packages, shell scripts. Refused beside the list above, which holds everywhere.
constexpr std::array<std::string_view, 13> platform_forbidden_extensions { "desktop", "appimage", "so", "run", "deb",
    "rpm", "snap", "flatpak", "flatpakref", "ksh", "csh", "tcsh", "fish" };
#else
// An empty array keeps is_forbidden_extension free of platform conditions: the second search then
// finds nothing.
constexpr std::array<std::string_view, 0> platform_forbidden_extensions {};
#endif

bool is_forbidden_extension(std::string_view ext)
{
    return std::ranges::find(forbidden_extensions, ext) != forbidden_extensions.end()
        || std::ranges::find(platform_forbidden_extensions, ext) != platform_forbidden_extensions.end();
}

std::string_view bytes_of(std::span<char const> sample)
{
    return { sample.data(), sample.size() };
}

bool starts_with_bytes(std::string_view sample, std::string_view prefix)
{
    return sample.starts_with(prefix);
}

bool at(std::string_view sample, std::size_t offset, std::string_view bytes)
{
    // The size test comes first because substr throws when the offset lies past the end.
    return sample.size() >= offset + bytes.size() && sample.substr(offset, bytes.size()) == bytes;
}

bool is_markup(std::string_view sample)
{
    // A UTF-8 byte order mark and leading white space are skipped, so neither can hide a tag from
    // the prefix tests.
    if (sample.starts_with("\xEF\xBB\xBF")) {
        sample.remove_prefix(3);
    }
    auto start = sample.find_first_not_of("\t\n\f\r ");
    if (start == std::string_view::npos) {
        return false;
    }
    // Sixteen bytes cover the longest tag below plus the character after it, so only that much is
    // lowered.
    auto head = lower_ascii(sample.substr(start, 16));
    for (std::string_view tag : { "<!doctype", "<html", "<head", "<script", "<svg", "<?xml", "<!--" }) {
        if (head.starts_with(tag)) {
            return true;
        }
    }
    // The HTML signatures browsers sniff by: these tags followed by a space or ">".
    for (std::string_view tag :
        { "<iframe", "<h1", "<div", "<font", "<table", "<a", "<style", "<title", "<b", "<body", "<br", "<p" }) {
        // The following character is required because short tags are prefixes of other words: "<a
        // " and "<b>" count, "<abbr" does not. A tag that ends exactly at the end of the sample
        // does not count either.
        if (head.starts_with(tag) && head.size() > tag.size() && (head[tag.size()] == ' ' || head[tag.size()] == '>')) {
            return true;
        }
    }
    return false;
}

bool is_executable(std::string_view sample)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the embedded zero bytes, at which a plain C string would end. The
    // literal after \x7F is split because a hex escape takes in every hex digit that follows, and
    // E is one.
    for (auto magic : { "MZ"sv,
             "\x7F"
             "ELF"sv,
             "\xFE\xED\xFA\xCE"sv, "\xCE\xFA\xED\xFE"sv, "\xCA\xFE\xBA\xBE"sv, "#!"sv,
             "\x4C\x00\x00\x00\x01\x14\x02\x00"sv }) {
        if (sample.starts_with(magic)) {
            return true;
        }
    }
    return false;
}

// The result points into `storage`, which must outlive it; sniff keeps both as locals. Parameters
// are dropped and case is folded, so "Audio/MP4; codecs=x" gives "audio/mp4". Without a semicolon,
// substr with npos takes the whole text.
std::string_view declared_type(std::string_view content_type, std::string& storage)
{
    auto semicolon = content_type.find(';');
    storage = lower_ascii(trim_white_space(content_type.substr(0, semicolon)));
    return storage;
}

RecognisedType type(std::string_view mime, std::string_view ext, FileKind kind)
{
    return { std::string(mime), std::string(ext), kind, false };
}

// Goes by signature; `declared` matters only for the two containers that can hold either sound or
// video. Short samples are harmless, since each indexed access follows a size check.
std::optional<RecognisedType> media_type(std::string_view s, std::string_view declared)
{
    // char may be signed, in which case 0xFF would read as -1 and the comparisons below would
    // fail.
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.starts_with("ID3")) {
        return type("audio/mpeg", "mp3", FileKind::audio);
    }
    if (s.starts_with("fLaC")) {
        return type("audio/flac", "flac", FileKind::audio);
    }
    if (s.starts_with("OggS")) {
        return type("audio/ogg", "ogg", FileKind::audio);
    }
    if (s.size() >= 12 && s.starts_with("RIFF") && at(s, 8, "WAVE")) {
        return type("audio/wav", "wav", FileKind::audio);
    }
    // An MPEG audio frame opens with eleven set bits, so the second byte is at least 0xE0. The two
    // layer bits then separate the formats: FF FB has 0x02 left after the mask and is mp3, FF F1
    // has zero and is AAC. JPEG's FF D8 stays below the limit and reaches its own test.
    if (s.size() >= 2 && byte(0) == 0xFF && byte(1) >= 0xE0) {
        bool layer_bits = (byte(1) & 0x06) != 0;
        if (layer_bits && s.size() >= 4) {
            return type("audio/mpeg", "mp3", FileKind::audio);
        }
        if (!layer_bits) {
            return type("audio/aac", "aac", FileKind::audio);
        }
    }
    if (s.size() >= 12 && at(s, 4, "ftyp")) {
        // The brand is four bytes padded with spaces, so "M4A " becomes "m4a" before the
        // comparison.
        auto brand = std::string(trim_white_space(lower_ascii(s.substr(8, 4))));
        // Tested before the declared type, so an AVIF image stays an image even when the server
        // calls it audio.
        if (brand == "avif" || brand == "avis") {
            return type("image/avif", "avif", FileKind::image);
        }
        if (declared.starts_with("audio/") || brand == "m4a" || brand == "m4b" || brand == "m4p") {
            return type("audio/mp4", "m4a", FileKind::audio);
        }
        return type("video/mp4", "mp4", FileKind::video);
    }
    if (s.starts_with("\x1A\x45\xDF\xA3")) {
        if (declared.starts_with("audio/")) {
            return type("audio/webm", "webm", FileKind::audio);
        }
        return type("video/webm", "webm", FileKind::video);
    }
    if (s.starts_with("\x89PNG\r\n\x1A\n")) {
        return type("image/png", "png", FileKind::image);
    }
    if (s.starts_with("\xFF\xD8\xFF")) {
        return type("image/jpeg", "jpg", FileKind::image);
    }
    if (s.starts_with("GIF87a") || s.starts_with("GIF89a")) {
        return type("image/gif", "gif", FileKind::image);
    }
    // WAVE and WEBP share the RIFF opening; the four bytes at offset 8 tell them apart.
    if (s.size() >= 12 && s.starts_with("RIFF") && at(s, 8, "WEBP")) {
        return type("image/webp", "webp", FileKind::image);
    }
    if (s.starts_with("%PDF-")) {
        return type("application/pdf", "pdf", FileKind::pdf);
    }
    return std::nullopt;
}

std::optional<RecognisedType> archive_type(std::string_view s)
{
    using namespace std::string_view_literals;
    struct Magic {
        std::string_view bytes;
        std::string_view ext;
    };
    // As with the executables, sv keeps the trailing zero of the xz signature, and its literal is
    // split because 7 is a hex digit. Formats built on zip, such as docx, are recognised as zip
    // here; final_rel leaves their own extension in place.
    for (auto const& magic :
        { Magic { "PK\x03\x04"sv, "zip" }, Magic { "PK\x05\x06"sv, "zip" }, Magic { "Rar!\x1A\x07"sv, "rar" },
            Magic { "7z\xBC\xAF\x27\x1C"sv, "7z" }, Magic { "\x1F\x8B"sv, "gz" }, Magic { "BZh"sv, "bz2" },
            Magic { "\xFD"
                    "7zXZ\x00"sv,
                "xz" } }) {
        if (starts_with_bytes(s, magic.bytes)) {
            return type("application/octet-stream", magic.ext, FileKind::archive);
        }
    }
    // Tar has its mark at offset 257 instead of the start, so at least 262 bytes are needed. The
    // 512-byte sample covers that.
    if (s.size() > 261 && at(s, 257, "ustar")) {
        return type("application/x-tar", "tar", FileKind::archive);
    }
    return std::nullopt;
}

// The number of bytes a UTF-8 sequence with this lead byte has; 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// Whether `rest` is the beginning of a multi-byte character that the sample's end cut off.
bool is_cut_character(std::string_view rest)
{
    // `rest` must not be empty. A byte that cannot lead, or a sequence with all its bytes present,
    // means the decoder failed on bad data and not on the cut.
    auto needed = sequence_length(static_cast<unsigned char>(rest.front()));
    if (needed == 0 || rest.size() >= needed) {
        return false;
    }
    return std::ranges::all_of(rest.substr(1), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; });
}

// Text is valid UTF-8 without zero bytes in which at least nine tenths of the characters are
// printable. One invalid sequence before the end rules it out.
bool is_text(std::string_view s)
{
    if (s.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t characters = 0;
    std::size_t printable = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        auto cp = next_code_point(s, pos);
        if (!cp) {
            // The sample may stop in the middle of a character: a final E4 B8 announces three
            // bytes and has two, so it is left uncounted and the text before it decides.
            if (s.size() - start <= 4 && is_cut_character(s.substr(start))) {
                break;
            }
            return false;
        }
        ++characters;
        // C0 and C1 control characters and DEL are not printable, apart from tab, line feed and
        // carriage return.
        if ((*cp >= 0x20 && !(*cp >= 0x7F && *cp <= 0x9F)) || *cp == '\t' || *cp == '\n' || *cp == '\r') {
            ++printable;
        }
    }
    // Integer form of a 90% share: of 100 characters, 90 printable ones pass (900 >= 900) and 89
    // fail. Zero characters, as when the sample is one cut character, is not text.
    return characters > 0 && printable * 10 >= characters * 9;
}

bool declared_agrees(FileKind kind, std::string_view declared)
{
    // Only the family is compared, so a PNG declared as image/jpeg agrees. application/ogg is
    // accepted for audio because it lacks the audio/ prefix.
    switch (kind) {
    case FileKind::audio:
        return declared.starts_with("audio/") || declared == "application/ogg";
    case FileKind::video:
        return declared.starts_with("video/");
    case FileKind::image:
        return declared.starts_with("image/");
    case FileKind::pdf:
        return declared == "application/pdf";
    default:
        return true;
    }
}

// The file name's extension start (index of the dot), when it has one: a dot after its first
// character.
std::optional<std::size_t> extension_dot(std::string_view name)
{
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::nullopt;
    }
    return dot;
}

Error ebadtype(std::string message, std::string_view reason)
{
    return Error { ErrorCode::ebadtype, std::move(message), Json { { "reason", reason } }, {} };
}

}

std::string_view file_kind_name(FileKind kind)
{
    switch (kind) {
    case FileKind::audio:
        return "audio";
    case FileKind::video:
        return "video";
    case FileKind::image:
        return "image";
    case FileKind::pdf:
        return "pdf";
    case FileKind::text:
        return "text";
    case FileKind::archive:
        return "archive";
    case FileKind::other:
        break;
    }
    return "other";
}

std::optional<FileKind> file_kind_from_name(std::string_view name)
{
    // The inverse of file_kind_name, built on it so the names exist once. A new kind must be added
    // to this list or its name will not be recognised. The comparison is case-sensitive.
    for (auto kind : { FileKind::audio, FileKind::video, FileKind::image, FileKind::pdf, FileKind::text,
             FileKind::archive, FileKind::other }) {
        if (file_kind_name(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

std::uint64_t file_kind_cap(FileKind kind)
{
    switch (kind) {
    case FileKind::audio:
        return 2 * gib;
    case FileKind::video:
        return 20 * gib;
    case FileKind::image:
    case FileKind::text:
        return 200 * mib;
    case FileKind::pdf:
        return gib;
    case FileKind::archive:
    case FileKind::other:
        break;
    }
    return 10 * gib;
}

bool file_kind_needs_approval(FileKind kind)
{
    return kind == FileKind::archive || kind == FileKind::other;
}

std::string_view type_refusal_name(TypeRefusal refusal)
{
    switch (refusal) {
    case TypeRefusal::executable:
        return "executable";
    case TypeRefusal::masked_html:
        return "masked_html";
    case TypeRefusal::empty:
        break;
    }
    return "empty";
}

Error type_refusal_error(TypeRefusal refusal)
{
    // The reason words repeat those of type_refusal_name and have to be changed together with
    // them.
    switch (refusal) {
    case TypeRefusal::executable:
        return ebadtype("目标看起来是可执行文件/脚本，已拒绝", "executable");
    case TypeRefusal::masked_html:
        return ebadtype("目标是 HTML/SVG/XML（伪装成媒体），已拒绝", "masked_html");
    case TypeRefusal::empty:
        break;
    }
    return ebadtype("响应为空", "empty");
}

TypeVerdict sniff(std::span<char const> sample_span, std::string_view content_type)
{
    // Callers may pass a longer span; clipping it here keeps the verdict independent of how much
    // had arrived beyond the limit.
    auto sample = bytes_of(sample_span.first(std::min(sample_span.size(), sniff_sample_size)));
    std::string storage;
    auto declared = declared_type(content_type, storage);
    if (sample.empty()) {
        return TypeRefusal::empty;
    }
    // The refusals come before the accepting tests because markup and "#!" scripts are usually
    // valid text and would otherwise be accepted by is_text.
    if (is_markup(sample)) {
        return TypeRefusal::masked_html;
    }
    if (is_executable(sample)) {
        return TypeRefusal::executable;
    }
    if (auto media = media_type(sample, declared)) {
        // A mismatch is recorded, not refused, and a missing Content-Type does not count as one.
        media->mime_mismatch = !declared.empty() && !declared_agrees(media->kind, declared);
        return *media;
    }
    if (auto archive = archive_type(sample)) {
        return *archive;
    }
    if (is_text(sample)) {
        return type("text/plain", "txt", FileKind::text);
    }
    // The empty extension is harmless: final_rel leaves the name of this kind alone.
    return type("application/octet-stream", "", FileKind::other);
}

// The checks run on the path as given, and the normalised form is what the caller gets. A
// forbidden extension yields ebadtype, while the length and character rules yield an
// invalid-argument error.
Result<std::string> check_download_rel(std::string_view rel)
{
    if (rel.empty() || rel.ends_with('/')) {
        return Error::invalid("rel 必须指向一个文件");
    }
    auto slash = rel.rfind('/');
    auto name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    // Unlike extension_dot, this accepts a dot in first place, so a file named just ".bat" is
    // refused too. Only the last extension counts: "a.tar.gz" is judged by "gz".
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        auto ext = lower_ascii(name.substr(dot + 1));
        if (is_forbidden_extension(ext)) {
            return Error { ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：." + ext, std::nullopt, {} };
        }
    }
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < rel.size();) {
        // The decoded value is ignored, as only the advance of `pos` matters. The loop relies on
        // it moving on even at invalid bytes.
        next_code_point(rel, pos);
        ++characters;
    }
    if (characters > max_rel_chars) {
        return Error::invalid("rel 过长（>200 字符）");
    }
    std::string_view rest = rel;
    while (true) {
        auto next = rest.find('/');
        // For the last segment `next` is npos and substr takes all that remains, so the file name
        // is checked before the loop ends.
        auto segment = rest.substr(0, next);
        if (segment.size() > max_segment_bytes) {
            return Error::invalid("路径段过长（>200）");
        }
        if (segment.find_first_of("<>\"|?*") != std::string_view::npos) {
            return Error::invalid("路径段含非法字符：" + std::string(segment));
        }
        if (next == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(next + 1);
    }
    auto normalized = normalize_rel_path(rel);
    if (!normalized) {
        return Error::invalid(std::move(normalized.error()));
    }
    return std::move(*normalized);
}

Result<std::uint64_t> check_kind(
    FileKind kind, std::span<std::string const> approved_kinds, std::optional<std::uint64_t> max_bytes)
{
    if (file_kind_needs_approval(kind)) {
        auto name = file_kind_name(kind);
        // The entry "*" approves both kinds that need approval.
        bool approved = std::ranges::any_of(
            approved_kinds, [&](std::string const& entry) { return entry == "*" || entry == name; });
        if (!approved) {
            return Error { ErrorCode::eperm,
                "下载 " + std::string(name) + " 类型需要先在应用里申请（net.types.request）",
                Json { { "kind", name }, { "reason", "type" } }, {} };
        }
    }
    auto cap = file_kind_cap(kind);
    // The caller's limit can only lower the cap: for an image, 50 MiB takes effect, while 500 MiB
    // leaves the built-in 200 MiB.
    if (max_bytes && *max_bytes < cap) {
        cap = *max_bytes;
    }
    return cap;
}

// For media and PDF the content dictates the extension: "a/track.bin" found to be mp3 becomes
// "a/track.mp3". Text and archives keep an extension they already have and gain one only when it
// is missing; the remaining kind is never renamed.
Result<std::string> final_rel(std::string_view rel, RecognisedType const& type)
{
    auto slash = rel.rfind('/');
    auto directory = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash + 1);
    std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    auto dot = extension_dot(name);
    switch (type.kind) {
    case FileKind::text:
        if (!dot) {
            name += ".txt";
        }
        break;
    case FileKind::archive:
        if (!dot && !type.ext.empty()) {
            name += "." + type.ext;
        }
        break;
    case FileKind::other:
        break;
    case FileKind::audio:
    case FileKind::video:
    case FileKind::image:
    case FileKind::pdf:
        // Only the part after the last dot is replaced, so "v1.2" as a PNG becomes "v1.png". A
        // leading dot does not start an extension: ".cover" becomes ".cover.png".
        if (dot) {
            name.resize(*dot);
        }
        name += "." + type.ext;
        break;
    }
    // The new extension can break a limit the old name met: 198 bytes plus ".webm" makes 203, over
    // the segment limit.
    return check_download_rel(std::string(directory) + name);
}

std::string size_text(std::uint64_t bytes)
{
    char buffer[64];
    if (bytes < gib) {
        std::snprintf(buffer, sizeof buffer, "%.1fMB", static_cast<double>(bytes) / static_cast<double>(mib));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.1fGB", static_cast<double>(bytes) / static_cast<double>(gib));
    }
    return buffer;
}

Result<void> check_disk_space_with(std::uint64_t free_bytes, std::uint64_t bytes)
{
    // The sum saturates; wrapping around would turn a huge size into a tiny need and let it pass.
    // Normally 3 GiB needs 4 GiB free, so 3.5 GiB is refused.
    auto need = bytes > std::numeric_limits<std::uint64_t>::max() - gib ? std::numeric_limits<std::uint64_t>::max()
                                                                        : bytes + gib;
    if (free_bytes < need) {
        return Error { ErrorCode::enospc, "磁盘空间不足：需要约 " + size_text(need) + "，可用 " + size_text(free_bytes),
            Json { { "reason", "disk" } }, {} };
    }
    return {};
}

Result<void> check_disk_space(std::filesystem::path const& directory, std::uint64_t bytes)
{
    // What an unprivileged writer may still use (the blocks kept for the system left out).
    std::error_code ec;
    auto space = std::filesystem::space(directory, ec);
    // The query also fails for a directory that does not exist, and then the check reports no
    // shortage.
    if (ec) {
        return {};
    }
    return check_disk_space_with(static_cast<std::uint64_t>(space.available), bytes);
}

}
