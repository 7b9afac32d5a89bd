#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nimbrel {

// What start-up needs of the desktop before the event loop exists: message boxes and the folder
// picker for the Data Root. Each call blocks until the user answers (there is no loop yet).
class StartupUi {
public:
    virtual ~StartupUi() = default;

    virtual void show_info(std::string_view title, std::string_view body) = 0;
    virtual void show_error(std::string_view title, std::string_view body) = 0;
    // None when the user cancels. `start_dir` empty means no starting directory; `note` is shown
    // with the picker, to say what the folder is for.
    virtual std::optional<std::filesystem::path> pick_folder(
        std::string_view title, std::filesystem::path const& start_dir, std::string_view note)
        = 0;
};

// Stand-in without a desktop: texts go to standard error, the picker answers "cancelled" (so the
// default Data Root is used).
class ConsoleStartupUi final : public StartupUi {
public:
    void show_info(std::string_view title, std::string_view body) override;
    void show_error(std::string_view title, std::string_view body) override;
    std::optional<std::filesystem::path> pick_folder(
        std::string_view title, std::filesystem::path const& start_dir, std::string_view note) override;
};

}
