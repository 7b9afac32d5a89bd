#include "args.h"
#include "commands.h"

#include <string>

// The commands whose code is not part of the Windows build yet: each says so as a usage error.
namespace nimbrel::dev {

namespace {

int not_built(std::string_view command)
{
    return usage_error(std::string(command) + " is not in the Windows build yet");
}

}

int cmd_host_pattern(std::span<char const* const>)
{
    return not_built("host-pattern");
}
int cmd_normalize_host(std::span<char const* const>)
{
    return not_built("normalize-host");
}
int cmd_check_url(std::span<char const* const>)
{
    return not_built("check-url");
}
int cmd_download_rel(std::span<char const* const>)
{
    return not_built("download-rel");
}
int cmd_sniff(std::span<char const* const>)
{
    return not_built("sniff");
}
int cmd_final_rel(std::span<char const* const>)
{
    return not_built("final-rel");
}
int cmd_range(std::span<char const* const>)
{
    return not_built("range");
}
int cmd_manifest(std::span<char const* const>)
{
    return not_built("manifest");
}

}
