/*
 * Checks the shared helpers for JSON, errors, identifiers, hashes, base64, dates and UTF-8. Most
 * tests compare with fixed known results. The bulk JSON parser and the script writer are instead
 * compared with their plainer counterparts, so a deliberate change to one side of such a pair must
 * be made on the other as well. The tests share no state and can run in any order.
 */
#include "panel/channel.h"
#include "util/error.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/time.h"
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>

namespace nimbrel {
namespace {

TEST(Json, CompactWithKeysInByteOrder)
{
    // The order is by byte value: "A" (0x41) comes before "a" (0x61), and the first byte of the
    // accented key (0xC3) is above "z" (0x7A), so that key goes last. Nested objects are sorted in
    // the same way.
    Json value = { { "zeta", 1 }, { "Alpha", true }, { "alpha", nullptr }, { "\xc3\xa9", "x" },
        { "b", { { "y", 1 }, { "x", 2 } } } };
    EXPECT_EQ(to_compact(value), R"({"Alpha":true,"alpha":null,"b":{"x":2,"y":1},"zeta":1,"é":"x"})");
}

TEST(Json, ParserRefusesDuplicateKeysAtAnyDepth)
{
    EXPECT_FALSE(parse_json(R"({"a":1,"a":2})").has_value());
    EXPECT_FALSE(parse_json(R"({"o":{"k":1,"k":1}})").has_value());
    EXPECT_FALSE(parse_json(R"([{"k":1},{"k":2,"k":3}])").has_value());
    // Keys are compared within one object only, so two neighbouring objects may each have a "k".
    auto same_key_in_siblings = parse_json(R"([{"k":1},{"k":2}])");
    ASSERT_TRUE(same_key_in_siblings.has_value());
    EXPECT_EQ(to_compact(*same_key_in_siblings), R"([{"k":1},{"k":2}])");
    auto allowed = parse_json(R"({"a":1,"a":2})", DuplicateKeys::allow);
    ASSERT_TRUE(allowed.has_value());
    // When duplicates are allowed, the later value replaces the earlier one, which gives 2 and not
    // 1.
    EXPECT_EQ((*allowed)["a"], 2);
}

TEST(Json, ParserRefusesMalformedText)
{
    // The texts stand for different failures: no value at all, an unclosed object, text after the
    // value, a trailing comma, a byte that is not UTF-8 and a literal cut short. All of them must
    // give the same error code.
    for (auto text : { "", "{", "{} x", "[1,]", "{\"a\":\"\xff\"}", "nul" }) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().code, ErrorCode::einval);
    }
}

TEST(Json, CompactReplacesInvalidUtf8InsteadOfThrowing)
{
    // The stray byte FF becomes EF BF BD, the UTF-8 form of U+FFFD, and the text around it is
    // kept.
    EXPECT_EQ(to_compact(Json("a\xff")), "\"a\xef\xbf\xbd\"");
}

// The bulk parser against the parser it stands in for: the same acceptance and the same value,
// with every string value, those of two bytes or more, or those of 256 bytes or more taken in bulk.
void expect_bulk_agrees(std::string const& text)
{
    auto const reference = parse_json(text);
    for (std::size_t long_string : { 0, 2, 256 }) {
        // The nesting limit of 1000 is far above what the callers' texts reach; a random text has
        // at most 24 pieces with one bracket at most in each. A disagreement therefore comes from
        // the parsing itself and not from the depth check.
        auto const bulk = parse_json_bulk(text, 1000, long_string);
        // This must be an ASSERT, since the comparison below reads both values and the reference
        // may be a refusal.
        ASSERT_EQ(bulk.has_value(), reference.has_value()) << long_string << ": " << text;
        if (bulk) {
            EXPECT_EQ(*bulk, *reference) << long_string << ": " << text;
        }
    }
}

TEST(Json, BulkParserAcceptsWhatTheParserAccepts)
{
    // 300 bytes is more than the largest threshold of 256, so these strings take the bulk path at
    // each of the three settings.
    std::string const long_text(300, 'x');
    // Refused and accepted texts are mixed on purpose, because the plain parser supplies the
    // expected outcome. The escapes include a full surrogate pair, a lone half and a high half
    // followed by an ordinary character. The two texts with a NUL inside give their length, 24 and
    // 10, as the string would otherwise end at the NUL.
    for (std::string const& text : {
             std::string(R"({"a":"x","b":["yy","zz"],"c":{"d":"ee"}})"),
             std::string(R"({"a":"x","a":"yy"})"),
             std::string(R"({"o":{"k":"vv","k":"vv"}})"),
             std::string(R"({"a":"\"\\\/\b\f\n\r\t\u0000\u00e9\ud83d\ude00"})"),
             std::string(R"({"a":"\ud83d"})"),
             std::string(R"({"a":"\ude00x"})"),
             std::string(R"({"a":"\ud83d\u0041"})"),
             std::string(R"({"a":"\x41"})"),
             std::string(R"({"a":"\u12G4"})"),
             std::string("{\"a\":\"tab\there\"}"),
             std::string("{\"a\":\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"}"),
             std::string("{\"a\":\"\xc0\xaf\"}"),
             std::string("{\"a\":\"\xed\xa0\x80\"}"),
             std::string("{\"a\":\"\xf4\x90\x80\x80\"}"),
             std::string("{\"a\":\"\xe2\x82\"}"),
             std::string("{\"a\":\"\x7f\"}"),
             std::string("\xef\xbb\xbf{\"a\":\"bom\"}"),
             std::string(R"({"a":"unterminated)"),
             std::string(R"({"a":"x\\"})"),
             std::string(R"({"a":"x\\\"y"})"),
             std::string(R"(["k":"v"])"),
             std::string("{\"kk\" : \"vv\" , \"k2\"\t:\"v2\"}"),
             std::string(R"({"a":"x"} trailing)"),
             std::string(R"("just a string")"),
             std::string(R"({"a":"x")"),
             std::string("\"a string\"\0\"unterminated", 24),
             std::string("{\"a\":\0\"b\"}", 10),
             "{\"" + long_text + "\":\"" + long_text + "\",\"b\":[\"" + long_text + "\",1,\"" + long_text + "\"]}",
             "{\"" + long_text + "\":1,\"" + long_text + "\":2}",
             "[\"" + long_text + "\\u00e9\\n\"]",
             "[\"" + long_text + "\xff\"]",
         }) {
        expect_bulk_agrees(text);
    }
}

TEST(Json, BulkParserAgreesOnRandomTexts)
{
    // Texts put together from pieces that stress the string scanner and the structure around it.
    static constexpr char const* pieces[] = { "{", "}", "[", "]", ":", ",", " ", "\"", "\"", "\"", "\\", "\\\"", "\\u",
        "d83d", "\\ude00", "00e9", "a", "bb", "1", "-2.5e3", "true", "null", "\xc3\xa9", "\xff", "\x01", "\"k\":" };
    // The fixed seed makes a failure repeat on the next run. The standard leaves the algorithm of
    // the distributions open, so another standard library may draw other texts from the same seed.
    std::mt19937 random(20261214);
    // Both bounds are inclusive, hence the minus one. The lone quote is listed three times among
    // the 26 pieces, so strings open and close often enough to reach the structure around them.
    std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(1, 24);
    // A failed ASSERT in the helper leaves only the helper, so the loop has to look for the
    // failure itself or it would go on to report thousands more.
    for (int round = 0; round < 20000 && !::testing::Test::HasFailure(); ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) {
            text += pieces[piece(random)];
        }
        expect_bulk_agrees(text);
    }
}

TEST(Json, BulkParserRefusesDeepNesting)
{
    // Three arrays are open here, and the four brackets inside the string do not count, so a limit
    // of 3 is just met.
    EXPECT_TRUE(parse_json_bulk(R"([[["[[[["]]])", 3).has_value());
    EXPECT_FALSE(parse_json_bulk("[[[[]]]]", 3).has_value());
    // Brackets after a NUL (where the parser stops reading) count too.
    EXPECT_TRUE(parse_json_bulk(std::string("[]\0[[[]]]", 10), 3).has_value());
    // Four arrays after the NUL exceed the limit, although the value before it is a plain []. The
    // length 12 is 2 + 1 + 8 characters and the NUL that ends the literal.
    EXPECT_FALSE(parse_json_bulk(std::string("[]\0[[[[]]]]", 12), 3).has_value());
}

// The script writer against the compact writer followed by the script escapes.
TEST(Json, ScriptTextIsCompactTextWithScriptEscapes)
{
    std::string const plain(100'000, 'p');
    // U+2027, U+2028 and U+2029 share the bytes E2 80 and differ only in the third, so one row
    // holds all three. Another row ends after E2 80, where there is no third byte to look at. The
    // long plain runs put the escapes far from the start of the text.
    for (Json const& value : {
             Json(plain),
             Json("</script><!-- </ \xe2\x80\xa8\xe2\x80\xa9 \xe2\x80\xa7 <"),
             Json("\"\\\b\f\n\r\t\x01\x1f\x7f/"),
             Json("bad \xff\xfe utf-8 </x> \xe2\x80\xa8 \xc3"),
             Json("\xe2\x80"),
             Json { { "k</", Json::array({ 1, -2, 3.25, 1e300, 1.0, true, nullptr, "\xe2\x80\xa9" }) },
                 { "\x02", Json::object() }, { "data", plain + "</" + plain } },
             Json(std::uint64_t(18446744073709551615ull)),
             Json::array(),
         }) {
        // Starting from text that is already there shows that the writer appends and does not
        // overwrite.
        std::string written = "prefix ";
        append_script_json(written, value);
        // Some values hold invalid UTF-8. The default dump would throw on them while the failure
        // message is being built, so it is told to replace bad bytes.
        EXPECT_EQ(written, "prefix " + script_json(value))
            << value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

TEST(Error, ChainPutsOutermostFirst)
{
    auto inner = Error { ErrorCode::ebusy, "database is locked", {}, {} };
    // The wrapper takes over the code of the inner error, so a caller can still test for ebusy
    // after context has been put in front.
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
    // TRY gives the value on success and otherwise returns the error from the enclosing function,
    // so h is always a real half.
    int h = TRY(half(n));
    return TRY(half(h));
}

TEST(Error, TryPropagates)
{
    EXPECT_EQ(*quarter(8), 2);
    // 6 passes the first step as 3 and fails in the second, so this covers an error leaving
    // through the TRY in the return statement. 8 goes through 4 to 2.
    EXPECT_EQ(quarter(6).error().message, "odd");
}

TEST(Ids, IdentifierIsTwoVersion4Uuids)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = new_identifier();
        ASSERT_TRUE(is_identifier(id)) << id;
        for (int half = 0; half < 2; ++half) {
            // Each half is a UUID of 32 hex digits without dashes. Digit 12 is the version and
            // digit 16 holds the variant bits 10xx, which leaves 8, 9, a or b. In the second half
            // these are digits 44 and 48.
            EXPECT_EQ(id[half * 32 + 12], '4') << id;
            EXPECT_NE(std::string("89ab").find(id[half * 32 + 16]), std::string::npos) << id;
        }
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_FALSE(is_identifier(std::string(64, 'A')));
    // The text has the right length, 3 + 61 = 64, so only the check of its characters can refuse
    // it. The line above does the same for capital letters.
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
    // Lengths 0 to 6 cover each remainder by three, and so no, one and two padding signs. The last
    // text shows that NUL and FF survive the round trip.
    for (std::string const& text :
        std::vector<std::string> { "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff", 2) }) {
        auto encoded = base64_encode(text);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded;
        EXPECT_EQ(*decoded, text);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    // Three characters are not a whole group of four; the padding may not be left out.
    EXPECT_FALSE(base64_decode("Zm9").has_value());
    EXPECT_FALSE(base64_decode("Zm9*").has_value());
}

// Padding only at the very end, and never more than two: anything else would make up bytes.
TEST(Hash, Base64DecodeRefusesMalformedText)
{
    // An empty optional means that the text must be refused, which differs from an optional
    // holding an empty string. The text is a view with a length so that a NUL inside it reaches
    // the decoder.
    struct Case {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    // "Zg==" and "Zh==" both start with the eight bits of "f", but g leaves 0000 over and h leaves
    // 0001, so only the first is accepted. "-" and "_" belong to the URL variant of base64 and are
    // refused here.
    std::vector<Case> const cases {
        { "", "" },
        { "Zg==", "f" },
        { "Zm8=", "fo" },
        { "Zm9v", "foo" },
        { "Zm9vYg==", "foob" },
        { "+/+/", "\xfb\xff\xbf" },
        { "ab=c", std::nullopt },
        { "====", std::nullopt },
        { "a===", std::nullopt },
        { "Zg=", std::nullopt },
        { "ab==cd==", std::nullopt },
        { "Zg==Zm8=", std::nullopt },
        { "Zm8=Zm9v", std::nullopt },
        { "=Zm9", std::nullopt },
        { "Zm 9", std::nullopt },
        { "Zm9-", std::nullopt },
        { "Zm9_", std::nullopt },
        { "Zm9v\n", std::nullopt },
        // Bits after the data that are not zero: a second spelling of the same bytes.
        { "Zh==", std::nullopt },
        { "Zm9=", std::nullopt },
        { std::string_view("Zm\0v", 4), std::nullopt },
    };
    for (auto const& c : cases) {
        auto decoded = base64_decode(c.text);
        if (c.bytes) {
            ASSERT_TRUE(decoded.has_value()) << c.text;
            EXPECT_EQ(*decoded, *c.bytes) << c.text;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.text;
            EXPECT_EQ(decoded.error().code, ErrorCode::einval) << c.text;
            EXPECT_EQ(decoded.error().message, "invalid base64") << c.text;
        }
    }
}

TEST(Time, UtcDateAroundMidnightAndBeforeEpoch)
{
    auto d = utc_date(1'796'169'599'999); // 2026-12-01T23:59:59.999Z
    EXPECT_EQ(d.year, 2026);
    EXPECT_EQ(d.month, 12u);
    EXPECT_EQ(d.day, 1u);
    // One millisecond later than the value above, the day moves from 1 to 2.
    d = utc_date(1'796'169'600'000);
    EXPECT_EQ(d.day, 2u);
    // The year 2000 divides by 100 but also by 400, so it does have a 29 February.
    d = utc_date(951'782'400'000); // 2000-02-29
    EXPECT_EQ(d.month, 2u);
    EXPECT_EQ(d.day, 29u);
    EXPECT_GT(now_ms(), 0);
}

TEST(Utf8, Validation)
{
    EXPECT_TRUE(is_valid_utf8("plain 汉字 \xf0\x9f\x98\x80"));
    // In order: a byte that UTF-8 never uses, an overlong form of "/", the surrogate U+D800, a
    // character cut short and a code point just above U+10FFFF.
    for (auto bad : { "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80" }) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

}
}
