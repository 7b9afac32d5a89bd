/*
 * Checks the two forms in which one set of build and context data is shown: the plain text of a
 * bug report and the JSON record of the about view. A fixed BuildInfo and a fixed context go into
 * both, so the expected output is literal, except for the system, architecture and repository
 * names, which are asked from the running build. The last test changes just the tray host and
 * looks for it in both forms.
 */
#include "shell/about.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

constexpr BuildInfo build { .commit = "abc1234",
    .dirty = false,
    .commit_at = "2026-12-01",
    .built = "2026-12-02T03:04:05Z",
    .profile = "release",
    .target = "x86_64-linux-gnu" };

AboutContext const context { "/data", "/cfg/Nimbrel/config.json", "/data/audit", true };

TEST(About, DiagnosticsText)
{
    // Comparing the whole text fixes the order of the lines, the padding of the names and the
    // final newline. The shared context sets no tray host, so the tray line shows the member's
    // default.
    std::string const expected = std::string("Nimbrel 0.4.0\n"
                                             "commit      abc1234 (clean)\n"
                                             "commit_at   2026-12-01\n"
                                             "built_at    2026-12-02T03:04:05Z\n"
                                             "profile     release\n"
                                             "target      x86_64-linux-gnu\n"
                                             "os          ")
        + std::string(os_name()) + " " + std::string(arch_name())
        + "\n"
          "data_root   /data\n"
          "config      /cfg/Nimbrel/config.json\n"
          "audit       /data/audit\n"
          "autostart   on\n"
          "tray        notification_area\n"
          "repo        "
        + std::string(BuildInfo::repo)
        + "\n"
          "license     MIT\n";
    EXPECT_EQ(diagnostics_text(build, context), expected);
}

TEST(About, RecordMembers)
{
    Json const record = about_record(build, context);
    std::vector<std::string> keys;
    for (auto const& [key, value] : record.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys,
        (std::vector<std::string> { "audit_dir", "autostart", "bridge_version", "build", "caps", "config_path",
            "data_root", "diagnostics", "license", "name", "repo", "tray", "version" }));
    EXPECT_EQ(record["autostart"], "on");
    EXPECT_EQ(record["bridge_version"], "0.4");
    EXPECT_EQ(record["build"],
        Json::parse(R"({"commit":"abc1234","commit_date":"2026-12-01","dirty":false,"dirty_text":"干净",
            "profile":"release","summary":"abc1234 · release · 2026-12-01","target":"x86_64-linux-gnu",
            "time":"2026-12-02T03:04:05Z"})"));
    // An assertion, because the checks below index up to element 34, the last of 35; with a
    // shorter table they would reach past its end.
    ASSERT_EQ(record["caps"].size(), 35u);
    EXPECT_EQ(record["caps"][0], Json::parse(R"({"name":"sys.info","since":"0.1"})"));
    EXPECT_EQ(record["caps"][10], Json::parse(R"({"name":"fs.readRange","since":"0.2"})"));
    EXPECT_EQ(record["caps"][34], Json::parse(R"({"name":"svc.forget","since":"0.4"})"));
    EXPECT_EQ(record["license"], "MIT");
    EXPECT_EQ(record["name"], "Nimbrel");
    EXPECT_EQ(record["version"], "0.4.0");
}

// The about view and a bug report both say who shows the tray icon, and that nothing does.
TEST(About, TrayHost)
{
    struct Case {
        TrayHost host;
        char const* name;
    };
    for (auto const& [host, name] : { Case { TrayHost::notification_area, "notification_area" },
             Case { TrayHost::status_notifier, "status_notifier" }, Case { TrayHost::xembed, "xembed" },
             Case { TrayHost::none, "none" } }) {
        AboutContext with_host = context;
        with_host.tray = host;
        EXPECT_EQ(about_record(build, with_host)["tray"], name);
        // The newline on either side makes the name the whole value of its line, so a longer value
        // that merely begins with it does not match.
        EXPECT_NE(
            diagnostics_text(build, with_host).find(std::string("\ntray        ") + name + "\n"), std::string::npos)
            << name;
    }
}

}
}
