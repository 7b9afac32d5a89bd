#include "shell/shell.h"

namespace nimbrel {

void Shell::start_launch_channel()
{
    if (m_launch_socket) {
        // The listener's thread parses and posts; only the loop touches the shell.
        auto listener
            = LaunchListener::listen(*m_launch_socket, max_launch_request_bytes, [this](std::string const& line) {
                  return answer_launch_line(line, [this](LaunchRequest request) {
                      post(MainThreadTask { [this, request = std::move(request)] { handle_launch_request(request); } });
                  });
              });
        if (listener) {
            m_launch_listener = std::move(*listener);
        } else {
            err() << "启动通道不可用: " << listener.error().message << "\n";
        }
    }
    // What this start's own command line asked for, now that the panel and tray exist.
    if (m_launch_request) {
        handle_launch_request(*std::exchange(m_launch_request, std::nullopt));
    }
}

void Shell::handle_launch_request(LaunchRequest const& request)
{
    if (request.kind == LaunchRequest::Kind::panel) {
        show_panel();
        return;
    }
    if (auto opened = m_runtime->open_app(request.app_id); !opened) {
        // An app that is gone (an old launcher): the panel shows why nothing opened.
        show_panel();
        panel_alert(opened.error().message);
    }
}

}
