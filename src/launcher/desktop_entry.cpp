/*
 * Builds the text of freedesktop desktop entries for apps and for the shell itself. Category words
 * are read from an app's manifest, translated into menu categories and placed in the entry beside
 * name, id and executable. Free text is escaped in layers that depend on where it lands, so the
 * order of the escaping calls matters. The functions keep no state and touch no files.
 */
#include "launcher/desktop_entry.h"

#include "util/ids.h"
#include "util/json.h"

#include <algorithm>
#include <array>
#include <utility>

namespace nimbrel {

namespace {

// Web-manifest categories (the W3C registry's words) and the desktop menu's words for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> category_words { {
    { "books", "Education" },
    { "business", "Office" },
    { "education", "Education" },
    { "entertainment", "AudioVideo" },
    { "finance", "Finance" },
    { "fitness", "Utility" },
    { "food", "Utility" },
    { "games", "Game" },
    { "government", "Utility" },
    { "health", "Utility" },
    { "kids", "Education" },
    { "lifestyle", "Utility" },
    { "magazines", "News" },
    { "medical", "Science" },
    { "music", "Audio" },
    { "navigation", "Maps" },
    { "news", "News" },
    { "personalization", "Settings" },
    { "photo", "Photography" },
    { "politics", "News" },
    { "productivity", "Office" },
    { "security", "Security" },
    { "social", "Chat" },
    { "utilities", "Utility" },
} };

// Additional categories must come with a main one; the main category each one sits under.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> main_of { {
    { "Finance", "Office" },
    { "News", "Network" },
    { "Audio", "AudioVideo" },
    { "Maps", "Utility" },
    { "Photography", "Graphics" },
    { "Security", "Settings" },
    { "Chat", "Network" },
} };

// Drops duplicates; the first occurrence fixes a word's place in the list.
void add_once(std::vector<std::string>& list, std::string_view word)
{
    if (std::find(list.begin(), list.end(), word) == list.end()) {
        list.emplace_back(word);
    }
}

// Changes only A to Z whatever the locale, so the bytes of UTF-8 characters pass through intact.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}

std::string desktop_entry_string(std::string_view value)
{
    // Control characters other than the escaped ones go, so nothing can end the line early.
    std::string kept;
    for (char const c : value) {
        // Reads as one conditional: from 0x20 up a byte stays unless it is 0x7F, and below that
        // only newline, tab and carriage return stay. The cast matters for UTF-8 bytes, which are
        // negative where char is signed and would otherwise be dropped as control characters.
        if (static_cast<unsigned char>(c) >= 0x20 ? c != 0x7F : c == '\n' || c == '\t' || c == '\r') {
            kept += c;
        }
    }
    std::string escaped = desktop_string_escape(kept);
    // Readers strip a leading blank.
    if (escaped.starts_with(' ')) {
        escaped.replace(0, 1, "\\s");
    }
    return escaped;
}

// Unknown words are skipped, and a main category goes in ahead of the additional one that needs
// it. "Music" followed by "entertainment" gives AudioVideo, Audio: the first word adds both, the
// second finds AudioVideo already there.
std::vector<std::string> desktop_categories(std::vector<std::string> const& manifest_categories)
{
    std::vector<std::string> out;
    for (auto const& category : manifest_categories) {
        std::string const word = lower_ascii(category);
        auto const found = std::find_if(
            category_words.begin(), category_words.end(), [&](auto const& entry) { return entry.first == word; });
        if (found == category_words.end()) {
            continue;
        }
        auto const main = std::find_if(
            main_of.begin(), main_of.end(), [&](auto const& entry) { return entry.first == found->second; });
        if (main != main_of.end()) {
            add_once(out, main->second);
        }
        add_once(out, found->second);
    }
    return out;
}

// Text that is not a JSON object, or has no "categories" array, gives an empty list rather than an
// error. Elements that are not strings are skipped, so ["news", 5] gives just "news".
std::vector<std::string> manifest_categories(std::string_view manifest_text)
{
    std::vector<std::string> out;
    auto const parsed = parse_json(manifest_text, DuplicateKeys::allow);
    if (!parsed || !parsed->is_object()) {
        return out;
    }
    auto const it = parsed->find("categories");
    if (it == parsed->end() || !it->is_array()) {
        return out;
    }
    for (auto const& value : *it) {
        if (value.is_string()) {
            out.push_back(value.get<std::string>());
        }
    }
    return out;
}

std::string app_launcher_name(std::string_view app_id)
{
    // Sharing the window class keeps the entry's file name, its icon name and StartupWMClass
    // equal, and StartupWMClass is what lets a desktop match an open window to its entry.
    return app_window_class(app_id);
}

// The executable is first quoted as an Exec argument and then escaped as a string value, because
// readers undo the string escapes before they split the command line. The app id goes in
// unescaped, so callers must pass a valid one, as AppLaunchers::install does.
std::string app_desktop_entry_text(AppLauncherEntry const& entry)
{
    std::string const name = app_launcher_name(entry.app_id);
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.5\n"
                       "Name="
        + desktop_entry_string(entry.name)
        + "\n"
          "Comment="
        + desktop_entry_string(entry.name + " (Nimbrel)")
        + "\n"
          "Exec="
        + desktop_entry_string(desktop_exec_argument(entry.executable.string()) + " --open " + entry.app_id)
        + "\n"
          "Icon="
        + name
        + "\n"
          "Terminal=false\n"
          "StartupNotify=true\n"
          "StartupWMClass="
        + name + "\n";
    if (!entry.categories.empty()) {
        text += "Categories=";
        for (auto const& category : entry.categories) {
            // A list value ends each element with ';', which an element must escape.
            std::string element = desktop_entry_string(category);
            // The search resumes two characters on, past the inserted backslash and the semicolon;
            // one character on, it would find the same semicolon forever. "a;b" becomes "a\;b".
            for (std::size_t at = element.find(';'); at != std::string::npos; at = element.find(';', at + 2)) {
                element.insert(at, "\\");
            }
            text += element + ";";
        }
        text += "\n";
    }
    // The X- prefix marks an extension key, which readers that do not know it ignore.
    text += "X-Nimbrel-App-Id=" + entry.app_id + "\n";
    return text;
}

std::string shell_desktop_entry_text(std::filesystem::path const& executable)
{
    // Unlike an app's entry, this one has no --open argument. The executable path is the only
    // variable part and gets the same two layers of escaping.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.5\n"
           "Name=Nimbrel\n"
           "Comment=远程 PWA 应用壳\n"
           "Exec="
        + desktop_entry_string(desktop_exec_argument(executable.string()))
        + "\n"
          "Icon=nimbrel\n"
          "Terminal=false\n"
          "Categories=Utility;Network;\n"
          "StartupNotify=false\n";
}

}
