#pragma once

// The local services of the running shell: the table of running services, the svc.* handlers'
// context, the one pending svc.install and the workers that start services or hash programs.

#include "platform/window.h"
#include "service/service_capabilities.h"
#include "service/service_install.h"
#include "service/service_table.h"
#include "shell/shell_event.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace nimbrel {

class ShellServices {
public:
    // `post` brings a worker's result back to the main thread (any thread may call it).
    ShellServices(Store&, AuditLog&, ServiceTimings, Clock now, std::function<void(ShellEvent)> post);
    // Ends every service, lets running starts give up, then waits for the workers.
    ~ShellServices();
    ShellServices(ShellServices const&) = delete;
    ShellServices& operator=(ShellServices const&) = delete;

    ServiceTable table;
    ServiceCapabilityContext context;
    ServiceInstallSlot installs;
    // The main window that asked for the pending installation (a window opened again in the
    // meantime is another window); none for an overlay, which is checked by its label.
    std::optional<WindowId> install_window;

    void run_on_worker(std::function<void()> job);
    // Any thread: hands an event to the shell; dropped once the shell has gone.
    std::function<void(ShellEvent)> const post;

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> m_workers;
};

}
