#pragma once

#include "util/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

// A started service, seen from the shell. On Linux `handle` is the pid of the service's keeper:
// a small forked process that is the service's parent and the subreaper of everything the service
// starts, and that ends the whole tree when the shell dies, asks it to stop, or the service exits.
struct ServiceProcess {
    int handle { -1 };
};

// Starts `exe` with `args` (argv[1..]), standard streams on /dev/null, no descriptor of the shell
// inherited. Must run on a thread that lives as long as the shell: the kernel's parent-death signal
// follows the thread that forked, not the process. The error text is "启动扩展失败（" + exe + "）：…".
Result<ServiceProcess> spawn_service(
    std::string const& exe, std::vector<std::string> const& args, std::chrono::milliseconds term_grace);

// Whether the service has ended (its keeper then reaped).
bool service_exited(ServiceProcess&);

// Ends the service and everything it started: SIGTERM, then SIGKILL after the grace; waits for it.
void terminate_service(ServiceProcess&, std::chrono::milliseconds term_grace);

// A free TCP port on 127.0.0.1 (bound to port 0, read back, closed), or the system's description.
Result<std::uint16_t> allocate_local_port();

// One health probe: connect to 127.0.0.1:port within `connect_limit`, send a GET for `path`, read
// once at most 64 bytes; healthy when they begin with "HTTP/1.1 200" or "HTTP/1.0 200".
bool probe_health(std::uint16_t port, std::string const& path, std::chrono::milliseconds connect_limit);

}
