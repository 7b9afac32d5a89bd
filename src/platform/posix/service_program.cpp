// A service's program read once into sealed memory (openat2, memfd, file seals).

#include "service/service_launch.h"
#include "service/service_process.h"
#include "util/hash.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace nimbrel {

namespace {

// Closes the source file on whichever return load_program takes; a negative value means there is
// nothing to close.
struct Fd {
    int fd { -1 };
    ~Fd()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The whole path without following a link anywhere; where openat2 is missing, at least not at the
// last component.
int open_without_links(std::string const& path)
{
    // Zeroed because openat2 rejects a non-zero mode when the flags do not create a file.
    open_how how {};
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; load_program turns away
    // anything but a regular file afterwards.
    how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    // Just a kernel without the call falls back. A refusal such as ELOOP stands, or a link in the
    // middle of the path would get through the weaker open.
    if (fd < 0 && errno == ENOSYS) {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    return static_cast<int>(fd);
}

int make_sealable_memory()
{
#ifdef MFD_EXEC
    // Systems that default memory files to no-execute accept an explicit request.
    int fd = ::memfd_create("nimbrel-service", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    // EINVAL is how a kernel that does not know MFD_EXEC answers, so that case tries again without
    // it. Other errors return with errno intact for the caller.
    if (fd >= 0 || errno != EINVAL) {
        return fd;
    }
#endif
    return ::memfd_create("nimbrel-service", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

bool write_all(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, so the loop either advances or ends.
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}

ProgramImage::~ProgramImage()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
ProgramImage::ProgramImage(ProgramImage&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_script(other.m_script)
    , m_runnable(other.m_runnable)
    , m_digest(std::move(other.m_digest))
{
}

ProgramImage& ProgramImage::operator=(ProgramImage&& other) noexcept
{
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_script = other.m_script;
        m_runnable = other.m_runnable;
        m_digest = std::move(other.m_digest);
    }
    return *this;
}

// Opens and checks the file, copies and hashes it in one pass, then seals the copy. An early
// return destroys `image`, which closes the unfinished memory file.
Result<ProgramImage> load_program(std::string const& path)
{
    Error missing_exe { ErrorCode::enoent, std::string(service_missing_exe_message), {}, {} };
    auto read_failure
        = [&path](int error) { return Error::io("读取扩展程序失败（" + path + "）：" + std::strerror(error)); };
    Fd file { open_without_links(path) };
    if (file.fd < 0) {
        // Any failure to open gives this answer, not just a missing file; so does a directory or
        // device below.
        return missing_exe;
    }
    struct stat info { };
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return missing_exe;
    }
    ProgramImage image;
    struct statvfs volume { };
    bool noexec = ::fstatvfs(file.fd, &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0;
    // The copy has its own mode and mount, so the source's right to execute must be recorded here.
    // The empty path asks about the open descriptor, not about whatever the name leads to by now.
    image.m_runnable = !noexec && ::faccessat(file.fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) == 0;
    image.m_fd = make_sealable_memory();
    if (image.m_fd < 0) {
        return read_failure(errno);
    }

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return Error::io("读取扩展程序失败（" + path + "）");
    }
    // The bytes hashed are the bytes copied, whatever the file does while it is read.
    char buffer[65536];
    bool first = true;
    for (;;) {
        ssize_t count = ::read(file.fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return read_failure(errno);
        }
        if (count == 0) {
            break;
        }
        if (first) {
            // Decided from the first read alone; a one-byte file is no script, and an empty one
            // never gets here.
            image.m_script = count >= 2 && buffer[0] == '#' && buffer[1] == '!';
            first = false;
        }
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(count)) != 1) {
            return Error::io("读取扩展程序失败（" + path + "）");
        }
        if (!write_all(image.m_fd, buffer, static_cast<std::size_t>(count))) {
            return read_failure(errno);
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        return Error::io("读取扩展程序失败（" + path + "）");
    }
    image.m_digest = hex_lower(digest, size);
    // Sealing has to follow the last write, since F_SEAL_WRITE makes later writes fail.
    // F_SEAL_SEAL fixes the set of seals.
    if (::fcntl(image.m_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0
        || ::fchmod(image.m_fd, 0500) != 0) {
        return read_failure(errno);
    }
    return image;
}

}
