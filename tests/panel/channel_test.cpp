/*
 * Checks the text protocol between the panel page and its host: a JSON message is parsed into a
 * request, a dispatcher runs the handler registered under its command, and the result comes back
 * as a line of JavaScript for the page to run. Scripts pushed without a request are built by the
 * same module. Expected scripts are compared character by character, so quoting, spacing and key
 * order all count.
 */
#include "panel/channel.h"
#include "panel/dispatcher.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(PanelChannel, MalformedRequestsAreDropped)
{
    // The marker must be the number 1; true, the text "1", 2 and 1.5 all fail. id and cmd must
    // both be strings. A repeated key drops the whole message instead of letting one value win,
    // and so does text after the closing brace.
    char const* const dropped[] = {
        "",
        "not json",
        "[1]",
        R"({"id":"s1","cmd":"panel.hide"})",
        R"({"__nimbrel_shell__":true,"id":"s1","cmd":"panel.hide"})",
        R"({"__nimbrel_shell__":"1","id":"s1","cmd":"panel.hide"})",
        R"({"__nimbrel_shell__":2,"id":"s1","cmd":"panel.hide"})",
        R"({"__nimbrel_shell__":1.5,"id":"s1","cmd":"panel.hide"})",
        R"({"__nimbrel_shell__":1,"id":1,"cmd":"panel.hide"})",
        R"({"__nimbrel_shell__":1,"cmd":"panel.hide"})",
        R"({"__nimbrel_shell__":1,"id":"s1"})",
        R"({"__nimbrel_shell__":1,"id":"s1","cmd":null})",
        R"({"__nimbrel_shell__":1,"id":"s1","id":"s2","cmd":"panel.hide"})",
        R"({"__nimbrel_shell__":1,"id":"s1","cmd":"panel.hide"} trailing)",
    };
    for (char const* text : dropped) {
        EXPECT_FALSE(parse_panel_request(text).has_value()) << text;
    }
}

TEST(PanelChannel, WellFormedRequests)
{
    auto const with_args = parse_panel_request(R"({"__nimbrel_shell__":1,"id":"s7","cmd":"x.y","args":{"a":[1]}})");
    ASSERT_TRUE(with_args);
    EXPECT_EQ(with_args->id, "s7");
    EXPECT_EQ(with_args->cmd, "x.y");
    EXPECT_EQ(with_args->args, Json::parse(R"({"a":[1]})"));

    // Empty strings pass, since the type of id and cmd is checked and not their content. Absent
    // args become an empty object, so a handler can look up keys without testing for null first.
    auto const without_args = parse_panel_request(R"({"__nimbrel_shell__":1,"id":"","cmd":""})");
    ASSERT_TRUE(without_args);
    EXPECT_EQ(without_args->args, Json::object());
}

TEST(PanelChannel, ReplyScripts)
{
    // Keys come out sorted, so height precedes width although width was given first. Success fills
    // the code and message places with empty strings, and an error puts null in the value place.
    EXPECT_EQ(reply_ok_script("s1", Json { { "width", 400.0 }, { "height", 580.0 } }),
        R"(window.nimbrelHost && window.nimbrelHost._resolve("s1", true, {"height":580.0,"width":400.0}, '', '');)");
    EXPECT_EQ(reply_error_script("s2", Error::invalid("缺少参数: app_id")),
        R"(window.nimbrelHost && window.nimbrelHost._resolve("s2", false, null, "EINVAL", "缺少参数: app_id");)");
    // The id is written as a JSON string, so a quote inside it is escaped and does not end the
    // literal.
    EXPECT_EQ(reply_script("a\"b", Result<Json>(ok_result())),
        R"(window.nimbrelHost && window.nimbrelHost._resolve("a\"b", true, {"ok":true}, '', '');)");
}

TEST(PanelChannel, ScriptJsonEscapesWhatCouldEndTheScript)
{
    // An HTML parser ends a script element at the closing tag even inside a string, so the slash
    // after < is escaped. U+2028 and U+2029 were line ends in older JavaScript string literals.
    // JSON allows both escapes.
    Json const value { { "b", "</script><script>alert(1)</script>" }, { "a", "x\u2028y\u2029z" } };
    std::string const text = script_json(value);
    EXPECT_EQ(text, R"({"a":"x\u2028y\u2029z","b":"<\/script><script>alert(1)<\/script>"})");
    // Still the same JSON value.
    EXPECT_EQ(Json::parse(text), value);
}

TEST(PanelChannel, PushScripts)
{
    EXPECT_EQ(push_script("refresh"), "window.nimbrelPanel && window.nimbrelPanel.refresh();");
    EXPECT_EQ(push_script("onAlert", { "已拦截" }), R"(window.nimbrelPanel && window.nimbrelPanel.onAlert("已拦截");)");
    EXPECT_EQ(push_script("onUpdateAvailable", { Json::object(), "abc", Json::array({ "fs.read" }) }),
        R"(window.nimbrelPanel && window.nimbrelPanel.onUpdateAvailable({}, "abc", ["fs.read"]);)");
    // onDownloads is tested before the call, so a page that does not define it ignores the push
    // instead of throwing.
    EXPECT_EQ(push_downloads_script(),
        "window.nimbrelPanel && window.nimbrelPanel.onDownloads && window.nimbrelPanel.onDownloads();");
}

TEST(PanelDispatcher, UnknownCommandsAndHandlers)
{
    PanelDispatcher dispatcher;
    dispatcher.add("echo", [](Json const& args) -> Result<Json> { return args; });
    // A failure of required_string leaves the handler early through TRY and becomes the error
    // reply for s2 below.
    dispatcher.add("need", [](Json const& args) -> Result<Json> {
        auto value = TRY(required_string(args, "app_id"));
        return Json { { "got", value } };
    });
    // The dispatcher must catch this: the page then gets an EIO reply carrying the exception's
    // text.
    dispatcher.add("throws", [](Json const&) -> Result<Json> { throw std::runtime_error("boom"); });

    auto const unknown = dispatcher.dispatch("apps.list", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, ErrorCode::eunsupported);
    EXPECT_EQ(unknown.error().message, "未知命令: apps.list");
    EXPECT_FALSE(dispatcher.dispatch("ECHO", Json::object())) << "names are case-sensitive";

    EXPECT_EQ(*dispatcher.handle_message(R"({"__nimbrel_shell__":1,"id":"s1","cmd":"nope"})"),
        R"(window.nimbrelHost && window.nimbrelHost._resolve("s1", false, null, "EUNSUPPORTED", "未知命令: nope");)");
    EXPECT_EQ(*dispatcher.handle_message(R"({"__nimbrel_shell__":1,"id":"s2","cmd":"need","args":{"app_id":3}})"),
        R"(window.nimbrelHost && window.nimbrelHost._resolve("s2", false, null, "EINVAL", "缺少参数: app_id");)");
    EXPECT_EQ(*dispatcher.handle_message(R"({"__nimbrel_shell__":1,"id":"s3","cmd":"need","args":{"app_id":"x"}})"),
        R"(window.nimbrelHost && window.nimbrelHost._resolve("s3", true, {"got":"x"}, '', '');)");
    EXPECT_EQ(*dispatcher.handle_message(R"({"__nimbrel_shell__":1,"id":"s4","cmd":"throws"})"),
        R"(window.nimbrelHost && window.nimbrelHost._resolve("s4", false, null, "EIO", "boom");)");
    // Without a string id there is nothing to address a reply to, so the result is empty rather
    // than an error script.
    EXPECT_FALSE(dispatcher.handle_message(R"({"__nimbrel_shell__":1,"id":5,"cmd":"echo"})"));
}

TEST(PanelDispatcher, ArgumentConventions)
{
    // Flags are strict: 1 and "true" both read as false. Numbers are lenient: text, or arguments
    // that are no object, read as 0.
    Json const args = Json::parse(R"({"t":true,"one":1,"s":"true","n":2.5,"ns":"3"})");
    EXPECT_TRUE(flag_argument(args, "t"));
    EXPECT_FALSE(flag_argument(args, "one"));
    EXPECT_FALSE(flag_argument(args, "s"));
    EXPECT_FALSE(flag_argument(args, "absent"));
    EXPECT_EQ(number_argument(args, "n"), 2.5);
    EXPECT_EQ(number_argument(args, "ns"), 0);
    EXPECT_EQ(number_argument(Json::array(), "n"), 0);
    EXPECT_FALSE(required_string(Json(nullptr), "x"));
}

}
}
