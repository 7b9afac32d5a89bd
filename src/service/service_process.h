#pragma once

#include "util/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

// A program as it was read once: its bytes copied into sealed, shell-owned memory, hashed on the
// way. Every start runs this copy, so what was hashed is what runs, whatever later happens to the
// file or the folders on its path. Move-only; owns one descriptor.
class ProgramImage {
public:
    ProgramImage() = default;
    ~ProgramImage();
    ProgramImage(ProgramImage&&) noexcept;
    ProgramImage& operator=(ProgramImage&&) noexcept;
    ProgramImage(ProgramImage const&) = delete;
    ProgramImage& operator=(ProgramImage const&) = delete;

    // SHA-256 (hex) of the bytes.
    std::string const& digest() const { return m_digest; }
    int descriptor() const { return m_fd; }
    // Starts with "#!": its interpreter reads the copy through /dev/fd.
    bool script() const { return m_script; }
    // The file could be run where it lies: an execute bit for us and a file system that allows it.
    // The copy is runnable either way; a program the system would refuse stays refused.
    bool runnable() const { return m_runnable; }

private:
    friend Result<ProgramImage> load_program(std::string const& path);

    int m_fd { -1 };
    bool m_script { false };
    bool m_runnable { false };
    std::string m_digest;
};

// Opens `path` once with no symbolic link at any component (the path the user confirmed was made
// canonical), and copies it. A missing file, a link, a directory or other non-regular file: `ENOENT`
// "扩展 exe 不存在，请重新安装"; a read failure: `EIO`.
Result<ProgramImage> load_program(std::string const& path);

// A started service, seen from the shell: its keeper (a small forked process that is the service's
// parent and the subreaper of everything the service starts, and that ends the whole tree when the
// shell dies, asks it to stop, or the service exits) and the service itself, each with a process
// descriptor that names that very process.
struct ServiceProcess {
    int keeper { -1 };
    int keeper_handle { -1 };
    int service { -1 };
    int service_handle { -1 };
};

// Starts the image with `args` (argv[1..]; argv[0] is `exe`), standard streams on /dev/null, no
// descriptor of the shell inherited. Must run on a thread that lives as long as the shell: the
// kernel's parent-death signal follows the thread that forked, not the process. The error text is
// "启动扩展失败（" + exe + "）：…".
Result<ServiceProcess> spawn_service(std::string const& exe, ProgramImage const&, std::vector<std::string> const& args,
    std::chrono::milliseconds term_grace);

enum class KeeperState {
    running,
    // The keeper ended the service and everything it started, then itself.
    finished,
    // The keeper was killed: nothing holds the service's tree any more (see `end_orphaned_service`).
    lost,
};

// Whether the keeper has ended, without blocking; an ended keeper is reaped.
KeeperState poll_keeper(ServiceProcess&);

// Asks the keeper to end the service (SIGTERM to the service, SIGKILL to the tree after the grace).
// Returns at once. A stopped keeper is continued first.
void ask_keeper_to_stop(ServiceProcess const&);

// The keeper did not end in time: it is killed; the caller then ends what it held.
void kill_keeper(ServiceProcess const&);

// After the keeper was lost: SIGKILL for the service and its process group.
void end_orphaned_service(ServiceProcess const&);

// Closes the process descriptors; the processes are not touched.
void release_service(ServiceProcess&);

// Wakes a thread blocked in `wait_for_keepers`. Thread-safe.
class KeeperWake {
public:
    KeeperWake();
    ~KeeperWake();
    KeeperWake(KeeperWake const&) = delete;
    KeeperWake& operator=(KeeperWake const&) = delete;
    void notify();

private:
    friend void wait_for_keepers(std::vector<int> const&, KeeperWake&, std::chrono::milliseconds);
    int m_read { -1 };
    int m_write { -1 };
};

// Blocks until one of the keeper handles says its keeper ended, the wake is notified, or `limit`
// passes.
void wait_for_keepers(std::vector<int> const& keeper_handles, KeeperWake&, std::chrono::milliseconds limit);

// A free TCP port on 127.0.0.1 (bound to port 0, read back, closed), or the system's description.
Result<std::uint16_t> allocate_local_port();

// One health probe: connect to 127.0.0.1:port within `connect_limit`, send a GET for `path`, read
// once at most 64 bytes; healthy when they begin with "HTTP/1.1 200" or "HTTP/1.0 200".
bool probe_health(std::uint16_t port, std::string const& path, std::chrono::milliseconds connect_limit);

}
