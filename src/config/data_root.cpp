#include "config/data_root.h"

#include "os/files.h"

namespace nimbrel {

Result<void> DataRoot::lay_out() const
{
    // Owner-only: the tree holds every app's data, cookies, grants and the audit log. The root
    // itself keeps its mode when the user picked an existing folder.
    for (auto const& directory : { apps(), shared(), webview() }) {
        if (auto made = os::create_private_directories(directory); !made) {
            return Error::wrap("初始化 Data Root 布局失败", made.error());
        }
    }
    return {};
}

}
