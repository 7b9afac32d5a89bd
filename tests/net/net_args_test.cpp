// The download's argument rules, one row per case: what each member accepts, what it falls back
// to, and the exact refusal the page reads, at the edges a one-character slip would move.

#include "net/net_args.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

// Everything the parser gives back, so one comparison covers every field.
Json summary(DownloadArgs const& args)
{
    // Made an array at once, because a default Json is null and a request without headers has to
    // compare as an empty list.
    Json headers = Json::array();
    for (auto const& [name, value] : args.headers) {
        // On an array this appends the pair as a two-element list, so the order of the headers is
        // compared too. On a Json object the same call would insert a member instead.
        headers.push_back({ name, value });
    }
    // Asks whether a value is present, not whether it is zero. An expected size of 0 therefore
    // shows as 0 and an unset one as null, which the expected_all row relies on.
    auto optional = [](auto const& value) { return value ? Json(*value) : Json(nullptr); };
    return { { "url", args.url }, { "dir", args.dir }, { "rel", args.rel }, { "headers", headers },
        { "replace", args.replace }, { "max_bytes", optional(args.max_bytes) },
        { "time_limit", args.time_limit.count() }, { "expected_size", optional(args.expected_size) },
        { "expected_sha256", optional(args.expected_sha256) }, { "expected_mime", optional(args.expected_mime) },
        { "resume", args.resume }, { "threads", args.threads } };
}

// The three required members plus `extra`; a null in `extra` removes the member.
Json call_args(Json const& extra)
{
    Json args { { "url", "https://a.example/v" }, { "dir", "g1" }, { "rel", "v.mp4" } };
    for (auto const& [key, value] : extra.items()) {
        // A null erases a member that is already there, which in practice means one of the three
        // required ones. A null under any other key is stored as it is and reaches the parser as
        // null.
        if (value.is_null() && args.contains(key)) {
            args.erase(key);
        } else {
            args[key] = value;
        }
    }
    return args;
}

// extra goes through call_args to build the input. changed is laid over the summary of the
// defaults, so an empty changed says that the input must have had no effect.
struct Accepted {
    char const* name;
    Json extra;
    Json changed; // the summary's fields that differ from the defaults
};

TEST(DownloadArgs, ReadsEachMemberWithItsDefault)
{
    std::string const hex(64, 'a');
    // Optional members of the wrong type fall back to their defaults, and so do a negative timeout
    // and a negative thread count. Other thread counts are clamped to 1-8: 0 gives 1, 9 gives 8.
    // The huge count, 2 to the power of 40, has 32 zero low bits, so narrowing it before the clamp
    // would give 1 instead of 8. A SHA-256 text may carry spaces, a "sha256:" prefix and upper
    // case, and comes back as 64 lower-case digits.
    Accepted const cases[] {
        { "defaults", Json::object(), Json::object() },
        { "rel_normalised", { { "rel", "media/./clip.mp4" } }, { { "rel", "media/clip.mp4" } } },
        { "headers_lower_cased", { { "headers", { { "Accept", "video/*" }, { "Referer", "https://a.example/" } } } },
            { { "headers",
                Json::array(
                    { Json::array({ "accept", "video/*" }), Json::array({ "referer", "https://a.example/" }) }) } } },
        { "overwrite_never", { { "overwrite", "never" } }, Json::object() },
        { "overwrite_replace", { { "overwrite", "replace" } }, { { "replace", true } } },
        { "overwrite_not_text", { { "overwrite", 1 } }, Json::object() },
        { "max_bytes_one", { { "maxBytes", 1 } }, { { "max_bytes", 1 } } },
        { "timeout_lowest", { { "timeoutMs", 60000 } }, { { "time_limit", 60000 } } },
        { "timeout_highest", { { "timeoutMs", 21600000 } }, { { "time_limit", 21600000 } } },
        { "timeout_not_a_count", { { "timeoutMs", "90000" } }, Json::object() },
        { "timeout_negative", { { "timeoutMs", -1 } }, Json::object() },
        { "expected_empty", { { "expected", Json::object() } }, Json::object() },
        { "expected_all", { { "expected", { { "size", 0 }, { "sha256", hex }, { "mime", "video/mp4" } } } },
            { { "expected_size", 0 }, { "expected_sha256", hex }, { "expected_mime", "video/mp4" } } },
        { "sha256_prefixed_upper_case", { { "expected", { { "sha256", " sha256: " + std::string(64, 'F') + " " } } } },
            { { "expected_sha256", std::string(64, 'f') } } },
        { "sha256_not_text", { { "expected", { { "sha256", 1 } } } }, Json::object() },
        { "resume", { { "resume", true } }, { { "resume", true } } },
        { "resume_not_a_flag", { { "resume", "yes" } }, Json::object() },
        { "threads_zero", { { "threads", 0 } }, { { "threads", 1 } } },
        { "threads_one", { { "threads", 1 } }, { { "threads", 1 } } },
        { "threads_eight", { { "threads", 8 } }, { { "threads", 8 } } },
        { "threads_nine", { { "threads", 9 } }, { { "threads", 8 } } },
        { "threads_huge", { { "threads", 1ull << 40 } }, { { "threads", 8 } } },
        { "threads_negative", { { "threads", -2 } }, Json::object() },
    };
    // Sets the required members alone. The others keep the struct's own default values, so those
    // are what the rows without changes compare the parser with.
    DownloadArgs const defaults { .url = "https://a.example/v", .dir = "g1", .rel = "v.mp4" };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_download_args(call_args(c.extra));
        ASSERT_TRUE(parsed) << parsed.error().message;
        Json expected = summary(defaults);
        // update replaces whole top-level members, so a row has to give its complete headers list.
        // A misspelt key in changed would be added to the expected side and fail the comparison.
        expected.update(c.changed);
        EXPECT_EQ(summary(*parsed), expected);
    }
}

// message is compared in full, so any rewording of a refusal has to be made here as well.
struct Refused {
    char const* name;
    Json extra;
    ErrorCode code;
    std::string message;
};

TEST(DownloadArgs, RefusesWithTheMessageThePageReads)
{
    // Not every negative number falls back: maxBytes and expected.size refuse -1, while timeoutMs
    // and threads in the table above ignore it. The timeout rows sit one step outside the accepted
    // 60000 and 21600000. The script extension is the one row here with ebadtype; the others are
    // einval.
    Refused const cases[] {
        { "no_url", { { "url", nullptr } }, ErrorCode::einval, "缺少参数: url" },
        { "url_not_text", { { "url", 1 } }, ErrorCode::einval, "缺少参数: url" },
        { "no_dir", { { "dir", nullptr } }, ErrorCode::einval, "缺少参数: dir" },
        { "no_rel", { { "rel", nullptr } }, ErrorCode::einval, "缺少参数: rel" },
        // The first missing member is the one named.
        { "neither_url_nor_dir", { { "url", nullptr }, { "dir", nullptr } }, ErrorCode::einval, "缺少参数: url" },
        { "rel_script", { { "rel", "run.sh" } }, ErrorCode::ebadtype, "不允许下载可执行/脚本类扩展名：.sh" },
        { "rel_directory", { { "rel", "media/" } }, ErrorCode::einval, "rel 必须指向一个文件" },
        { "headers_not_object", { { "headers", "x" } }, ErrorCode::einval, "headers 必须是对象" },
        { "content_type_header", { { "headers", { { "Content-Type", "x" } } } }, ErrorCode::einval,
            "下载不支持 Content-Type 头" },
        { "unknown_header", { { "headers", { { "Cookie", "x" } } } }, ErrorCode::einval,
            "不允许的请求头：Cookie（仅 Referer/Accept/Authorization/Content-Type）" },
        { "overwrite_always", { { "overwrite", "always" } }, ErrorCode::einval,
            "overwrite 只能是 never / replace：always" },
        { "max_bytes_object", { { "maxBytes", Json::object() } }, ErrorCode::einval, "maxBytes 必须是非负整数" },
        { "max_bytes_negative", { { "maxBytes", -1 } }, ErrorCode::einval, "maxBytes 必须是非负整数" },
        { "max_bytes_fraction", { { "maxBytes", 1.5 } }, ErrorCode::einval, "maxBytes 必须是非负整数" },
        { "max_bytes_zero", { { "maxBytes", 0 } }, ErrorCode::einval, "maxBytes 不能为 0" },
        { "timeout_below", { { "timeoutMs", 59999 } }, ErrorCode::einval, "timeoutMs 须在 60000-21600000 之间" },
        { "timeout_above", { { "timeoutMs", 21600001 } }, ErrorCode::einval, "timeoutMs 须在 60000-21600000 之间" },
        { "expected_not_object", { { "expected", "x" } }, ErrorCode::einval, "expected 必须是对象" },
        { "expected_size_negative", { { "expected", { { "size", -1 } } } }, ErrorCode::einval, "expected.size 非法" },
        { "expected_size_text", { { "expected", { { "size", "1" } } } }, ErrorCode::einval, "expected.size 非法" },
        { "sha256_short", { { "expected", { { "sha256", std::string(63, 'a') } } } }, ErrorCode::einval,
            "expected.sha256 必须是 64 位十六进制" },
        { "sha256_long", { { "expected", { { "sha256", std::string(65, 'a') } } } }, ErrorCode::einval,
            "expected.sha256 必须是 64 位十六进制" },
        { "sha256_not_hex", { { "expected", { { "sha256", std::string(63, 'a') + "g" } } } }, ErrorCode::einval,
            "expected.sha256 必须是 64 位十六进制" },
        // A bad member after a bad one is not reached.
        { "overwrite_before_max_bytes", { { "overwrite", "x" }, { "maxBytes", 0 } }, ErrorCode::einval,
            "overwrite 只能是 never / replace：x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_download_args(call_args(c.extra));
        // Needed before error() is read. A failure here leaves the whole test, so the rows after
        // it are not run, and the trace above names the row at fault.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().code, c.code);
        EXPECT_EQ(parsed.error().message, c.message);
    }
    // An array has no members, so it is reported like an object without url, the first of the
    // required members.
    auto not_object = parse_download_args(Json::array());
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message, "缺少参数: url");
}

}
}
