// nimbrel-dev: the shell's pure rules on the command line, one JSON object per call.

#include "args.h"
#include "commands.h"

#include <iostream>
#include <string_view>

namespace {

struct Entry {
    std::string_view name;
    nimbrel::dev::Command run;
};

constexpr Entry commands[] = {
    { "rel-path", nimbrel::dev::cmd_rel_path },
    { "dir-name", nimbrel::dev::cmd_dir_name },
    { "reserved-name", nimbrel::dev::cmd_reserved_name },
    { "host-pattern", nimbrel::dev::cmd_host_pattern },
    { "normalize-host", nimbrel::dev::cmd_normalize_host },
    { "check-url", nimbrel::dev::cmd_check_url },
    { "url", nimbrel::dev::cmd_url },
    { "origin", nimbrel::dev::cmd_origin },
    { "range", nimbrel::dev::cmd_range },
    { "manifest", nimbrel::dev::cmd_manifest },
    { "accelerator", nimbrel::dev::cmd_accelerator },
};

int usage()
{
    std::cerr << "usage: nimbrel-dev COMMAND [ARGS]\ncommands:";
    for (auto const& entry : commands) {
        std::cerr << ' ' << entry.name;
    }
    std::cerr << '\n';
    return nimbrel::dev::Exit::usage;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        return usage();
    }
    std::string_view name = argv[1];
    for (auto const& entry : commands) {
        if (entry.name == name) {
            return entry.run({ argv + 2, static_cast<std::size_t>(argc - 2) });
        }
    }
    return usage();
}
