#pragma once

#include "util/error.h"

#include <filesystem>
#include <string_view>

namespace nimbrel {

// The paths of the Data Root tree, all plain joins.
class DataRoot {
public:
    explicit DataRoot(std::filesystem::path root)
        : m_root(std::move(root))
    {
    }

    std::filesystem::path const& path() const { return m_root; }
    std::filesystem::path apps() const { return m_root / "apps"; }
    std::filesystem::path app(std::string_view app_id) const { return apps() / app_id; }
    std::filesystem::path app_data(std::string_view app_id) const { return app(app_id) / "data"; }
    std::filesystem::path shared() const { return m_root / "shared"; }
    std::filesystem::path shared(std::string_view name) const { return shared() / name; }
    std::filesystem::path webview() const { return m_root / "webview"; }
    std::filesystem::path webview(std::string_view name) const { return webview() / name; }
    std::filesystem::path shell_profile() const { return webview() / "_shell"; }
    std::filesystem::path database() const { return m_root / "shell.db"; }
    std::filesystem::path audit() const { return m_root / "audit"; }

    // Creates apps, shared and webview in this order; the first failure is reported as
    // "初始化 Data Root 布局失败" with the file-system error as its cause.
    Result<void> lay_out() const;

private:
    std::filesystem::path m_root;
};

}
