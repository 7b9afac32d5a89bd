#pragma once

#include "util/error.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace nimbrel {

// The largest `ev.publish` payload, as JSON text.
inline constexpr std::size_t event_payload_cap = 65536;
// Publications of one app and topic closer together than this are coalesced (dropped).
inline constexpr std::int64_t event_coalesce_ms = 33;

// Checks an `ev.publish` topic: 1-64 bytes of ASCII letters, digits, ".", "_" and "-".
Result<void> check_event_topic(std::string_view topic);

// The monotonic time of the last delivered publication per app and topic; never pruned.
class PublishRates {
public:
    // True (and the time recorded) when a publication at `now` may be delivered; false when it
    // falls within the window of the last delivered one (which stays as it was).
    bool admit(std::string_view app_id, std::string_view topic, std::int64_t now);

private:
    std::map<std::string, std::int64_t, std::less<>> m_last;
};

// Whether a window receives an event published with `target` from the window `caller`.
// Targets other than "main" and "others" mean "all".
bool event_reaches(std::string_view target, std::string_view caller, std::string_view receiver);

}
