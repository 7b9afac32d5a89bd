#pragma once

// For tests that run the whole shell in their own process on the GTK backend: work handed to the
// shell's loop from the test's thread, and the audit log read back.

#include "build_info/build_info.h"
#include "e2e_support.h"
#include "platform/platform.h"
#include "shell/startup.h"
#include "util/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace nimbrel::e2e {

// Runs `work` on the loop and waits for its answer (a default one when the loop does not run it).
template<typename T> T on_loop(Platform& platform, std::function<T()> work)
{
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    platform.proxy().post([answer, work] { answer->set_value(work()); });
    return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? future.get() : T {};
}

// A start-up that asks nothing: errors go to the test's output.
struct SilentUi final : StartupUi {
    void show_info(std::string_view, std::string_view) override { }
    void show_error(std::string_view, std::string_view body) override { std::cerr << body << "\n"; }
    std::optional<std::filesystem::path> pick_folder(
        std::string_view, std::filesystem::path const&, std::string_view) override
    {
        return std::nullopt;
    }
};

// The shell's start-up over `home` (its roaming config.json already written); its standard output
// goes to `out`.
inline std::optional<StartupState> start_up_in(std::filesystem::path const& home, std::ostream& out)
{
    static SilentUi ui;
    StartupIo io { out, std::cerr, ui, {}, true, true, [] { return std::int64_t(0); }, [](int) {} };
    io.env = { .appdata = (home / "roaming").string(),
        .userprofile = home.string(),
        .xdg_config_home = (home / "xdg").string(),
        .home = home.string(),
        .temp_dir = home };
    return run_startup({}, io, build_info());
}

// Every record of the audit directory's files.
inline std::vector<Json> audit_records(std::filesystem::path const& dir)
{
    std::vector<Json> records;
    std::error_code ec;
    for (auto const& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::istringstream lines(read_text(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            if (auto parsed = parse_json(line)) {
                records.push_back(*parsed);
            }
        }
    }
    return records;
}

}
