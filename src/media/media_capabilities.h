#pragma once

#include "capability/file_capabilities.h"
#include "util/time.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::int64_t max_media_handles = 64;

// `media.open`: a handle on a file inside one of the app's grants, served at `base_url` + id (the
// address of the app's media transport). The app's oldest handles give way beyond 64.
Result<Json> media_open(FileContext&, Json const& args, std::string_view base_url, Clock const& clock);

// `media.close`: removes the app's own handle; any other id is answered the same way.
Result<Json> media_close(FileContext&, Json const& args);

// Adds `media.open` and `media.close` to a capability registry. `base_url_for` gives the address
// prefix of the calling app's media transport (empty when it has none).
void register_media_capabilities(AddCapability const& add,
    std::function<FileContext(CapabilityCall const&)> context_for,
    std::function<std::string(std::string const& app_id)> base_url_for, Clock clock);

}
