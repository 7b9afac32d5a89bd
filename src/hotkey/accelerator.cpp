/*
 * Turns accelerator text typed in many spellings into one key code plus modifier flags, and turns
 * that back into a single canonical text. parse_accelerator trims and splits the text, sorts the
 * segments into modifiers and one key, resolves the key with translate_key and then refuses bare
 * keys and combinations reserved by the system. canonical_text relies on key_name, so every code
 * that translate_key can return needs a name there. Otherwise the text would end in a bare "+".
 */
#include "hotkey/accelerator.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

namespace nimbrel {

namespace {

// Used by both tables below. A code added to parse_names needs an entry in canonical_names too.
struct NamedKey {
    std::string_view name;
    std::uint16_t key;
};

// Names accepted when parsing (upper case), several spellings per key.
constexpr std::array parse_names {
    NamedKey { "SPACE", 0x20 },
    NamedKey { "TAB", 0x09 },
    NamedKey { "ESCAPE", 0x1B },
    NamedKey { "ESC", 0x1B },
    NamedKey { "LEFT", 0x25 },
    NamedKey { "RIGHT", 0x27 },
    NamedKey { "UP", 0x26 },
    NamedKey { "DOWN", 0x28 },
    NamedKey { "HOME", 0x24 },
    NamedKey { "END", 0x23 },
    NamedKey { "PAGEUP", 0x21 },
    NamedKey { "PGUP", 0x21 },
    NamedKey { "PAGEDOWN", 0x22 },
    NamedKey { "PGDN", 0x22 },
    NamedKey { "INSERT", 0x2D },
    NamedKey { "INS", 0x2D },
    NamedKey { "DELETE", 0x2E },
    NamedKey { "DEL", 0x2E },
    NamedKey { "COMMA", 0xBC },
    NamedKey { "PERIOD", 0xBE },
    NamedKey { "SLASH", 0xBF },
    NamedKey { "SEMICOLON", 0xBA },
    NamedKey { "MINUS", 0xBD },
    NamedKey { "EQUAL", 0xBB },
};

// The one canonical name of each named key.
constexpr std::array canonical_names {
    NamedKey { "Tab", 0x09 },
    NamedKey { "Escape", 0x1B },
    NamedKey { "Space", 0x20 },
    NamedKey { "PageUp", 0x21 },
    NamedKey { "PageDown", 0x22 },
    NamedKey { "End", 0x23 },
    NamedKey { "Home", 0x24 },
    NamedKey { "Left", 0x25 },
    NamedKey { "Up", 0x26 },
    NamedKey { "Right", 0x27 },
    NamedKey { "Down", 0x28 },
    NamedKey { "Insert", 0x2D },
    NamedKey { "Delete", 0x2E },
    NamedKey { "Semicolon", 0xBA },
    NamedKey { "Equal", 0xBB },
    NamedKey { "Comma", 0xBC },
    NamedKey { "Minus", 0xBD },
    NamedKey { "Period", 0xBE },
    NamedKey { "Slash", 0xBF },
};

// F1 to F24 have consecutive codes, 0x70 to 0x87, so both directions are plain arithmetic from
// here.
constexpr std::uint16_t f1_key = 0x70;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Only ASCII letters change. Bytes of multi-byte characters pass through as they are, and the
// result does not depend on the locale.
std::string to_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::string to_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Resolves one trimmed, non-empty segment in three stages: single characters, function keys, then
// the name table. Matching ignores case because the segment is upper-cased first. An empty
// optional means that the key is not supported.
std::optional<std::uint16_t> translate_key(std::string_view segment)
{
    std::string const upper = to_upper(segment);
    if (upper.size() == 1) {
        char const c = upper[0];
        // Virtual-key codes of digits and capital letters equal their ASCII values, so "a" becomes
        // 'A', 0x41. A lone "f" is also handled here, before the function-key test.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
            return static_cast<std::uint16_t>(c);
        }
        switch (c) {
        case ',':
            return 0xBC;
        case '-':
            return 0xBD;
        case '.':
            return 0xBE;
        case '/':
            return 0xBF;
        case ';':
            return 0xBA;
        case '=':
            return 0xBB;
        default:
            return std::nullopt;
        }
    }
    // Requiring digits after the F lets other words fall through to the name table. "F5" gives
    // 0x70 - 1 + 5 = 0x74, while "F0" and "F25" are refused by the range check.
    if (upper.size() >= 2 && upper[0] == 'F'
        && std::all_of(upper.begin() + 1, upper.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned n = 0;
        auto const [end, ec] = std::from_chars(upper.data() + 1, upper.data() + upper.size(), n);
        // The error code also catches a number too large for unsigned.
        if (ec == std::errc {} && end == upper.data() + upper.size() && n >= 1 && n <= 24) {
            return static_cast<std::uint16_t>(f1_key - 1 + n);
        }
        return std::nullopt;
    }
    for (auto const& named : parse_names) {
        if (named.name == upper) {
            return named.key;
        }
    }
    return std::nullopt;
}

// Tells whether a combination belongs to the system. Most tests demand the exact modifiers, so
// Alt+F4 is reserved but Ctrl+Alt+F4 is not.
bool is_reserved(Accelerator const& a)
{
    constexpr std::uint16_t tab = 0x09, escape = 0x1B, space = 0x20, f4 = 0x73, del = 0x2E;
    bool const alt_only = a.alt && !a.ctrl && !a.shift;
    if (alt_only && (a.key == tab || a.key == space || a.key == f4)) {
        return true;
    }
    // Shift is left out of this test on purpose of coverage: both Ctrl+Escape and
    // Ctrl+Shift+Escape match.
    if (a.key == escape && a.ctrl && !a.alt) {
        return true;
    }
    if (a.key == space && a.ctrl && !a.alt && !a.shift) {
        return true;
    }
    if (a.key == space && a.shift && !a.ctrl && !a.alt) {
        return true;
    }
    return a.key == del && a.ctrl && a.alt && !a.shift;
}

}

// The returned view points at static text, so it stays valid after the call.
std::string_view key_name(std::uint16_t key)
{
    static constexpr std::string_view characters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static constexpr std::array<std::string_view, 24> f_names { "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
        "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24" };
    // The cast keeps only the low byte, so 0x141 would look like 'A'. The key < 0x80 test rejects
    // such codes.
    if (auto const pos = characters.find(static_cast<char>(key)); key < 0x80 && pos != std::string_view::npos) {
        return characters.substr(pos, 1);
    }
    if (key >= f1_key && key < f1_key + 24) {
        return f_names[key - f1_key];
    }
    for (auto const& named : canonical_names) {
        if (named.key == key) {
            return named.name;
        }
    }
    return {};
}

// Fixed modifier order and one name per key make equal combinations give equal text, so callers
// can compare strings. "shift + control + pgup" comes out as "Ctrl+Shift+PageUp".
std::string canonical_text(Accelerator const& a)
{
    std::string out;
    if (a.ctrl) {
        out += "Ctrl+";
    }
    if (a.alt) {
        out += "Alt+";
    }
    if (a.shift) {
        out += "Shift+";
    }
    out += key_name(a.key);
    return out;
}

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text)
{
    text = trim(text);
    if (text.empty()) {
        return std::unexpected("accelerator 不能为空");
    }
    std::vector<std::string_view> segments;
    // Splits at each plus sign and keeps empty pieces, so that "ctrl++" yields "ctrl", "" and ""
    // and is refused below. The plus sign therefore cannot name a key.
    for (std::size_t start = 0;;) {
        std::size_t const plus = text.find('+', start);
        segments.push_back(trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
        if (plus == std::string_view::npos) {
            break;
        }
        start = plus + 1;
    }
    if (std::any_of(segments.begin(), segments.end(), [](std::string_view s) { return s.empty(); })) {
        return std::unexpected("accelerator 含空段");
    }

    Accelerator result;
    // Views the caller's text, so an error message shows the key as it was typed.
    std::optional<std::string_view> key_segment;
    // Modifiers may come in any order, even after the key, and repeating one has no effect. A
    // second segment that is not a modifier is an error.
    for (std::string_view segment : segments) {
        std::string const lower = to_lower(segment);
        if (lower == "ctrl" || lower == "control") {
            result.ctrl = true;
        } else if (lower == "alt") {
            result.alt = true;
        } else if (lower == "shift") {
            result.shift = true;
        } else if (lower == "win" || lower == "meta" || lower == "super") {
            return std::unexpected("不支持 Win 键（系统保留，RegisterHotKey 不收）");
        } else if (key_segment) {
            return std::unexpected("一个组合只能有一个非修饰键");
        } else {
            key_segment = segment;
        }
    }
    if (!key_segment) {
        return std::unexpected("缺少按键（Ctrl+Alt 不能单独作为快捷键）");
    }
    auto const key = translate_key(*key_segment);
    if (!key) {
        return std::unexpected("不支持的按键: " + std::string(*key_segment));
    }
    result.key = *key;
    // Checked only after the key is known, so "foo" alone is reported as an unsupported key and
    // "a" alone as lacking a modifier.
    if (!result.ctrl && !result.alt && !result.shift) {
        return std::unexpected("必须至少带一个修饰键（裸键会吞掉全局输入）");
    }
    if (is_reserved(result)) {
        return std::unexpected("系统保留组合，不能注册: " + canonical_text(result));
    }
    return result;
}

}
