/*
 * Converts text to and from the escaped form of desktop entry values, and quotes arguments for
 * command lines. Each function makes one pass over its input and keeps no state. Quoting comes
 * before string escaping: a '$' in an argument becomes "\$" and then "\\$" in the file.
 */
#include "util/desktop_entry_text.h"

namespace nimbrel {

std::string desktop_string_escape(std::string_view value)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string desktop_string_unescape(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char const c = value[i];
        // A backslash at the very end has nothing to escape and is kept, which also keeps the read
        // of value[++i] in range.
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        switch (value[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            out += '\\';
            out += value[i];
        }
    }
    return out;
}

// An empty argument yields a pair of quotes, so it still counts as an argument.
std::string desktop_exec_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char const c : argument) {
        switch (c) {
        case '"':
        case '`':
        case '$':
        case '\\':
            quoted += '\\';
            quoted += c;
            break;
        case '%':
            quoted += "%%";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

}
