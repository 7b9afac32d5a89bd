#include "util/error.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/time.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <set>

namespace nimbrel {
namespace {

TEST(Json, CompactWithKeysInByteOrder)
{
    Json value = { { "zeta", 1 }, { "Alpha", true }, { "alpha", nullptr }, { "\xc3\xa9", "x" },
        { "b", { { "y", 1 }, { "x", 2 } } } };
    EXPECT_EQ(to_compact(value), R"({"Alpha":true,"alpha":null,"b":{"x":2,"y":1},"zeta":1,"é":"x"})");
}

TEST(Json, ParserRefusesDuplicateKeysAtAnyDepth)
{
    EXPECT_FALSE(parse_json(R"({"a":1,"a":2})").has_value());
    EXPECT_FALSE(parse_json(R"({"o":{"k":1,"k":1}})").has_value());
    EXPECT_FALSE(parse_json(R"([{"k":1},{"k":2,"k":3}])").has_value());
    auto same_key_in_siblings = parse_json(R"([{"k":1},{"k":2}])");
    ASSERT_TRUE(same_key_in_siblings.has_value());
    EXPECT_EQ(to_compact(*same_key_in_siblings), R"([{"k":1},{"k":2}])");
    auto allowed = parse_json(R"({"a":1,"a":2})", DuplicateKeys::allow);
    ASSERT_TRUE(allowed.has_value());
    EXPECT_EQ((*allowed)["a"], 2);
}

TEST(Json, ParserRefusesMalformedText)
{
    for (auto text : { "", "{", "{} x", "[1,]", "{\"a\":\"\xff\"}", "nul" }) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().code, ErrorCode::einval);
    }
}

TEST(Json, CompactReplacesInvalidUtf8InsteadOfThrowing)
{
    EXPECT_EQ(to_compact(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

TEST(Error, ChainPutsOutermostFirst)
{
    auto inner = Error { ErrorCode::ebusy, "database is locked", {}, {} };
    auto outer = Error::wrap("迁移 shell.db 失败（已回滚）", inner);
    EXPECT_EQ(outer.code, ErrorCode::ebusy);
    EXPECT_EQ(outer.chain_text(), "迁移 shell.db 失败（已回滚）: database is locked");
    EXPECT_EQ(error_code_text(ErrorCode::ebadhash), "EBADHASH");
    EXPECT_EQ(error_code_from_text("EUNSUPPORTED"), ErrorCode::eunsupported);
    EXPECT_EQ(error_code_from_text("EWHAT"), std::nullopt);
}

Result<int> half(int n)
{
    if (n % 2 != 0) {
        return Error::invalid("odd");
    }
    return n / 2;
}

Result<int> quarter(int n)
{
    int h = TRY(half(n));
    return TRY(half(h));
}

TEST(Error, TryPropagates)
{
    EXPECT_EQ(*quarter(8), 2);
    EXPECT_EQ(quarter(6).error().message, "odd");
}

TEST(Ids, IdentifierIsTwoVersion4Uuids)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = new_identifier();
        ASSERT_TRUE(is_identifier(id)) << id;
        for (int half = 0; half < 2; ++half) {
            EXPECT_EQ(id[half * 32 + 12], '4') << id;
            EXPECT_NE(std::string("89ab").find(id[half * 32 + 16]), std::string::npos) << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_FALSE(is_identifier(std::string(64, 'A')));
    EXPECT_FALSE(is_identifier("../" + std::string(61, 'a')));
}

TEST(Ids, AppIdIsPrefixOfDigestOfOriginAndManifestId)
{
    // sha256("https://app.example#") and sha256("https://app.example#/start")
    EXPECT_EQ(app_id_for("https://app.example", ""), sha256_hex("https://app.example#").substr(0, 16));
    EXPECT_EQ(app_id_for("https://app.example", "/start"), sha256_hex("https://app.example#/start").substr(0, 16));
    EXPECT_NE(app_id_for("https://app.example", ""), app_id_for("https://app.example", "/start"));
    EXPECT_TRUE(is_app_id(app_id_for("https://a", "")));
}

TEST(Hash, KnownDigestsAndBase64)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (std::string const& text :
        std::vector<std::string> { "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff", 2) }) {
        auto encoded = base64_encode(text);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, text);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_FALSE(base64_decode("Zm9").has_value());
    EXPECT_FALSE(base64_decode("Zm9*").has_value());
}

TEST(Time, UtcDateAroundMidnightAndBeforeEpoch)
{
    auto d = utc_date(1'796'169'599'999); // 2026-12-01T23:59:59.999Z
    EXPECT_EQ(d.year, 2026);
    EXPECT_EQ(d.month, 12u);
    EXPECT_EQ(d.day, 1u);
    d = utc_date(1'796'169'600'000);
    EXPECT_EQ(d.day, 2u);
    d = utc_date(951'782'400'000); // 2000-02-29
    EXPECT_EQ(d.month, 2u);
    EXPECT_EQ(d.day, 29u);
    EXPECT_GT(now_ms(), 0);
}

TEST(Utf8, Validation)
{
    EXPECT_TRUE(is_valid_utf8("plain 汉字 \xf0\x9f\x98\x80"));
    for (auto bad : { "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80" }) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

}
}
