/*
 * Creates shared memory to hand to another process, and maps memory received from one. create()
 * sizes and seals a memfd before mapping it, while adopt() checks a received descriptor before
 * mapping; both give nullopt and a text in error when a step fails. The object owns descriptor and
 * mapping together, and a move hands over both, so one object unmaps them.
 */
#include "SealedBuffer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// F_SEAL_SEAL fixes the set, so no further seal can be added. F_SEAL_WRITE is not among them: the
// contents stay writable.
constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

QString errnoText(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

SealedBuffer::SealedBuffer(SealedBuffer&& other) noexcept
    : m_fd(std::move(other.m_fd)), m_data(other.m_data), m_size(other.m_size)
{
    other.m_data = nullptr;
    other.m_size = 0;
}

SealedBuffer& SealedBuffer::operator=(SealedBuffer&& other) noexcept
{
    // Assigning an object to itself would otherwise unmap the memory it is about to keep.
    if (this != &other) {
        unmap();
        m_fd = std::move(other.m_fd);
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

SealedBuffer::~SealedBuffer()
{
    unmap();
}

void SealedBuffer::unmap()
{
    if (m_data)
        ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

std::optional<SealedBuffer> SealedBuffer::create(const char* name, std::size_t size, QString* error)
{
    if (size == 0 || size > kMaximumSize) {
        fail(error, QStringLiteral("buffer size %1 out of range").arg(size));
        return std::nullopt;
    }
    // Without MFD_ALLOW_SEALING the memfd would start out closed to new seals, and F_ADD_SEALS
    // below would fail.
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.isValid()) {
        fail(error, errnoText("memfd_create"));
        return std::nullopt;
    }
    // Sized before sealing, since F_SEAL_GROW forbids any later growth from zero bytes.
    if (::ftruncate(fd.get(), off_t(size)) != 0) {
        fail(error, errnoText("ftruncate"));
        return std::nullopt;
    }
    if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals) != 0) {
        fail(error, errnoText("F_ADD_SEALS"));
        return std::nullopt;
    }
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        fail(error, errnoText("mmap"));
        return std::nullopt;
    }
    SealedBuffer buffer;
    buffer.m_fd = std::move(fd);
    buffer.m_data = static_cast<unsigned char*>(data);
    buffer.m_size = size;
    return buffer;
}

std::optional<SealedBuffer> SealedBuffer::adopt(UniqueFd fd, std::size_t minimumSize, QString* error,
                                                bool writable)
{
    if (!fd.isValid()) {
        fail(error, QStringLiteral("no file descriptor"));
        return std::nullopt;
    }
    struct stat st
    {
    };
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(error, QStringLiteral("not a shared-memory file"));
        return std::nullopt;
    }
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0) {
        fail(error, QStringLiteral("not a sealable memfd"));
        return std::nullopt;
    }
    // Extra seals are accepted. With F_SEAL_WRITE among them, a writable mapping fails at mmap()
    // below.
    if ((seals & kRequiredSeals) != kRequiredSeals) {
        fail(error, QStringLiteral("memfd is not sealed against resizing"));
        return std::nullopt;
    }
    const auto size = std::size_t(st.st_size);
    // Tests the signed st_size itself, so an empty file is refused even when minimumSize is 0.
    if (st.st_size <= 0 || size < minimumSize || size > kMaximumSize) {
        fail(error, QStringLiteral("memfd size %1 outside %2..%3")
                        .arg(st.st_size)
                        .arg(minimumSize)
                        .arg(kMaximumSize));
        return std::nullopt;
    }
    // data() returns a non-const pointer either way, but writing through a read-only mapping
    // faults: a caller that means to write must pass writable.
    const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* data = ::mmap(nullptr, size, prot, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) {
        fail(error, errnoText("mmap"));
        return std::nullopt;
    }
    SealedBuffer buffer;
    buffer.m_fd = std::move(fd);
    buffer.m_data = static_cast<unsigned char*>(data);
    buffer.m_size = size;
    return buffer;
}

} // namespace platform
