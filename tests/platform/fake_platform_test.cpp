/*
 * Plays both sides of the fake platform: the application through the public window, web view,
 * tray, dialog and hotkey calls, and the user through the fake objects looked up on the platform.
 * Events and answers meant for handlers are queued and arrive when run or run_until_idle turns the
 * loop, so the tests act, turn the loop and then compare what the handlers collected. State kept
 * on the fakes, such as a view's address or the opened folders, is read directly without a turn.
 * Each test builds its own FakePlatform, so nothing carries over from one to the next.
 */
#include "platform/fake/fake_platform.h"

#include <gtest/gtest.h>

#include <thread>

namespace nimbrel {
namespace {

// The caller becomes the owner through the pointer moved out of the result: the window lasts until
// that pointer is reset or leaves scope.
std::unique_ptr<Window> make_window(FakePlatform& platform, WindowOptions options = {})
{
    auto window = platform.create_window(options);
    EXPECT_TRUE(window.has_value());
    return std::move(*window);
}

// Four bytes per pixel, all 0xff, so a side of 32 gives 32 * 32 * 4 = 4096 bytes, the length that
// fits the stated size. The product is computed as int32_t before the cast, so a side must not
// exceed 23170.
RgbaImage image(int32_t side)
{
    return { side, side, std::vector<uint8_t>(static_cast<size_t>(side * side * 4), 0xff) };
}

TEST(FakePlatform, RunEndsWithTheQuitStatusPostedFromAWorkerAndDropsLaterPosts)
{
    FakePlatform platform;
    auto proxy = platform.proxy();
    int ran = 0;
    // Nothing orders this thread against run, so a post may come before the loop starts or while
    // it turns, and both must work. The proxy is copied in; platform and ran are borrowed, which
    // the join below makes valid.
    std::thread worker([proxy, &platform, &ran] {
        EXPECT_TRUE(proxy.post([&] { ++ran; }));
        // The status given to quit becomes the return value of run. The post after this one has
        // its result ignored because the loop may or may not have ended by then; either way its
        // 100 must not show in ran.
        EXPECT_TRUE(proxy.post([&] { platform.quit(3); }));
        (void)proxy.post([&] { ran += 100; });
    });
    EXPECT_EQ(platform.run(), 3);
    worker.join();
    EXPECT_EQ(ran, 1);
    // An ended loop stays ended: the post is refused with false, and turning the loop again finds
    // nothing to run, so ran keeps its 1.
    EXPECT_FALSE(proxy.post([&] { ++ran; }));
    EXPECT_EQ(platform.run_until_idle(), 0u);
    EXPECT_EQ(ran, 1);
}

TEST(FakePlatform, WindowEventsArriveThroughTheLoopAndStopWithTheWindow)
{
    FakePlatform platform;
    auto window = make_window(platform, { .title = "t", .inner_size = { 400, 300 }, .position = Point { 10, 20 } });
    // A borrowed pointer to the same window seen from the user's side. It is found by id and must
    // not be used once the window is destroyed.
    auto* fake = platform.window(window->id());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(window->outer_position(), (Point { 10, 20 }));
    std::vector<WindowEvent> events;
    window->set_event_handler([&](WindowEvent const& e) { events.push_back(e); });

    fake->user_move({ 50, 60 });
    fake->user_resize({ 640, 480 });
    fake->user_close();
    fake->change_scale(1.5);
    // Four actions and no event yet: they wait in the queue and come out below in the order they
    // were made.
    EXPECT_TRUE(events.empty());
    platform.run_until_idle();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, WindowEventKind::moved);
    EXPECT_EQ(events[0].position, (Point { 50, 60 }));
    EXPECT_EQ(events[1].kind, WindowEventKind::resized);
    EXPECT_EQ(events[1].size, (Size { 640, 480 }));
    EXPECT_EQ(events[2].kind, WindowEventKind::close_requested);
    EXPECT_EQ(events[3].kind, WindowEventKind::scale_changed);
    EXPECT_EQ(events[3].scale, 1.5);

    // A logical size is converted with the window's scale.
    window->set_inner_size({ 400, 300 }, Units::logical);
    // The scale is 1.5 since the change above, so 400 * 1.5 = 600 and 300 * 1.5 = 450; the size is
    // read back in physical pixels.
    EXPECT_EQ(window->inner_size(), (Size { 600, 450 }));

    // Events queued for a window that is gone are dropped.
    fake->user_close();
    // Saved before the reset, because the lookup afterwards needs the id when the window can no
    // longer be asked for it.
    auto id = window->id();
    window.reset();
    EXPECT_EQ(platform.window(id), nullptr);
    events.clear();
    platform.run_until_idle();
    EXPECT_TRUE(events.empty());
}

TEST(FakePlatform, FocusMovesBetweenWindowsAndHidingDropsIt)
{
    FakePlatform platform;
    auto a = make_window(platform);
    auto b = make_window(platform);
    std::vector<std::pair<WindowId, WindowEventKind>> events;
    // Both handlers write to one list, so the order across windows can be compared. Each captures
    // its window's id by value, since w changes with every turn of the for loop.
    for (auto* w : { a.get(), b.get() })
        w->set_event_handler([&, id = w->id()](WindowEvent const& e) { events.emplace_back(id, e.kind); });

    a->focus();
    // Giving b the focus takes it from a, so this one call yields two events: focus_out for a,
    // then focus_in for b.
    platform.window(b->id())->user_focus(true);
    // Hiding the focused window drops the focus without handing it back to a, which is why the
    // list ends with b's focus_out.
    b->hide();
    platform.run_until_idle();
    using K = WindowEventKind;
    std::vector<std::pair<WindowId, WindowEventKind>> const expected {
        { a->id(), K::focus_in },
        { a->id(), K::focus_out },
        { b->id(), K::focus_in },
        { b->id(), K::focus_out },
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(platform.focused_window(), nullptr);
    // A hidden window cannot take the focus.
    b->focus();
    EXPECT_EQ(platform.focused_window(), nullptr);
}

TEST(FakePlatform, WebViewRecordsAndDeliversPageMessagesWithTheirSender)
{
    FakePlatform platform;
    auto window = make_window(platform);
    std::vector<PageMessage> messages;
    auto web = window->attach_web_view({ .profile_dir = "/p",
        .init_scripts = { "first" },
        .on_message = [&](PageMessage const& m) { messages.push_back(m); },
        .on_navigation =
            [](std::string const& url) {
                // The prefix ends in a slash, so a longer host name that merely begins with
                // app.example does not match.
                return url.starts_with("https://app.example/") ? NavigationDecision::allow : NavigationDecision::block;
            } });
    ASSERT_TRUE(web.has_value());
    // A window holds one view at most. The refused second attach leaves the first view in place,
    // and the rest of the test goes on using it.
    EXPECT_EQ(window->attach_web_view({}).error().message, "the window already has a web view");
    auto* fake = platform.window(window->id())->fake_web_view();
    (*web)->add_init_script("second");
    (*web)->load_html("<p>hi</p>", "https://app.example/");
    (*web)->evaluate_script("a()");
    (*web)->evaluate_script("b()");
    // The script from the options comes first and the one added later follows it.
    EXPECT_EQ(fake->init_scripts, (std::vector<std::string> { "first", "second" }));
    EXPECT_EQ(fake->evaluated, (std::vector<std::string> { "a()", "b()" }));
    EXPECT_EQ(fake->html, "<p>hi</p>");

    // A message without an address takes the view's address at the time of posting. The page moves
    // to /next before the loop runs, yet the first message still arrives with the earlier address.
    fake->post_message("one");
    fake->post_message("two", "https://other.example/x");
    // The hook is asked at once, without the loop, and its decision is the return value. A blocked
    // navigation leaves url() as it was; an allowed one changes it.
    EXPECT_EQ(fake->navigate("https://evil.example/"), NavigationDecision::block);
    EXPECT_EQ((*web)->url(), "https://app.example/");
    EXPECT_EQ(fake->navigate("https://app.example/next"), NavigationDecision::allow);
    EXPECT_EQ((*web)->url(), "https://app.example/next");
    platform.run_until_idle();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "one");
    EXPECT_EQ(messages[0].sender_url, "https://app.example/");
    EXPECT_EQ(messages[1].sender_url, "https://other.example/x");

    // Without hooks the view fails closed: downloads are cancelled, permissions refused.
    EXPECT_EQ(fake->start_download("https://app.example/f"), DownloadDecision::cancel);
    EXPECT_EQ(fake->request_permission(PermissionKind::notification), PermissionDecision::deny);
}

TEST(FakePlatform, AWebViewWithoutHooksAllowsOnlyItsOwnLoads)
{
    FakePlatform platform;
    auto window = platform.create_window({});
    ASSERT_TRUE(window.has_value());
    auto web = (*window)->attach_web_view({ .profile_dir = "/p" });
    ASSERT_TRUE(web.has_value());
    auto* fake = platform.window((*window)->id())->fake_web_view();
    (*web)->load_url("https://app.example/");
    EXPECT_EQ((*web)->url(), "https://app.example/");
    // With no hook to ask, even the next page of the same site and about:blank are blocked. The
    // load_url above went through because the owner's own loads do not need the hook's consent.
    for (auto const* target : { "https://app.example/next", "about:blank", "https://evil.example/" }) {
        EXPECT_EQ(fake->navigate(target), NavigationDecision::block) << target;
    }
    EXPECT_EQ((*web)->url(), "https://app.example/");
}

TEST(FakePlatform, TrayClicksCarryTheRectangleAndMenuChoicesArrive)
{
    FakePlatform platform;
    // An image without size or pixels is refused, and the failure does not stand in the way of the
    // tray created next.
    EXPECT_EQ(platform.create_tray(RgbaImage {}, "x").error().message, "invalid tray image");
    auto tray = platform.create_tray(image(32), "Nimbrel");
    ASSERT_TRUE(tray.has_value());
    auto* fake = platform.tray();
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->tooltip, "Nimbrel");
    std::vector<TrayEvent> clicks;
    std::vector<std::string> chosen;
    (*tray)->set_event_handler([&](TrayEvent const& e) { clicks.push_back(e); });
    (*tray)->set_menu_handler([&](std::string const& id) { chosen.push_back(id); });
    (*tray)->set_menu({ MenuItem::command("open", "打开面板"), MenuItem::separator(),
        MenuItem::check("autostart", "开机自动启动", false),
        MenuItem { MenuItem::Kind::command, "off", "Off", false, false } });
    (*tray)->set_checked("autostart", true);
    // The mark is changed through the item's id and can be read back without a turn of the loop.
    EXPECT_TRUE(fake->item("autostart")->checked);

    // One click makes two events, a press and then a release, hence the two entries expected in
    // clicks.
    fake->click(MouseButton::right, { 100, 200, 24, 24 });
    (*tray)->popup_menu({ 112, 190 }, MenuHorizontal::right_edge, MenuVertical::bottom_edge);
    EXPECT_TRUE(fake->choose("autostart"));
    // The item built with both flags false and an id that is not in the menu are refused alike.
    // Neither reaches the menu handler, so chosen ends with autostart alone.
    EXPECT_FALSE(fake->choose("off"));
    EXPECT_FALSE(fake->choose("missing"));
    platform.run_until_idle();
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].state, ButtonState::pressed);
    EXPECT_EQ(clicks[1].state, ButtonState::released);
    EXPECT_EQ(clicks[1].button, MouseButton::right);
    EXPECT_EQ(clicks[1].icon_rect, (Rect { 100, 200, 24, 24 }));
    ASSERT_EQ(fake->popups.size(), 1u);
    EXPECT_EQ(fake->popups[0].anchor, (Point { 112, 190 }));
    EXPECT_EQ(chosen, (std::vector<std::string> { "autostart" }));
    // Choosing a check item does not flip it: the owner sets the mark.
    EXPECT_TRUE(fake->item("autostart")->checked);

    // Destroying the tray empties the platform's lookup; the fake pointer taken above must not be
    // used after this.
    tray->reset();
    EXPECT_EQ(platform.tray(), nullptr);
}

TEST(FakePlatform, DialogsAreAnsweredOldestFirstThroughTheLoop)
{
    FakePlatform platform;
    std::vector<std::string> answers;
    platform.confirm("Q", "sure?", [&](bool yes) { answers.push_back(yes ? "yes" : "no"); });
    platform.pick_folder(
        "Pick", "/start", [&](std::optional<std::filesystem::path> p) { answers.push_back(p ? p->string() : "none"); });
    platform.show_message(MessageKind::error, "Nimbrel", "bad", [&] { answers.push_back("ok"); });

    // None of the three calls waited for the user: the dialogs stand open together, listed in the
    // order they were asked for.
    auto open = platform.dialogs();
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0].kind, FakeDialog::Kind::confirm);
    EXPECT_EQ(open[1].start_dir, "/start");
    EXPECT_EQ(open[2].kind, FakeDialog::Kind::error);
    EXPECT_EQ(open[2].body, "bad");

    EXPECT_FALSE(platform.answer_pick("/x")); // the oldest is the confirmation
    // An answer goes to the oldest dialog and must fit its kind. With the confirmation closed the
    // folder pick is the oldest, and nullopt answers it without a folder.
    EXPECT_TRUE(platform.answer_confirm(true));
    EXPECT_TRUE(platform.answer_pick(std::nullopt));
    EXPECT_TRUE(answers.empty());
    platform.run_until_idle();
    EXPECT_TRUE(platform.answer_message());
    // The last dialog was closed by the answer before, so there is nothing left to answer and no
    // second callback.
    EXPECT_FALSE(platform.answer_message());
    platform.run_until_idle();
    EXPECT_EQ(answers, (std::vector<std::string> { "yes", "none", "ok" }));
}

TEST(FakePlatform, HotkeysConflictWithOtherProgramsAndEachOther)
{
    FakePlatform platform;
    Hotkey const ctrl_alt_l { { .ctrl = true, .alt = true }, 'L' };
    Hotkey const ctrl_shift_f5 { { .ctrl = true, .shift = true }, 0x74 };
    // Combinations in this list count as held by another program, so registering one of them
    // fails.
    platform.foreign_hotkeys.push_back(ctrl_shift_f5);
    std::vector<int32_t> pressed;
    platform.set_hotkey_handler([&](int32_t id) { pressed.push_back(id); });

    EXPECT_TRUE(platform.register_hotkey(1, ctrl_alt_l).has_value());
    auto taken = platform.register_hotkey(4096, ctrl_shift_f5);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().code, ErrorCode::econflict);
    // A new id does not help: the combination is what must be unique, so the program conflicts
    // with its own hotkey just as with a foreign one.
    auto twice = platform.register_hotkey(4097, ctrl_alt_l);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().code, ErrorCode::econflict);

    EXPECT_TRUE(platform.press_hotkey(ctrl_alt_l));
    // The registration of 4096 was refused, so that id has nothing to press.
    EXPECT_FALSE(platform.press_hotkey(4096));
    EXPECT_TRUE(platform.press_hotkey(1));
    platform.unregister_hotkey(1);
    platform.run_until_idle(); // a press queued before the unregistration is dropped
    EXPECT_TRUE(pressed.empty());
    EXPECT_TRUE(platform.register_hotkey(1, ctrl_alt_l).has_value());
    EXPECT_TRUE(platform.press_hotkey(1));
    platform.run_until_idle();
    // One entry, not three: registering the same id again does not revive the two presses dropped
    // earlier.
    EXPECT_EQ(pressed, (std::vector<int32_t> { 1 }));
}

TEST(FakePlatform, InjectedFailuresAndRecordedDesktopActions)
{
    FakePlatform platform;
    // create_window hands this error back in place of a window; the reset below lets the next
    // creation succeed.
    platform.fail_window = Error::io("no display");
    EXPECT_EQ(platform.create_window({}).error().message, "no display");
    platform.fail_window.reset();
    auto window = make_window(platform);
    auto* fake = platform.window(window->id());
    fake->fail_click_through = Error::io("denied");
    EXPECT_EQ(window->set_click_through(true).error().message, "denied");
    // A failed change leaves the recorded state as it was.
    EXPECT_FALSE(fake->click_through);
    // An image of 2 by 2 needs 2 * 2 * 4 = 16 bytes and this one has none, so it is rejected as an
    // invalid argument.
    EXPECT_EQ(window->set_icon(RgbaImage { 2, 2, {} }).error().code, ErrorCode::einval);

    EXPECT_TRUE(platform.open_folder("/data").has_value());
    EXPECT_TRUE(platform.show_item("/data/f.txt").has_value());
    EXPECT_EQ(platform.opened_folders, (std::vector<std::filesystem::path> { "/data" }));
    EXPECT_EQ(platform.shown_items, (std::vector<std::filesystem::path> { "/data/f.txt" }));

    // Two layers: the star opens the result of the call, which succeeded, and the optional inside
    // it is empty because no entry has been written.
    EXPECT_EQ(*platform.read_autostart(), std::nullopt);
    EXPECT_TRUE(platform.write_autostart("[Desktop Entry]\n").has_value());
    EXPECT_EQ(*platform.read_autostart(), "[Desktop Entry]\n");
    EXPECT_TRUE(platform.remove_autostart().has_value());
    // Removing an entry that is already gone still succeeds, so a caller need not look first.
    EXPECT_TRUE(platform.remove_autostart().has_value());
    EXPECT_EQ(*platform.read_autostart(), std::nullopt);
}

}
}
