/*
 * Formats the build record as text, one value to a line, with the labels padded so that the values
 * start in the same column.
 */
#include "build_info/build_info.h"

namespace nimbrel {

std::string version_text(BuildInfo const& info)
{
    std::string text;
    text.append(BuildInfo::name).append(" ").append(BuildInfo::version).append("\n");
    text.append("  commit    ").append(info.commit).append(" (").append(info.dirty ? "dirty" : "clean").append(")\n");
    text.append("  commit_at ").append(info.commit_at).append("\n");
    text.append("  built     ").append(info.built).append("\n");
    text.append("  profile   ").append(info.profile).append("\n");
    text.append("  target    ").append(info.target).append("\n");
    text.append("  bridge    ").append(BuildInfo::bridge).append("\n");
    // No newline ends the text, so a caller that prints it adds its own.
    text.append("  repo      ").append(BuildInfo::repo);
    return text;
}

}
