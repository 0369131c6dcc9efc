#pragma once

#include "UniqueFd.h"

#include <QString>
#include <cstddef>
#include <optional>

namespace platform {

// Shared memory that another process can map but never resize: a memfd with the seals
// SHRINK, GROW and SEAL, so a peer cannot make our mapping fault (SIGBUS) by truncating it.
class SealedBuffer
{
public:
    static constexpr std::size_t kMaximumSize = std::size_t(256) << 20;

    // A new zero-filled buffer mapped read-write.
    static std::optional<SealedBuffer> create(const char* name, std::size_t size, QString* error = nullptr);
    // Takes a buffer received from a peer after checking it is a memfd with our seals and at
    // least minimumSize bytes (and at most kMaximumSize); maps it read-only unless writable.
    static std::optional<SealedBuffer> adopt(UniqueFd fd, std::size_t minimumSize, QString* error = nullptr,
                                             bool writable = false);

    SealedBuffer(SealedBuffer&& other) noexcept;
    SealedBuffer& operator=(SealedBuffer&& other) noexcept;
    SealedBuffer(const SealedBuffer&) = delete;
    SealedBuffer& operator=(const SealedBuffer&) = delete;
    ~SealedBuffer();

    unsigned char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    int fd() const { return m_fd.get(); }

private:
    SealedBuffer() = default;
    void unmap();

    UniqueFd m_fd;
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace platform
