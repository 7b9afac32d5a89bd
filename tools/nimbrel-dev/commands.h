#pragma once

#include <span>

namespace nimbrel::dev {

// Each subcommand receives the arguments after its name and returns the exit status.
using Command = int (*)(std::span<char const* const>);

int cmd_rel_path(std::span<char const* const>);
int cmd_dir_name(std::span<char const* const>);
int cmd_reserved_name(std::span<char const* const>);
int cmd_host_pattern(std::span<char const* const>);
int cmd_normalize_host(std::span<char const* const>);
int cmd_check_url(std::span<char const* const>);
int cmd_url(std::span<char const* const>);
int cmd_origin(std::span<char const* const>);
int cmd_range(std::span<char const* const>);
int cmd_manifest(std::span<char const* const>);
int cmd_accelerator(std::span<char const* const>);

}
