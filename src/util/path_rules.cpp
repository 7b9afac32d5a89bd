/*
 * Checks names and relative paths as text and returns either the cleaned form or a message saying
 * which rule refused it. A path is first brought to one kind of slash, then judged segment by
 * segment while the accepted segments are joined again. The path and directory-name checks share
 * the test for reserved device names.
 */
#include "util/path_rules.h"

#include "util/text.h"
#include "util/utf8.h"

#include <array>

namespace nimbrel {

namespace {

// Lower case, because the text is lowered before the comparison.
constexpr std::array<std::string_view, 22> reserved_names {
    "con",
    "prn",
    "aux",
    "nul",
    "com1",
    "com2",
    "com3",
    "com4",
    "com5",
    "com6",
    "com7",
    "com8",
    "com9",
    "lpt1",
    "lpt2",
    "lpt3",
    "lpt4",
    "lpt5",
    "lpt6",
    "lpt7",
    "lpt8",
    "lpt9",
};

// Works on decoded characters, as U+0085 is the two bytes C2 85 and a bytewise test would also hit
// parts of ordinary letters. Bytes that do not decode are not refused here.
bool has_control_character(std::string_view segment)
{
    std::size_t pos = 0;
    while (pos < segment.size()) {
        auto cp = next_code_point(segment, pos);
        if (cp && (*cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f))) {
            return true;
        }
    }
    return false;
}

bool is_ascii_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}

RuleResult normalize_rel_path(std::string_view input)
{
    std::string text(input);
    for (auto& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Tested after the backslashes are turned, so \dir and \\host\share are refused too.
    if (text.starts_with('/')) {
        return std::unexpected("不允许绝对路径");
    }
    if (text.size() > 1 && text[1] == ':') {
        return std::unexpected("不允许盘符路径");
    }

    std::string kept;
    std::string_view rest = text;
    while (true) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        // Empty and "." segments are dropped: a//./b/ becomes a/b.
        if (!segment.empty() && segment != ".") {
            // Refused outright rather than resolved, so even a/../b fails. It comes before the
            // trailing-dot rule, which would match it with a less fitting message.
            if (segment == "..") {
                return std::unexpected("不允许 .. 越界");
            }
            if (segment.find(':') != std::string_view::npos) {
                return std::unexpected("不允许备用数据流(ADS)");
            }
            if (segment.ends_with('.') || segment.ends_with(' ')) {
                return std::unexpected("路径段不允许以点或空格结尾");
            }
            if (is_reserved_name(segment)) {
                return std::unexpected("不允许 Windows 保留名: " + std::string(segment));
            }
            if (has_control_character(segment)) {
                return std::unexpected("路径含控制字符");
            }
            if (!kept.empty()) {
                kept += '/';
            }
            kept += segment;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    // Reached by input such as "", "." or "./", where no segment was kept.
    if (kept.empty()) {
        return std::unexpected("路径不能为空");
    }
    return kept;
}

RuleResult validate_dir_name(std::string_view input)
{
    auto name = trim_white_space(input);
    // The length is measured after trimming, and the trimmed name is what is returned.
    if (name.empty() || name.size() > 48) {
        return std::unexpected("目录名长度须在 1-48 之间");
    }
    for (char c : name) {
        if (!is_ascii_name_char(c)) {
            return std::unexpected("目录名仅允许字母、数字、- 和 _");
        }
    }
    if (is_reserved_name(name)) {
        return std::unexpected("目录名为系统保留名");
    }
    return std::string(name);
}

bool is_reserved_name(std::string_view text)
{
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    // Only the part before the first dot counts, so nul.tar.gz is judged as nul.
    text = text.substr(0, text.find('.'));
    if (text.size() < 3 || text.size() > 4) {
        return false;
    }
    auto lower = lower_ascii(text);
    for (auto name : reserved_names) {
        if (name == lower) {
            return true;
        }
    }
    return false;
}

}
