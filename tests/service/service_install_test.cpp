/*
 * Checks the slot that holds one install while the user decides, and the text shown for it. begin
 * fills the slot, and take_for empties it for the matching app and request.
 */
#include "service/service_install.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

PendingServiceInstall pending(char const* app, char const* request)
{
    return { app, "main", request, ServiceLaunch { "tiny", { "{port}" }, "/" } };
}

TEST(ServiceInstallSlot, OnePendingInstallForTheShell)
{
    ServiceInstallSlot slot;
    ASSERT_TRUE(slot.begin(pending("a", "1")));
    // A second request from the same app does not push out its first.
    auto busy = slot.begin(pending("a", "2"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, ErrorCode::ebusy);
    EXPECT_EQ(busy.error().message, "已有进行中的扩展安装确认");

    // Another app replaces it; the first app's late decision is ignored and changes nothing.
    ASSERT_TRUE(slot.begin(pending("b", "7")));
    EXPECT_FALSE(slot.take_for("a", "1"));
    EXPECT_FALSE(slot.take_for("b", "8"));
    // App and request must both match. The two misses above left the entry in place, and taking it
    // empties the slot.
    auto taken = slot.take_for("b", "7");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->app_id, "b");
    EXPECT_FALSE(slot.take_for("b", "7"));
    EXPECT_TRUE(slot.begin(pending("a", "3")));
}

TEST(ServiceInstallSlot, ConfirmationShowsTheCommandLineUnreplaced)
{
    EXPECT_EQ(service_confirmation_text("/opt/svc/run", { "--port", "{port}", "--root=/m" }),
        "将运行：\n/opt/svc/run\n\n参数：--port {port} "
        "--root=/m\n\n只在你亲自选择并确认后才会启动；壳会记住这套参数。");
    // An empty argument still gets its separating space, so it shows as a gap before {port}.
    EXPECT_EQ(service_confirmation_text("/x", { "", "{port}" }),
        "将运行：\n/x\n\n参数： {port}\n\n只在你亲自选择并确认后才会启动；壳会记住这套参数。");
}

}
}
