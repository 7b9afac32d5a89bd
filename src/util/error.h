#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

using Json = nlohmann::json;

// The product's error codes. Spelled in lower case so they never meet the <cerrno> macros;
// `error_code_text` gives the wire text ("EINVAL", ...).
enum class ErrorCode {
    einval,
    eio,
    eperm,
    enoent,
    eauth,
    eunsupported,
    etoolarge,
    erofs,
    eexist,
    ebusy,
    econflict,
    ecanceled,
    enospc,
    ebadtype,
    ebadhash,
};

std::string_view error_code_text(ErrorCode);
std::optional<ErrorCode> error_code_from_text(std::string_view);

// A failure as a value: the product's code, a message for the user (or the text of the underlying
// system error), optional JSON data for the page, and optionally the error that caused it.
struct Error {
    ErrorCode code { ErrorCode::eio };
    std::string message;
    std::optional<Json> data;
    std::shared_ptr<Error const> cause;

    static Error io(std::string message) { return { ErrorCode::eio, std::move(message), {}, {} }; }
    static Error invalid(std::string message) { return { ErrorCode::einval, std::move(message), {}, {} }; }

    // A new error with `message` whose cause is `inner` (the inner code is kept).
    static Error wrap(std::string message, Error inner);

    // "outer: cause: cause of cause" — the outermost message first.
    std::string chain_text() const;
};

template<typename T> class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result(Error error)
        : Base(std::unexpected(std::move(error)))
    {
    }
    Result(Base base)
        : Base(std::move(base))
    {
    }
};

namespace detail {
template<typename T> T release_value(Result<T>&& r)
{
    return std::move(*r);
}
inline void release_value(Result<void>&&)
{
}
}

}

// Propagates the error of a Result, or yields its value (statement expression, gcc and clang).
#define TRY(expression)                                                                                                \
    __extension__({                                                                                                    \
        auto _try_result = (expression);                                                                               \
        if (!_try_result) [[unlikely]]                                                                                 \
            return std::unexpected(std::move(_try_result.error()));                                                    \
        ::nimbrel::detail::release_value(std::move(_try_result));                                                      \
    })

// Asserts an invariant; aborts with the location when it does not hold.
#define MUST(condition)                                                                                                \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]]                                                                                 \
            ::nimbrel::must_failed(#condition, __FILE__, __LINE__);                                                    \
    } while (0)

namespace nimbrel {
[[noreturn]] void must_failed(char const* condition, char const* file, int line);
}
