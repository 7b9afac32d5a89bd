// nimbrel-dev: the shell's pure rules on the command line, one JSON object per call.

#include "args.h"
#include "commands.h"
#include "console.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

struct Entry {
    std::string_view name;
    nimbrel::dev::Command run;
};

// The single list of commands: main searches it and usage prints it in this order, so a new entry
// appears in both.
constexpr Entry commands[] = {
    { "rel-path", nimbrel::dev::cmd_rel_path },
    { "dir-name", nimbrel::dev::cmd_dir_name },
    { "reserved-name", nimbrel::dev::cmd_reserved_name },
    { "host-pattern", nimbrel::dev::cmd_host_pattern },
    { "normalize-host", nimbrel::dev::cmd_normalize_host },
    { "check-url", nimbrel::dev::cmd_check_url },
    { "url", nimbrel::dev::cmd_url },
    { "origin", nimbrel::dev::cmd_origin },
    { "download-rel", nimbrel::dev::cmd_download_rel },
    { "sniff", nimbrel::dev::cmd_sniff },
    { "final-rel", nimbrel::dev::cmd_final_rel },
    { "range", nimbrel::dev::cmd_range },
    { "manifest", nimbrel::dev::cmd_manifest },
    { "accelerator", nimbrel::dev::cmd_accelerator },
};

// Writes to the error stream, leaving standard output to the commands' JSON.
int usage()
{
    std::string text = "usage: nimbrel-dev COMMAND [ARGS]\ncommands:";
    for (auto const& entry : commands) {
        text.append(" ").append(entry.name);
    }
    nimbrel::dev::write_err(text + "\n");
    return nimbrel::dev::Exit::usage;
}

}

int main(int argc, char** argv)
{
    auto const arguments = nimbrel::dev::command_line(argc, argv);
    if (arguments.empty()) {
        return usage();
    }
    // Holds borrowed pointers into arguments, which must stay alive and unchanged until the
    // command returns.
    std::vector<char const*> rest;
    for (auto const& argument : arguments) {
        rest.push_back(argument.c_str());
    }
    std::string_view name = arguments.front();
    for (auto const& entry : commands) {
        if (entry.name == name) {
            // Drops the command's own name: "range", "", "500" passes two arguments. The list has
            // at least one element here, so the size can't wrap below zero, and a command without
            // arguments gets an empty span.
            return entry.run({ rest.data() + 1, rest.size() - 1 });
        }
    }
    // An unknown command ends like a missing one, with the list of valid names.
    return usage();
}
