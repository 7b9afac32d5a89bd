/*
 * Checks the rules that decide what an installed app may do. The first two tests compare the
 * permission tables and the text that crosses the bridge to the page with literal expected values.
 * The Reconcile tests use a database and an audit log in a temporary directory: SetUp stores one
 * app with its grants, each test passes a changed copy of that record to reconcile_after_update
 * and then reads the stored state and the audit lines back.
 */
#include "core/bridge.h"
#include "core/gate.h"
#include "core/permissions.h"
#include "db/schema.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nimbrel {
namespace {

using testing_support::TempDir;

TEST(PermissionTables, FamiliesLabelsAndBaseline)
{
    ASSERT_EQ(permission_table().size(), 14u);
    EXPECT_EQ(capability_table().size(), 35u);
    struct Row {
        std::string_view perm;
        std::string_view family;
        bool baseline;
    };
    // The family does not follow from the first part of the name: hotkey.global belongs to input,
    // while kv and clipboard share system. An unlisted name such as camera falls into other.
    for (auto const& row :
        { Row { "fs.own", "file", true }, Row { "window.render", "window", true }, Row { "kv", "system", true },
            Row { "fs.dir.external", "file", false }, Row { "hotkey.global", "input", false },
            Row { "clipboard", "system", false }, Row { "net.download", "net", false },
            Row { "svc.local", "svc", false }, Row { "camera", "other", false } }) {
        EXPECT_EQ(permission_family(row.perm), row.family) << row.perm;
        EXPECT_EQ(is_baseline_permission(row.perm), row.baseline) << row.perm;
    }
    EXPECT_EQ(family_label("input"), "快捷键");
    EXPECT_EQ(family_label("nonsense"), "其他");
    EXPECT_EQ(permission_description("notify"), std::optional<std::string_view>("发送系统通知"));
    EXPECT_EQ(permission_description("camera"), std::nullopt);
    // Every permission a capability needs is a known, declarable one.
    for (auto const& cap : capability_table()) {
        // An empty permission marks a capability that needs none, so there is nothing to look up.
        if (!cap.permission.empty()) {
            ASSERT_NE(find_permission(cap.permission), nullptr) << cap.name;
            EXPECT_NE(cap.permission, "window.render");
        }
    }
    EXPECT_EQ(find_capability("fs.readRange")->since, "0.2");
    EXPECT_EQ(find_capability("fs.readrange"), nullptr);
}

TEST(BridgeWire, RequestsRepliesAndAuditDetails)
{
    // Many JSON parsers keep the last of two equal keys; here the second id must make the whole
    // request fail.
    EXPECT_FALSE(parse_bridge_request(R"({"__nimbrel__":1,"id":"a","token":"t","cap":"x","id":"b"})"))
        << "duplicate keys are malformed";
    // Builds a request nested depth + 2 levels deep, since the outer object and args each add one
    // around the arrays in d. The string s holds brackets and an escaped quote, so a nesting count
    // has to follow escapes to find where s ends.
    auto nested = [](std::size_t depth) {
        return R"({"__nimbrel__":1,"id":"a","token":"t","cap":"x","args":{"s":"[[[[\"]]","d":)"
            + std::string(depth, '[') + std::string(depth, ']') + "}}";
    };
    // With max_bridge_nesting - 2 arrays the two objects bring the total exactly to the limit; one
    // more array is one level too many.
    EXPECT_TRUE(parse_bridge_request(nested(max_bridge_nesting - 2))) << "brackets inside strings do not count";
    EXPECT_FALSE(parse_bridge_request(nested(max_bridge_nesting - 1)));
    EXPECT_FALSE(parse_bridge_request(nested(1'000'000)));
    auto const request = parse_bridge_request(R"({"__nimbrel__":1,"id":"a","token":"t","cap":"x"})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->args, Json::object());

    EXPECT_EQ(bridge_reply_script("c1_x", Json { { "t", "</script>\u2028" } }),
        R"(window.__NIMBREL__ && window.__NIMBREL__._resolve("c1_x", true, {"t":"<\/script>\u2028"}, '', '');)");
    // A failure passes the error's data where a success passes its result, followed by the code
    // name and the message, which are empty strings on success.
    Error with_data { ErrorCode::econflict, "快捷键已被占用: Ctrl+K", Json { { "by", "other" } }, {} };
    EXPECT_EQ(bridge_reply_script("c2", with_data),
        R"(window.__NIMBREL__ && window.__NIMBREL__._resolve("c2", false, {"by":"other"}, "ECONFLICT", "快捷键已被占用: Ctrl+K");)");

    // The audit detail records the length of data (1 MiB here), not its content. Which arguments
    // are copied depends on the capability: fs.write drops host, net.fetch keeps it, and secret
    // appears in neither.
    Json const args { { "dir", "data" }, { "rel", "a.txt" }, { "data", std::string(1048576, 'x') },
        { "secret", "kept out" }, { "host", "h" } };
    EXPECT_EQ(call_audit_detail("fs.write", args, nullptr),
        (Json { { "bytes", 1048576 }, { "cap", "fs.write" }, { "dir", "data" }, { "ok", true }, { "rel", "a.txt" } }));
    Error const failure = Error::invalid("x");
    EXPECT_EQ(call_audit_detail("fs.write", Json::array(), &failure),
        (Json { { "cap", "fs.write" }, { "code", "EINVAL" }, { "ok", false } }));
    EXPECT_EQ(pending_audit_detail("net.fetch", args),
        (Json { { "cap", "net.fetch" }, { "dir", "data" }, { "host", "h" }, { "ok", true }, { "pending", true },
            { "rel", "a.txt" } }));

    // The settings object is the call argument at the very end of the script, so comparing the
    // tail is enough. The token gets the same slash escape as a reply.
    std::string const script = bridge_script("tok</script>", "0.4.0", false, "overlay:mini");
    EXPECT_TRUE(script.ends_with(
        R"(({"frameless":false,"token":"tok<\/script>","version":"0.4.0","window_id":"overlay:mini"});)"));
    EXPECT_NE(script.find("window.__NIMBREL_EV__"), std::string::npos);
}

// A real store with one app that holds a few grants, directory grants and a media handle.
struct Reconcile : ::testing::Test {
    TempDir dir;
    std::optional<Store> store;
    std::optional<AuditLog> audit;
    AppRecord app;

    // The tables exist only after migrate, and the app row goes in before the rows that refer to
    // it. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        auto opened = open_store(dir / "shell.db");
        ASSERT_TRUE(opened.has_value());
        ASSERT_TRUE(migrate(opened->database()).has_value());
        store.emplace(std::move(*opened));
        audit.emplace(AuditLog::open(dir.path()));
        app.app_id = "0123456789abcdef";
        app.origin = "https://app.example";
        app.start_url = "https://app.example/";
        app.name = "Demo";
        app.icon_path = "/data/apps/0123456789abcdef/icon.png";
        app.manifest_snapshot = "{}";
        app.manifest_hash = "h1";
        app.declared_perms = { "fs.dir.request", "fs.dir.external", "notify", "clipboard" };
        app.created_at = 42;
        ASSERT_TRUE(store->insert_app(app).has_value());
        for (auto const* perm : { "window.render", "fs.own", "kv", "fs.dir.request", "fs.dir.external", "notify" }) {
            ASSERT_TRUE(store->set_permission(app.app_id, perm, PermissionChange::grant).has_value());
        }
        // One grant lies under the data root, the other at an external path, because their
        // withdrawal is logged differently: as dir.remove and dir.revoke. The media handle below
        // names the external one.
        ASSERT_TRUE(store
                        ->insert_grant({ std::string(64, '1'), app.app_id, "songs", "shared/songs", "rw", "request",
                            "data_root", std::nullopt })
                        .has_value());
        ASSERT_TRUE(store
                        ->insert_grant({ std::string(64, '2'), app.app_id, "music", "", "ro", "picked", "external",
                            "/home/u/Music" })
                        .has_value());
        ASSERT_TRUE(store
                        ->insert_media_handle(
                            { std::string(64, '3'), app.app_id, std::string(64, '2'), "a.mp3", "audio/mpeg", 1, 1, 2 })
                        .has_value());
    }

    std::vector<std::string> granted()
    {
        auto list = store->list_permissions(app.app_id);
        EXPECT_TRUE(list.has_value());
        std::sort(list->begin(), list->end());
        return *list;
    }

    std::vector<Json> audit_lines()
    {
        std::vector<Json> lines;
        for (auto const& entry : std::filesystem::directory_iterator(audit->directory())) {
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                Json record = Json::parse(line);
                lines.push_back(Json { { "detail", record["detail"] }, { "event", record["event"] } });
            }
        }
        return lines;
    }
};

// Without an approved list an update can take permissions away but not add them. notify is
// declared before and after and stays, both fs.dir permissions are revoked, and hotkey.global is
// declared but gets no grant.
TEST_F(Reconcile, DroppedPermissionsGoWithTheirGrantsAndNewOnesWaitForApproval)
{
    AppRecord updated = app;
    updated.name = "Demo 2";
    updated.icon_path = std::nullopt;
    updated.manifest_hash = "h2";
    updated.declared_perms = { "notify", "hotkey.global" };
    updated.declared_hosts = { "api.example" };
    ASSERT_TRUE(reconcile_after_update(*store, *audit, updated, std::nullopt).has_value());
    EXPECT_EQ(granted(), (std::vector<std::string> { "fs.own", "kv", "notify", "window.render" }));
    EXPECT_TRUE(store->list_grants(app.app_id)->empty());
    EXPECT_EQ(*store->count_media_handles(app.app_id), 0);
    auto const stored = store->get_app(app.app_id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->name, "Demo 2");
    EXPECT_EQ((*stored)->icon_path, app.icon_path) << "the icon stays the installed one";
    EXPECT_EQ((*stored)->created_at, 42);
    EXPECT_EQ((*stored)->declared_hosts, std::vector<std::string> { "api.example" });

    // clipboard is no longer declared either, but it was never granted, so it produces no
    // perm.revoke. Permissions are logged first, then directory grants, and manifest.update comes
    // last.
    std::vector<Json> const expected {
        { { "detail", { { "perm", "fs.dir.request" }, { "reason", "no-longer-declared" } } },
            { "event", "perm.revoke" } },
        { { "detail", { { "perm", "fs.dir.external" }, { "reason", "no-longer-declared" } } },
            { "event", "perm.revoke" } },
        { { "detail", { { "grant_id", std::string(64, '1') }, { "rel_path", "shared/songs" } } },
            { "event", "dir.remove" } },
        { { "detail", { { "grant_id", std::string(64, '2') }, { "reason", "perm-no-longer-declared" } } },
            { "event", "dir.revoke" } },
        { { "detail",
              { { "declared_hosts", { "api.example" } }, { "declared_perms", { "notify", "hotkey.global" } },
                  { "re_approved", false } } },
            { "event", "manifest.update" } },
    };
    auto lines = audit_lines();
    // The store returns grants in its own order; compare the revocations as a set.
    ASSERT_EQ(lines.size(), expected.size());
    // Just the two perm.revoke lines may swap places; the other three must keep their order.
    std::sort(lines.begin(), lines.begin() + 2);
    std::vector<Json> sorted_expected = expected;
    std::sort(sorted_expected.begin(), sorted_expected.begin() + 2);
    EXPECT_EQ(lines, sorted_expected);
}

// Here the approved list decides: clipboard and hotkey.global are on it and get granted, notify is
// declared but left off and gets revoked. The three baseline permissions stay without being
// listed, so six grants become seven.
TEST_F(Reconcile, AReApprovedListGrantsAndRevokesDeclaredPermissions)
{
    AppRecord updated = app;
    updated.declared_perms = { "fs.dir.request", "fs.dir.external", "notify", "clipboard", "hotkey.global" };
    ASSERT_TRUE(reconcile_after_update(*store, *audit, updated,
        std::vector<std::string> { "fs.dir.request", "fs.dir.external", "clipboard", "hotkey.global" })
                    .has_value());
    EXPECT_EQ(granted(),
        (std::vector<std::string> {
            "clipboard", "fs.dir.external", "fs.dir.request", "fs.own", "hotkey.global", "kv", "window.render" }));
    EXPECT_EQ(store->list_grants(app.app_id)->size(), 2u) << "directory permissions kept: grants stay";
    EXPECT_EQ(*store->count_media_handles(app.app_id), 1);
}

TEST_F(Reconcile, AnUnknownAppOrAChangedOriginTouchesNothing)
{
    // The declared list is emptied so that an update running in spite of the new origin would
    // show: three of the six grants would be gone.
    AppRecord moved = app;
    moved.origin = "https://elsewhere.example";
    moved.declared_perms = {};
    auto const refused = reconcile_after_update(*store, *audit, moved, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "manifest 的 origin 已变化，需卸载后重新安装");
    EXPECT_EQ(granted().size(), 6u);

    AppRecord missing = app;
    missing.app_id = "fedcba9876543210";
    EXPECT_EQ(reconcile_after_update(*store, *audit, missing, std::nullopt).error().message, "应用不存在");
    EXPECT_TRUE(audit_lines().empty());
}

}
}
