#include "config/data_root.h"

namespace nimbrel {

Result<void> DataRoot::lay_out() const
{
    for (auto const& directory : { apps(), shared(), webview() }) {
        std::error_code ec;
        std::filesystem::create_directories(directory, ec);
        if (ec) {
            return Error::wrap("初始化 Data Root 布局失败", Error::io(directory.string() + ": " + ec.message()));
        }
    }
    return {};
}

}
