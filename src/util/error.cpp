/*
 * Translates error codes to and from their wire text, builds and prints chains of causes, and ends
 * the process on a failed invariant.
 */
#include "util/error.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace nimbrel {

namespace {
// Indexed by the numeric value of ErrorCode, so the order must match the enum; a new code needs
// its text at the same position.
constexpr std::array<std::string_view, 15> code_texts {
    "EINVAL",
    "EIO",
    "EPERM",
    "ENOENT",
    "EAUTH",
    "EUNSUPPORTED",
    "ETOOLARGE",
    "EROFS",
    "EEXIST",
    "EBUSY",
    "ECONFLICT",
    "ECANCELED",
    "ENOSPC",
    "EBADTYPE",
    "EBADHASH",
};
}

std::string_view error_code_text(ErrorCode code)
{
    // at() throws std::out_of_range for a value beyond the table.
    return code_texts.at(static_cast<size_t>(code));
}

std::optional<ErrorCode> error_code_from_text(std::string_view text)
{
    for (size_t i = 0; i < code_texts.size(); ++i) {
        if (code_texts[i] == text) {
            return static_cast<ErrorCode>(i);
        }
    }
    return std::nullopt;
}

// Both errors carry the same code. The inner one moves into a shared const object, so copies of
// the result share one cause; its JSON data is not lifted to the outer error.
Error Error::wrap(std::string message, Error inner)
{
    auto code = inner.code;
    return { code, std::move(message), {}, std::make_shared<Error const>(std::move(inner)) };
}

std::string Error::chain_text() const
{
    std::string text = message;
    for (auto const* e = cause.get(); e != nullptr; e = e->cause.get()) {
        text += ": ";
        text += e->message;
    }
    return text;
}

void must_failed(char const* condition, char const* file, int line)
{
    std::fprintf(stderr, "MUST(%s) failed at %s:%d\n", condition, file, line);
    std::abort();
}

}
