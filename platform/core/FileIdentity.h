#pragma once

#include <QString>
#include <cstdint>

namespace platform {

// What tells one file from another at the same path: a file moved over it (another inode) or
// rewritten in place (another size, modification or change time).
struct FileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1; // -1: no file
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    static FileIdentity of(const QString& path);
    bool operator==(const FileIdentity& other) const = default;
};

} // namespace platform
