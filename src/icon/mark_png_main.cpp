// Writes the shell's mark as the application icon of the desktop's icon theme:
// OUT/hicolor/<S>x<S>/apps/nimbrel.png for every size given.

#include "icon/mark.h"
#include "icon/png.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

// Returns 2 for bad arguments and 1 when encoding or writing fails. Sizes are handled one after
// another, so files written before a bad size stay.
int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: nimbrel-mark-png OUT_DIR SIZE...\n";
        return 2;
    }
    std::filesystem::path const out = argv[1];
    for (int i = 2; i < argc; ++i) {
        // Text that is no number gives 0 and fails the range check, while "48px" counts as 48.
        int const size = std::atoi(argv[i]);
        // render_mark would clamp such a size, and the picture would no longer match its folder
        // name.
        if (size < 1 || size > nimbrel::max_mark_size) {
            std::cerr << "bad size: " << argv[i] << "\n";
            return 2;
        }
        auto const png = nimbrel::encode_png(nimbrel::render_mark(size));
        if (!png) {
            std::cerr << png.error().message << "\n";
            return 1;
        }
        std::string const dim = std::to_string(size);
        std::filesystem::path const dir = out / "hicolor" / (dim + "x" + dim) / "apps";
        std::filesystem::create_directories(dir);
        std::ofstream file(dir / "nimbrel.png", std::ios::binary | std::ios::trunc);
        file << *png;
        if (!file) {
            std::cerr << "cannot write " << (dir / "nimbrel.png") << "\n";
            return 1;
        }
    }
    return 0;
}
