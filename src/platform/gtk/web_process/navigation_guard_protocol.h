#pragma once

// What the web-process navigation guard and the UI process say to each other.

namespace nimbrel::gtk::navigation_guard {

// The module file WebKit loads from the web-extension directory.
inline constexpr char module_name[] = "nimbrel-navigation-guard.so";
// Sent to the view when a main-frame navigation was stopped; the parameter is its address.
inline constexpr char blocked_message[] = "nimbrel.navigation-blocked";
// The address a stopped navigation's request is turned into: no network stack serves it, so the
// load fails at once and the page stays. The view hides that failure.
inline constexpr char stopped_uri[] = "nimbrel-blocked:navigation";

}
