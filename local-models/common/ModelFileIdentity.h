#pragma once

#include <QString>
#include <cstdint>

// What tells one model file from another at the same path: a file moved over it (another inode)
// or rewritten in place (another size or modification time). A loaded model is kept only while
// its file stays the one that was checked and loaded.
struct ModelFileIdentity
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1; // -1: no file
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    static ModelFileIdentity of(const QString& path);
    bool operator==(const ModelFileIdentity& other) const = default;
};
