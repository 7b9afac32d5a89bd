#pragma once

#include <cstdint>
#include <filesystem>

namespace nimbrel {

class AuditLog;
class Store;

// Start-up clean-up of the store, run once before the tray and panel exist: drops expired media
// handles and the loopback approvals of services' routes (no service runs yet), prunes the download
// history (done records after a day, other finished ones after 30 days), marks downloads that were
// running when the last run ended as interrupted (keeping their partial file for a resume when it is
// still there), deletes partial files older than 7 days and removes the web profiles
// (`webview/<app_id>`) of apps that are no longer installed. `now` is taken once by the caller.
// Every failure is ignored: clean-up never stops the shell.
void run_store_maintenance(Store& store, AuditLog& audit, std::filesystem::path const& data_root, std::int64_t now);

}
