/*
 * An in-memory platform for tests: it records what the program asks for and lets a test play the
 * user's part. Answers to dialogs and hotkey presses are posted to the same LoopQueue as ordinary
 * tasks, so their handlers run in a later drain, by `run_until_idle` or `run`, in posting order.
 * The `fail_` members make the matching operations return a chosen error. Windows and the tray
 * belong to the caller; the platform keeps plain pointers that are removed when those objects
 * report their destruction.
 */
#include "platform/fake/fake_platform.h"

#include "platform/page_callback.h"
#include "platform/posix/media_listener.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace nimbrel {

// A dialog waiting for its answer. The opening method fills only the callback of its own type, and
// the answer methods test that callback, not the dialog's kind, to see whether they apply.
struct FakePlatform::OpenDialog {
    FakeDialog dialog;
    std::function<void()> done_message;
    std::function<void(bool)> done_confirm;
    std::function<void(std::optional<std::filesystem::path>)> done_pick;
};

namespace {

// Wakes `run` when another thread posts while it waits.
struct Waker {
    std::mutex mutex;
    std::condition_variable condition;
    // Guarded by `mutex`; remembers a wake-up that comes before the wait has begun, which the
    // condition variable alone would lose.
    bool woken { false };
};

}

FakePlatform::FakePlatform()
    : m_queue(std::make_shared<LoopQueue>())
{
}

FakePlatform::~FakePlatform()
{
    // Closing comes first so that posts from proxies that outlive the platform, or from captures
    // released with the dialogs, are refused.
    m_queue->close();
    // Dialogs still open answer "no" as the real ones do when they are dropped, but nothing runs
    // any more, so their callbacks are simply released.
    m_dialogs.clear();
}

size_t FakePlatform::run_until_idle()
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    size_t ran = 0;
    // One drain runs only the tasks queued when it starts, so the loop repeats until tasks posted
    // by tasks have run too. A task that keeps posting itself keeps this from returning.
    while (m_queue->pending() && !m_queue->closed()) {
        // A depth count rather than a flag, since `deliver` lowers it while an event runs. The
        // drain catches what tasks throw, so the decrement is still reached after a failing task.
        ++m_draining;
        ran += m_queue->drain();
        --m_draining;
    }
    return ran;
}

void FakePlatform::deliver(LoopQueue::Task event)
{
    // The closure uses `this`; the destructor closes the queue, so an event still waiting is
    // dropped instead of running on a destroyed platform.
    m_queue->post([this, event = std::move(event)] {
        // The drain that carries the event stands for the real loop's own dispatch, not for a drain.
        struct OutsideItsDrain {
            int& draining;
            explicit OutsideItsDrain(int& count)
                : draining(count)
            {
                // With one drain active the count goes from 1 to 0 for the event and back to 1
                // afterwards. The destructor restores it even when the event throws.
                --draining;
            }
            ~OutsideItsDrain() { ++draining; }
        } outside { m_draining };
        event();
    });
}

int FakePlatform::run()
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    // Shared with the wake closure because a posting thread calls its copy outside the queue's
    // lock, possibly after `run` has returned.
    auto waker = std::make_shared<Waker>();
    m_queue->set_wake([waker] {
        std::lock_guard lock(waker->mutex);
        waker->woken = true;
        waker->condition.notify_one();
    });
    m_running = true;
    while (!m_quit_status) {
        run_until_idle();
        // Quitting closed the queue, so no post would wake the wait below; without this check the
        // loop could sleep forever.
        if (m_quit_status)
            break;
        std::unique_lock lock(waker->mutex);
        // Asking the queue while holding the waker's mutex cannot deadlock, since `post` releases
        // the queue's lock before it calls the wake-up. A wake left over from tasks already
        // drained costs one more pass.
        waker->condition.wait(lock, [&] { return waker->woken || m_queue->pending(); });
        waker->woken = false;
    }
    m_running = false;
    m_queue->set_wake({});
    m_queue->close();
    return *m_quit_status;
}

void FakePlatform::quit(int status)
{
    // The first status stays: quit(2) followed by quit(0) makes `run` return 2.
    if (!m_quit_status)
        m_quit_status = status;
    // As in the real loop, nothing runs after the handler that quits: work already queued and
    // later posts are dropped. `run` sees the status when the current drain returns.
    m_queue->close();
}

Result<std::unique_ptr<Window>> FakePlatform::create_window(WindowOptions const& options)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    // Checked before the id is taken, so a failed creation uses up no window id.
    if (fail_window)
        return *fail_window;
    return std::unique_ptr<Window>(std::make_unique<FakeWindow>(*this, m_next_window_id++, options));
}

Result<std::unique_ptr<Tray>> FakePlatform::create_tray(RgbaImage const& image, std::string const& tooltip)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    if (fail_tray)
        return *fail_tray;
    // One tray at a time; `tray_destroyed` clears the pointer, after which another can be created.
    if (m_tray)
        return Error::invalid("a tray icon already exists");
    auto tray = std::make_unique<FakeTray>(*this);
    TRY(tray->set_image(image));
    // Setting the first image is part of creation and must not show up in the count of changes.
    tray->image_changes = 0;
    tray->tooltip = tooltip;
    m_tray = tray.get();
    return std::unique_ptr<Tray>(std::move(tray));
}

// Like the other dialog methods, this only appends to the list and returns; `done` is held until
// the test answers.
void FakePlatform::show_message(
    MessageKind kind, std::string const& title, std::string const& body, std::function<void()> done)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    auto dialog = std::make_unique<OpenDialog>();
    dialog->dialog = { kind == MessageKind::error ? FakeDialog::Kind::error : FakeDialog::Kind::info, title, body, {} };
    dialog->done_message = std::move(done);
    m_dialogs.push_back(std::move(dialog));
}

void FakePlatform::confirm(std::string const& title, std::string const& body, std::function<void(bool)> done)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    auto dialog = std::make_unique<OpenDialog>();
    dialog->dialog = { FakeDialog::Kind::confirm, title, body, {} };
    dialog->done_confirm = std::move(done);
    m_dialogs.push_back(std::move(dialog));
}

void FakePlatform::pick_folder(std::string const& title, std::filesystem::path const& start_dir,
    std::function<void(std::optional<std::filesystem::path>)> done)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    auto dialog = std::make_unique<OpenDialog>();
    dialog->dialog = { FakeDialog::Kind::pick_folder, title, {}, start_dir };
    dialog->done_pick = std::move(done);
    m_dialogs.push_back(std::move(dialog));
}

void FakePlatform::pick_file(std::string const& title, std::filesystem::path const& start_dir,
    std::vector<FileFilter> const& filters, std::function<void(std::optional<std::filesystem::path>)> done)
{
    NIMBREL_ASSERT_MAIN_THREAD();
    NIMBREL_ASSERT_OUTSIDE_PAGE_CALLBACK();
    auto dialog = std::make_unique<OpenDialog>();
    dialog->dialog = { FakeDialog::Kind::pick_file, title, {}, start_dir, filters };
    dialog->done_pick = std::move(done);
    m_dialogs.push_back(std::move(dialog));
}

std::vector<FakeDialog> FakePlatform::dialogs() const
{
    std::vector<FakeDialog> open;
    for (auto const& dialog : m_dialogs)
        open.push_back(dialog->dialog);
    return open;
}

// Answers only the oldest dialog. If that one expects another type of answer, the result is false
// and nothing changes, even when a matching dialog waits behind it.
bool FakePlatform::answer_message()
{
    if (m_dialogs.empty() || !m_dialogs.front()->done_message)
        return false;
    // Taken out before the erase, which destroys the dialog holding it. The callback then runs
    // from the queue, not inside this call, so true means the answer was accepted, not that `done`
    // has run.
    auto done = std::move(m_dialogs.front()->done_message);
    m_dialogs.erase(m_dialogs.begin());
    deliver(std::move(done));
    return true;
}

bool FakePlatform::answer_confirm(bool yes)
{
    if (m_dialogs.empty() || !m_dialogs.front()->done_confirm)
        return false;
    auto done = std::move(m_dialogs.front()->done_confirm);
    m_dialogs.erase(m_dialogs.begin());
    deliver([done = std::move(done), yes] { done(yes); });
    return true;
}

bool FakePlatform::answer_pick(std::optional<std::filesystem::path> path)
{
    if (m_dialogs.empty() || !m_dialogs.front()->done_pick)
        return false;
    auto done = std::move(m_dialogs.front()->done_pick);
    m_dialogs.erase(m_dialogs.begin());
    deliver([done = std::move(done), path = std::move(path)] { done(path); });
    return true;
}

Result<void> FakePlatform::register_hotkey(int32_t id, Hotkey const& hotkey)
{
    if (std::ranges::find(foreign_hotkeys, hotkey) != foreign_hotkeys.end())
        return Error { ErrorCode::econflict, "the combination is held by another program", {}, {} };
    for (auto const& [other_id, other] : hotkeys) {
        // An id does not conflict with itself: id 1 may register its combination again or swap it
        // for a free one, while id 2 asking for the same combination gets ECONFLICT. A refusal
        // leaves the earlier registration as it was.
        if (other_id != id && other == hotkey)
            return Error { ErrorCode::econflict, "the combination is already registered", {}, {} };
    }
    hotkeys[id] = hotkey;
    return {};
}

bool FakePlatform::press_hotkey(int32_t id)
{
    if (!hotkeys.contains(id))
        return false;
    deliver([this, id] {
        // Checked again on delivery, because a task queued earlier may have removed the hotkey or
        // the handler since the press.
        if (m_hotkey_handler && hotkeys.contains(id))
            m_hotkey_handler(id);
    });
    return true;
}

bool FakePlatform::press_hotkey(Hotkey const& hotkey)
{
    // The first match is enough, as `register_hotkey` refuses a combination held under another id.
    for (auto const& [id, registered] : hotkeys) {
        if (registered == hotkey)
            return press_hotkey(id);
    }
    return false;
}

Result<void> FakePlatform::open_url(std::string const& url)
{
    // The same error setting governs all three open and show methods; a call that fails records
    // nothing.
    if (fail_open)
        return *fail_open;
    opened_urls.push_back(url);
    return {};
}

Result<void> FakePlatform::open_folder(std::filesystem::path const& folder)
{
    if (fail_open)
        return *fail_open;
    opened_folders.push_back(folder);
    return {};
}

Result<void> FakePlatform::show_item(std::filesystem::path const& item)
{
    if (fail_open)
        return *fail_open;
    shown_items.push_back(item);
    return {};
}

Result<std::optional<std::string>> FakePlatform::read_autostart()
{
    if (fail_autostart)
        return *fail_autostart;
    // An empty optional means no autostart entry exists, which is a success and distinct from an
    // error.
    return autostart_text;
}

Result<void> FakePlatform::write_autostart(std::string const& text)
{
    if (fail_autostart)
        return *fail_autostart;
    autostart_text = text;
    return {};
}

Result<void> FakePlatform::remove_autostart()
{
    if (fail_autostart)
        return *fail_autostart;
    autostart_text.reset();
    return {};
}

// The real loopback listener: it needs no display, so tests reach it over HTTP as a page would.
Result<std::unique_ptr<MediaTransport>> FakePlatform::create_media_transport(MediaHandler handler)
{
    return start_media_listener(std::move(handler));
}

FakeWindow* FakePlatform::window(WindowId id) const
{
    for (auto* w : m_windows) {
        if (w->id() == id)
            return w;
    }
    return nullptr;
}

FakeWindow* FakePlatform::focused_window() const
{
    return m_focused;
}

void FakePlatform::window_created(FakeWindow* window)
{
    m_windows.push_back(window);
}

void FakePlatform::window_destroyed(FakeWindow* window)
{
    std::erase(m_windows, window);
    // Drops the pointer before it can dangle; no focus_out is emitted for a window that is going
    // away.
    if (m_focused == window)
        m_focused = nullptr;
}

void FakePlatform::tray_destroyed(FakeTray* tray)
{
    // Compared first so that a tray other than the registered one leaves the registration alone.
    if (m_tray == tray)
        m_tray = nullptr;
}

// Keeps at most one window focused. Moving focus from one window to another emits focus_out on the
// old one before focus_in on the new one, and a request that changes nothing emits no event.
void FakePlatform::set_focused(FakeWindow* window, bool in)
{
    if (in) {
        if (m_focused == window)
            return;
        if (m_focused) {
            m_focused->focused = false;
            m_focused->emit({ WindowEventKind::focus_out, {}, {}, m_focused->scale });
        }
        m_focused = window;
        window->focused = true;
        window->emit({ WindowEventKind::focus_in, {}, {}, window->scale });
        return;
    }
    // A window without the focus cannot lose it, so the focused window is left untouched.
    if (m_focused != window)
        return;
    m_focused = nullptr;
    window->focused = false;
    window->emit({ WindowEventKind::focus_out, {}, {}, window->scale });
}

}
