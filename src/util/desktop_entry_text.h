#pragma once

#include <string>
#include <string_view>

// The text rules of a desktop entry (the autostart entry, the apps' launchers) that more than one
// kind of entry writes.
namespace nimbrel {

// A string value with backslash, newline, tab and carriage return escaped, as the whole value is
// written into the file.
std::string desktop_string_escape(std::string_view value);

// The reverse, as a reader of the file does it: "\s" is a blank, unknown escapes stay as written.
std::string desktop_string_unescape(std::string_view value);

// One argument of an Exec line, quoted so the desktop passes it on unchanged: inside double quotes
// the characters '"', '`', '$' and '\' are escaped with a backslash, and '%' is doubled (a field
// code otherwise). The result is a string value, escaped once more by desktop_entry_string.
std::string desktop_exec_argument(std::string_view argument);

}
