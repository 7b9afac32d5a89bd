#pragma once

#include "audit/audit_log.h"
#include "media/media_message.h"
#include "util/time.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// The one app a transport serves, fixed when the app's main window is built. The audit log is
// the shell's (its writes are safe from any thread) and outlives every transport.
struct MediaContext {
    std::string app_id;
    std::string origin;
    std::filesystem::path database;
    std::filesystem::path data_root;
    AuditLog* audit { nullptr };
    Clock clock { now_ms };
    UnrangedLargeMedia unranged_large { UnrangedLargeMedia::refuse };
};

inline constexpr std::int64_t media_lifetime_ms = 43'200'000;
// A handle refreshed less than this long ago is not written again: every request of a playing
// song would otherwise be a committed write to shell.db (two flushes to disk), serialised across
// the song's connections. Its life is short by at most this much.
inline constexpr std::int64_t media_refresh_interval_ms = 60'000;

// Answers one request. Runs on the transport's thread with a store connection of that thread's
// own (kept for its next requests), so requests never wait for the main thread and share nothing.
MediaResponse handle_media_request(MediaContext const&, MediaRequest const&);

// The type a media element is told, from the file name's extension.
std::string media_mime_for(std::string_view rel_path);

}
