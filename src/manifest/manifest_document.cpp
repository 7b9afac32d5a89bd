/*
 * Turns manifest text into a ManifestDocument, or into the message of the first problem met. The
 * text is parsed as JSON, then the four top-level texts, the icons and the extension member are
 * read in that order, and a failure at one step ends the reading. The small readers share one
 * contract: an absent member is a success with an empty value, a present one of the wrong type is
 * an error naming its path. Only types are checked, so an empty name or a malformed URL passes
 * through as written.
 */
#include "manifest/manifest_document.h"

#include "util/json.h"

namespace nimbrel {

namespace {

using Failure = std::unexpected<std::string>;

// For example, "icons" and "数组" give "成员 icons 必须是数组".
std::string wrong_type(std::string_view member, std::string_view expected)
{
    return "成员 " + std::string(member) + " 必须是" + std::string(expected);
}

// The outer layer tells failure from success, the inner one present from absent. A JSON null is
// present but no string, so it fails. `key` is what is looked up; `path` only appears in the
// message.
std::expected<std::optional<std::string>, std::string> optional_text(
    Json const& object, char const* key, std::string_view path)
{
    auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return Failure(wrong_type(path, "字符串"));
    }
    return found->get<std::string>();
}

// An absent member and an empty array both give an empty list. One element of another type fails
// the whole list; order and duplicates are kept.
std::expected<std::vector<std::string>, std::string> text_list(
    Json const& object, char const* key, std::string_view path)
{
    std::vector<std::string> list;
    auto found = object.find(key);
    if (found == object.end()) {
        return list;
    }
    if (!found->is_array()) {
        return Failure(wrong_type(path, "字符串数组"));
    }
    for (auto const& item : *found) {
        if (!item.is_string()) {
            return Failure(wrong_type(path, "字符串数组"));
        }
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::expected<std::vector<RawIcon>, std::string> read_icons(Json const& manifest)
{
    std::vector<RawIcon> icons;
    auto found = manifest.find("icons");
    // Unlike for the text members, null counts as absent here.
    if (found == manifest.end() || found->is_null()) {
        return icons;
    }
    if (!found->is_array()) {
        return Failure(wrong_type("icons", "数组"));
    }
    for (auto const& entry : *found) {
        if (!entry.is_object()) {
            return Failure(wrong_type("icons 的元素", "对象"));
        }
        RawIcon icon;
        auto src = optional_text(entry, "src", "icons[].src");
        auto sizes = optional_text(entry, "sizes", "icons[].sizes");
        auto type = optional_text(entry, "type", "icons[].type");
        // `*field` is the expected itself, so this tests for an error, not for a missing text;
        // with several bad members the first in this order is reported.
        for (auto const* field : { &src, &sizes, &type }) {
            if (!*field) {
                return Failure(field->error());
            }
        }
        icon.src = src->value_or("");
        icon.sizes = *sizes;
        icon.type = *type;
        icons.push_back(std::move(icon));
    }
    return icons;
}

// The result keeps "no extension" (nullopt) apart from an empty object, which gives a NimbrelExt
// with empty lists.
std::expected<std::optional<NimbrelExt>, std::string> read_extension(Json const& manifest)
{
    auto found = manifest.find("nimbrel");
    if (found == manifest.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_object()) {
        return Failure(wrong_type("nimbrel", "对象"));
    }
    NimbrelExt ext;
    auto version = optional_text(*found, "min_shell_version", "nimbrel.min_shell_version");
    if (!version) {
        return Failure(version.error());
    }
    ext.min_shell_version = *version;
    auto permissions = text_list(*found, "permissions", "nimbrel.permissions");
    if (!permissions) {
        return Failure(permissions.error());
    }
    ext.permissions = std::move(*permissions);
    auto net = found->find("net");
    // Only absence is skipped: a null `net` is not an object and fails, while a null `nimbrel` is
    // accepted above.
    if (net != found->end()) {
        if (!net->is_object()) {
            return Failure(wrong_type("nimbrel.net", "对象"));
        }
        auto hosts = text_list(*net, "hosts", "nimbrel.net.hosts");
        if (!hosts) {
            return Failure(hosts.error());
        }
        ext.hosts = std::move(*hosts);
    }
    return ext;
}

}

std::expected<ManifestDocument, std::string> parse_manifest_document(std::string_view text)
{
    auto parsed = parse_json(text, DuplicateKeys::reject);
    if (!parsed) {
        return Failure(parsed.error().message);
    }
    Json const& manifest = *parsed;
    if (!manifest.is_object()) {
        return Failure(std::string("顶层必须是对象"));
    }
    ManifestDocument document;
    // The slots point into `document`, which must stay in place during the loop. At the top level
    // a member's key is also its path, so it is passed twice.
    for (auto [key, slot] : { std::pair { "name", &document.name }, std::pair { "short_name", &document.short_name },
             std::pair { "id", &document.id }, std::pair { "start_url", &document.start_url } }) {
        auto value = optional_text(manifest, key, key);
        if (!value) {
            return Failure(value.error());
        }
        *slot = std::move(*value);
    }
    auto icons = read_icons(manifest);
    if (!icons) {
        return Failure(icons.error());
    }
    document.icons = std::move(*icons);
    auto ext = read_extension(manifest);
    if (!ext) {
        return Failure(ext.error());
    }
    document.nimbrel = std::move(*ext);
    return document;
}

}
