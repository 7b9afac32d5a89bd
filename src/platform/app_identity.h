#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The window class of an installed app's windows ("nimbrel-" + app id). Each app has its own, so
// docks and task switchers show, group and pin every app apart from the others; a launcher names
// the same class so the desktop ties its windows to it.
std::string app_window_class(std::string_view app_id);

}
