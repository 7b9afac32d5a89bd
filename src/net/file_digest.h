#pragma once

#include "os/file.h"
#include "util/sha256.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace nimbrel {

// Feeds bytes [from, to) of the file into `digest` in 64 KiB reads; false when fewer could be read.
bool hash_file_span(os::File const& file, std::uint64_t from, std::uint64_t to, Sha256& digest);

// Hashes a file on its own thread while another thread writes it front to back: the writer
// announces how far the file is complete and the digest reads the new bytes back from the page
// cache. A fast single connection then receives and hashes on two cores instead of one.
class TrailingDigest {
public:
    // Hashing goes on from `digest`, which already holds the file's first `start` bytes.
    TrailingDigest(os::File const& file, Sha256 digest, std::uint64_t start);
    // Abandons the digest (a failed or paused transfer) and joins the thread.
    ~TrailingDigest();
    TrailingDigest(TrailingDigest const&) = delete;
    TrailingDigest& operator=(TrailingDigest const&) = delete;

    // The file's bytes before `end` are written.
    void written(std::uint64_t end);
    // Waits for everything announced; the hex digest, or none when the file could not be read
    // back in full.
    std::optional<std::string> finish();

private:
    void run();

    os::File const& m_file;
    Sha256 m_digest;
    std::uint64_t m_hashed;
    bool m_failed { false };
    // The announced end; `no_more` is set by finish().
    std::atomic<std::uint64_t> m_end;
    std::uint64_t m_notified;
    std::jthread m_thread;
};

}
