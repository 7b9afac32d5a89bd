#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// A new identifier: two random version-4 UUIDs as 32 lower-case hex digits each, concatenated
// (64 characters). Used for grant, media, download and binding ids and for bridge tokens.
std::string new_identifier();

// Whether `text` has the form of `new_identifier` (checked before an id becomes part of a path).
bool is_identifier(std::string_view text);

// The app identifier: the first 16 lower-case hex digits of SHA-256(origin + "#" + manifest_id).
std::string app_id_for(std::string_view origin, std::string_view manifest_id);

// Whether `text` has the form of an app id (16 lower-case hex digits).
bool is_app_id(std::string_view text);

// The window class of an installed app's windows ("nimbrel-" + app id). Each app has its own, so
// docks and task switchers show, group and pin every app apart from the others; a launcher names
// the same class so the desktop ties its windows to it.
std::string app_window_class(std::string_view app_id);

}
