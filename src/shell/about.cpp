/*
 * Gathers the build constants and the running shell's context into two renderings of the same
 * facts: a JSON record and an aligned text block. The record embeds both the text block and the
 * capability list, so one call to it gives a caller everything. Nothing here keeps state between
 * calls. System and architecture are settled by the preprocessor, so they describe the compiled
 * target and are not measured at run time.
 */
#include "shell/about.h"

#include <array>
#include <utility>

namespace nimbrel {

namespace {

// Fills with spaces on the right up to the width; a label already that long comes back whole,
// never cut.
std::string padded(std::string_view label, std::size_t width)
{
    std::string out(label);
    if (out.size() < width) {
        out.append(width - out.size(), ' ');
    }
    return out;
}

}

std::string_view os_name()
{
#if defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "unknown";
#endif
}

// The switch has no default label, so `none` and a value outside the enumerators both reach the
// final return and read "none".
std::string_view tray_host_name(TrayHost host)
{
    switch (host) {
    case TrayHost::notification_area:
        return "notification_area";
    case TrayHost::status_notifier:
        return "status_notifier";
    case TrayHost::xembed:
        return "xembed";
    case TrayHost::none:
        break;
    }
    return "none";
}

// In each pair the first macro is the GCC and Clang spelling, the second MSVC's; other targets,
// 32-bit x86 among them, give "unknown".
std::string_view arch_name()
{
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#else
    return "unknown";
#endif
}

Json capability_list()
{
    // The count must follow the rows: a row too many does not compile, while a count too high
    // leaves empty pairs that would be listed as nameless capabilities.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 35> caps { {
        { "sys.info", "0.1" },
        { "fs.dirs", "0.1" },
        { "fs.list", "0.1" },
        { "fs.read", "0.1" },
        { "fs.write", "0.1" },
        { "fs.mkdir", "0.1" },
        { "fs.remove", "0.1" },
        { "fs.stat", "0.1" },
        { "fs.dir.request", "0.1" },
        { "fs.dir.pick", "0.2" },
        { "fs.readRange", "0.2" },
        { "media.open", "0.2" },
        { "media.close", "0.2" },
        { "win.chrome", "0.2" },
        { "win.create", "0.2" },
        { "win.set", "0.2" },
        { "win.close", "0.2" },
        { "win.list", "0.2" },
        { "ev.publish", "0.2" },
        { "hotkey.bind", "0.2" },
        { "hotkey.list", "0.2" },
        { "hotkey.unbind", "0.2" },
        { "net.fetch", "0.3" },
        { "net.download", "0.3" },
        { "net.download.cancel", "0.3" },
        { "net.download.pause", "0.3" },
        { "net.download.status", "0.3" },
        { "net.download.list", "0.3" },
        { "net.hosts.request", "0.3" },
        { "net.types.request", "0.3" },
        { "svc.install", "0.4" },
        { "svc.start", "0.4" },
        { "svc.stop", "0.4" },
        { "svc.status", "0.4" },
        { "svc.forget", "0.4" },
    } };
    Json list = Json::array();
    for (auto const& [name, since] : caps) {
        list.push_back(Json { { "name", name }, { "since", since } });
    }
    return list;
}

std::string diagnostics_text(BuildInfo const& build, AboutContext const& context)
{
    std::string text;
    // Values may be views of temporaries built in the call, since append copies the characters
    // before the statement ends. "os" gets nine spaces of padding plus the separator, so its value
    // starts in column 13, like those of the other labels, none of which exceeds 11 characters.
    auto line = [&text](std::string_view label, std::string_view value) {
        text.append(padded(label, 11)).append(" ").append(value).append("\n");
    };
    text.append(BuildInfo::name).append(" ").append(BuildInfo::version).append("\n");
    line("commit", std::string(build.commit) + " (" + (build.dirty ? "dirty" : "clean") + ")");
    line("commit_at", build.commit_at);
    line("built_at", build.built);
    line("profile", build.profile);
    line("target", build.target);
    line("os", std::string(os_name()) + " " + std::string(arch_name()));
    line("data_root", context.data_root.string());
    line("config", context.config_file.string());
    line("audit", context.audit_dir.string());
    line("autostart", context.autostart ? "on" : "off");
    line("tray", tray_host_name(context.tray));
    line("repo", BuildInfo::repo);
    line("license", "MIT");
    return text;
}

// Formats the diagnostics from the same two arguments, so the text and the fields cannot disagree.
// The commit time is keyed `commit_date` here but labelled `commit_at` in the text.
Json about_record(BuildInfo const& build, AboutContext const& context)
{
    // Owned strings, because the summary below joins these three with +.
    std::string const commit(build.commit);
    std::string const profile(build.profile);
    std::string const commit_date(build.commit_at);
    return Json {
        { "audit_dir", context.audit_dir.string() },
        { "autostart", context.autostart ? "on" : "off" },
        { "bridge_version", BuildInfo::bridge },
        { "build",
            Json {
                { "commit", commit },
                { "commit_date", commit_date },
                { "dirty", build.dirty },
                { "dirty_text", build.dirty ? "有未提交改动" : "干净" },
                { "profile", profile },
                { "summary", commit + " · " + profile + " · " + commit_date },
                { "target", build.target },
                { "time", build.built },
            } },
        { "caps", capability_list() },
        { "config_path", context.config_file.string() },
        { "data_root", context.data_root.string() },
        { "diagnostics", diagnostics_text(build, context) },
        { "license", "MIT" },
        { "name", BuildInfo::name },
        { "repo", BuildInfo::repo },
        { "tray", tray_host_name(context.tray) },
        { "version", BuildInfo::version },
    };
}

}
