#include "net/file_digest.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace nimbrel {

namespace {

constexpr std::size_t read_block = 64 * 1024;
constexpr std::uint64_t no_more = 1ull << 63;
constexpr std::uint64_t abandoned = 1ull << 62;
constexpr std::uint64_t end_mask = abandoned - 1;
// The hashing thread sleeps until this much is waiting (or the end), so it wakes a few times per
// megabyte rather than once per received block.
constexpr std::uint64_t wake_step = 1024 * 1024;

// Reads and hashes one block of the file at `at`, not past `to`: the number of bytes hashed, none
// at a read error or at the file's end.
std::size_t hash_block(os::File const& file, std::uint64_t at, std::uint64_t to, std::span<char> buffer, Sha256& digest)
{
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - at));
    auto const got = os::pread_all(file, buffer.first(want), at);
    if (!got || *got == 0) {
        return 0;
    }
    digest.update(buffer.first(*got));
    return *got;
}

}

bool hash_file_span(os::File const& file, std::uint64_t from, std::uint64_t to, Sha256& digest)
{
    std::vector<char> buffer(read_block);
    while (from < to) {
        std::size_t const hashed = hash_block(file, from, to, buffer, digest);
        if (hashed == 0) {
            return false;
        }
        from += hashed;
    }
    return true;
}

TrailingDigest::TrailingDigest(os::File const& file, Sha256 digest, std::uint64_t start)
    : m_file(file)
    , m_digest(std::move(digest))
    , m_hashed(start)
    , m_end(start)
    , m_notified(start)
    , m_thread([this] { run(); })
{
}

TrailingDigest::~TrailingDigest()
{
    if (m_thread.joinable()) {
        m_end.fetch_or(abandoned, std::memory_order_release);
        m_end.notify_one();
    }
}

void TrailingDigest::written(std::uint64_t end)
{
    m_end.store(end, std::memory_order_release);
    if (end - m_notified >= wake_step) {
        m_notified = end;
        m_end.notify_one();
    }
}

std::optional<std::string> TrailingDigest::finish()
{
    m_end.fetch_or(no_more, std::memory_order_release);
    m_end.notify_one();
    m_thread.join();
    if (m_failed) {
        return std::nullopt;
    }
    return m_digest.hex();
}

void TrailingDigest::run()
{
    std::vector<char> buffer(read_block);
    for (;;) {
        std::uint64_t const state = m_end.load(std::memory_order_acquire);
        if (state & abandoned) {
            return;
        }
        std::uint64_t const end = state & end_mask;
        if (m_hashed < end) {
            // One block at a time, so that an abandoned digest stops soon.
            std::size_t const hashed = hash_block(m_file, m_hashed, end, buffer, m_digest);
            if (hashed == 0) {
                m_failed = true;
                return;
            }
            m_hashed += hashed;
            continue;
        }
        if (state & no_more) {
            return;
        }
        m_end.wait(state, std::memory_order_acquire);
    }
}

}
