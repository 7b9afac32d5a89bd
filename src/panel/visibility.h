#pragma once

#include <cstdint>
#include <optional>

namespace nimbrel {

// The two timing rules that keep the panel from flickering: a focus loss right after a show is
// the focus still settling (180 ms), and a tray click right after a focus-loss hide is the click
// that took the focus away (250 ms), which must not reopen the panel.
class PanelTiming {
public:
    static constexpr std::int64_t focus_grace_ms = 180;
    static constexpr std::int64_t reopen_guard_ms = 250;

    void shown(std::int64_t now) { m_shown_at = now; }
    void hidden_by_focus_loss(std::int64_t now) { m_hidden_at = now; }

    // Whether a focus loss at `now` hides the panel.
    bool focus_loss_hides(std::int64_t now) const { return !(m_shown_at && now - *m_shown_at < focus_grace_ms); }

    // A left release on the tray icon at `now`: whether it toggles the panel. Either way the
    // remembered focus-loss time is cleared.
    bool left_click_toggles(std::int64_t now)
    {
        bool const swallowed = m_hidden_at && now - *m_hidden_at < reopen_guard_ms;
        m_hidden_at.reset();
        return !swallowed;
    }

    std::optional<std::int64_t> shown_at() const { return m_shown_at; }
    std::optional<std::int64_t> hidden_at() const { return m_hidden_at; }

private:
    std::optional<std::int64_t> m_shown_at;
    std::optional<std::int64_t> m_hidden_at;
};

}
