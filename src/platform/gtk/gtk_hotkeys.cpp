/*
 * Takes system-wide key combinations from the X server and calls one handler when they are
 * pressed. Adding a hotkey turns its virtual-key code into a key code of the current keyboard,
 * grabs it on the root window once per lock-key state and records it in m_grabs under the caller's
 * id. The first successful add also installs an event filter on the root window, which hands key
 * presses to dispatch for a lookup in m_grabs. The destructor removes the ids that are left, then
 * the filter.
 */
#include "platform/gtk/gtk_internal.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace nimbrel::gtk {

namespace {

// The accelerator parser speaks virtual-key codes; X11 speaks keysyms.
KeySym keysym_for(uint16_t vk)
{
    // Digits, letters and function keys are consecutive in both code sets, so an offset is enough:
    // 'C' is 'A' + 2 and gives XK_c, 0x74 gives XK_F5. Letters map to the lower-case keysym, the
    // one an unshifted key carries.
    if ((vk >= '0' && vk <= '9'))
        return XK_0 + (vk - '0');
    if (vk >= 'A' && vk <= 'Z')
        return XK_a + (vk - 'A');
    if (vk >= 0x70 && vk <= 0x87)
        return XK_F1 + (vk - 0x70);
    switch (vk) {
    case 0x09:
        return XK_Tab;
    case 0x1B:
        return XK_Escape;
    case 0x20:
        return XK_space;
    case 0x21:
        return XK_Page_Up;
    case 0x22:
        return XK_Page_Down;
    case 0x23:
        return XK_End;
    case 0x24:
        return XK_Home;
    case 0x25:
        return XK_Left;
    case 0x26:
        return XK_Up;
    case 0x27:
        return XK_Right;
    case 0x28:
        return XK_Down;
    case 0x2D:
        return XK_Insert;
    case 0x2E:
        return XK_Delete;
    case 0xBA:
        return XK_semicolon;
    case 0xBB:
        return XK_equal;
    case 0xBC:
        return XK_comma;
    case 0xBD:
        return XK_minus;
    case 0xBE:
        return XK_period;
    case 0xBF:
        return XK_slash;
    default:
        return NoSymbol;
    }
}

// Lock keys and mouse buttons also set bits in an event's state; masking with this drops them, so
// Control with NumLock on Mod2, 0x14, compares as 0x04.
unsigned constexpr compared_modifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// The modifier bit NumLock sets on this server (Mod2 almost everywhere).
unsigned num_lock_mask(Display* display)
{
    unsigned mask = 0;
    KeyCode const num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return Mod2Mask;
    // The map has eight rows of max_keypermod key codes, and the row number is the bit number:
    // NumLock in row 4 gives 1 << 4, which is Mod2Mask. Unused slots hold 0, so a keyboard without
    // NumLock, whose key code is 0, has to skip the search.
    for (int modifier = 0; modifier < 8 && num_lock; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock)
                mask = 1u << modifier;
        }
    }
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) noexcept
{
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress)
        return GDK_FILTER_CONTINUE;
    bool handled = false;
    guarded("hotkey", [&] { handled = static_cast<Hotkeys*>(data)->dispatch(event->xkey.keycode, event->xkey.state); });
    return handled ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

Display* x_display()
{
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr;
}

}

Hotkeys::Hotkeys() = default;

Hotkeys::~Hotkeys()
{
    // remove() erases from m_grabs, so the ids are copied before the loop that calls it.
    std::vector<int32_t> ids;
    for (auto const& [id, grab] : m_grabs)
        ids.push_back(id);
    for (auto id : ids)
        remove(id);
    // The filter holds a raw pointer to this object and must not outlive it.
    if (m_filter_added)
        gdk_window_remove_filter(gdk_get_default_root_window(), filter, this);
}

Result<void> Hotkeys::add(int32_t id, Hotkey const& hotkey)
{
    Display* display = x_display();
    if (!display)
        return Error::io("global hotkeys need an X11 display");
    KeySym const keysym = keysym_for(hotkey.virtual_key);
    KeyCode const keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (!keycode)
        return Error::io("the key has no key code on this keyboard");
    unsigned modifiers = 0;
    if (hotkey.modifiers.ctrl)
        modifiers |= ControlMask;
    if (hotkey.modifiers.alt)
        modifiers |= Mod1Mask;
    if (hotkey.modifiers.shift)
        modifiers |= ShiftMask;

    // Adding an id again replaces its grab; releasing the old one first keeps the check below from
    // finding the id in conflict with itself.
    remove(id);
    for (auto const& [other_id, grab] : m_grabs) {
        if (grab.keycode == keycode && grab.modifiers == modifiers)
            return Error { ErrorCode::econflict, "the combination is already registered", {}, {} };
    }

    ::Window const root = DefaultRootWindow(display);
    unsigned const num_lock = num_lock_mask(display);
    // X matches a grab's modifiers exactly, so the combination is grabbed with each mix of
    // CapsLock and NumLock: Control alone becomes 0x04, 0x06, 0x14 and 0x16 when NumLock is Mod2.
    unsigned const variants[] = { 0, LockMask, num_lock, LockMask | num_lock };
    GdkDisplay* gdk = gdk_display_get_default();
    // One variant at a time, so that a refusal is known per variant and the ones we got are
    // given back.
    int failure = 0;
    size_t granted = 0;
    for (unsigned variant : variants) {
        gdk_x11_display_error_trap_push(gdk);
        XGrabKey(display, keycode, modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
        // A refused grab comes back as an asynchronous X error; the sync makes it arrive while the
        // trap is still set.
        XSync(display, False);
        failure = gdk_x11_display_error_trap_pop(gdk);
        if (failure)
            break;
        ++granted;
    }
    if (failure) {
        gdk_x11_display_error_trap_push(gdk);
        // If the third variant is refused, granted is 2 and only the first two are released.
        for (size_t i = 0; i < granted; ++i)
            XUngrabKey(display, keycode, modifiers | variants[i], root);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk);
        if (failure == BadAccess)
            return Error { ErrorCode::econflict, "the combination is held by another program", {}, {} };
        char text[256] {};
        XGetErrorText(display, failure, text, sizeof text);
        return Error::io(text);
    }
    if (!m_filter_added) {
        gdk_window_add_filter(gdk_get_default_root_window(), filter, this);
        m_filter_added = true;
    }
    m_grabs[id] = { keycode, modifiers };
    return {};
}

void Hotkeys::remove(int32_t id)
{
    auto it = m_grabs.find(id);
    if (it == m_grabs.end())
        return;
    Display* display = x_display();
    if (display) {
        unsigned const num_lock = num_lock_mask(display);
        unsigned const variants[] = { 0, LockMask, num_lock, LockMask | num_lock };
        GdkDisplay* gdk = gdk_display_get_default();
        gdk_x11_display_error_trap_push(gdk);
        for (unsigned variant : variants)
            XUngrabKey(display, it->second.keycode, it->second.modifiers | variant, DefaultRootWindow(display));
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk);
    }
    m_grabs.erase(it);
}

bool Hotkeys::dispatch(unsigned keycode, unsigned state)
{
    unsigned const modifiers = state & compared_modifiers;
    for (auto const& [id, grab] : m_grabs) {
        if (grab.keycode == keycode && grab.modifiers == modifiers) {
            // The handler may unregister hotkeys; the loop is done by then.
            int32_t const pressed = id;
            if (m_handler)
                m_handler(pressed);
            // The press counts as handled even with no handler set, so the filter removes the
            // event.
            return true;
        }
    }
    return false;
}

Result<void> GtkPlatform::register_hotkey(int32_t id, Hotkey const& hotkey)
{
    return m_hotkeys->add(id, hotkey);
}

void GtkPlatform::unregister_hotkey(int32_t id)
{
    m_hotkeys->remove(id);
}

void GtkPlatform::set_hotkey_handler(std::function<void(int32_t)> handler)
{
    m_hotkeys->set_handler(std::move(handler));
}

}
