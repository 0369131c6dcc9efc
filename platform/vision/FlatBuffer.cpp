/*
 * Follows offsets through a FlatBuffer in memory, from tables to their fields, sub-tables, vectors
 * and strings. Table::at resolves an offset and checks the field table once; fieldPosition then
 * looks fields up in it, and the other accessors build on that position. Because failures stick to
 * the Buffer, callers can chain several reads and test failed() afterwards.
 */
#include "FlatBuffer.h"

namespace platform::flatbuffer {

std::optional<Table> Table::at(Buffer& buf, uint64_t pos, const char* what)
{
    const auto offset = buf.read<uint32_t>(pos, what);
    if (!offset)
        return std::nullopt;
    const uint64_t tablePos = pos + *offset;
    const auto soffset = buf.read<int32_t>(tablePos, what);
    if (!soffset)
        return std::nullopt;
    // The vtable sits at table position minus the signed offset.
    const int64_t vtable = int64_t(tablePos) - int64_t(*soffset);
    // The four bytes hold the two 16-bit sizes read next. The sign is tested first because a
    // negative position would turn into a huge one in the cast.
    if (vtable < 0 || !buf.inBounds(uint64_t(vtable), 4)) {
        buf.fail(std::string(what) + ": field table lies outside the file");
        return std::nullopt;
    }
    const auto vtableSize = buf.read<uint16_t>(uint64_t(vtable), what);
    const auto objectSize = buf.read<uint16_t>(uint64_t(vtable) + 2, what);
    if (!vtableSize || !objectSize)
        return std::nullopt;
    // The slots are two bytes each and follow a 4-byte header, so an odd size or one below 4
    // cannot be right. An object under 4 bytes could not hold its own signed offset.
    if (*vtableSize < 4 || (*vtableSize & 1) || !buf.inBounds(uint64_t(vtable), *vtableSize) ||
        *objectSize < 4 || !buf.inBounds(tablePos, *objectSize)) {
        buf.fail(std::string(what) + ": malformed field table");
        return std::nullopt;
    }
    Table t;
    t.m_pos = tablePos;
    t.m_vtable = uint64_t(vtable);
    t.m_vtableSize = *vtableSize;
    return t;
}

uint64_t Table::fieldPosition(Buffer& buf, int id) const
{
    // Field 3 has its slot at 4 + 2 * 3 = 10, so the vtable must be at least 12 bytes long. In a
    // shorter one the field counts as absent, which is no error.
    const uint64_t slot = 4 + 2 * uint64_t(id);
    if (id < 0 || slot + 2 > m_vtableSize || buf.failed())
        return 0;
    const auto offset = buf.read<uint16_t>(m_vtable + slot, "field offset");
    if (!offset || *offset == 0)
        return 0;
    // Only the table's own bytes may hold its fields; the scalar read checks the rest.
    return m_pos + *offset;
}

std::optional<Table> Table::table(Buffer& buf, int id, const char* what) const
{
    const uint64_t pos = fieldPosition(buf, id);
    if (pos == 0)
        return std::nullopt;
    return at(buf, pos, what);
}

std::optional<Vector> vectorAt(Buffer& buf, uint64_t pos, uint32_t elementSize, const char* what)
{
    const auto offset = buf.read<uint32_t>(pos, what);
    if (!offset)
        return std::nullopt;
    const uint64_t vecPos = pos + *offset;
    const auto length = buf.read<uint32_t>(vecPos, what);
    if (!length)
        return std::nullopt;
    // The count is widened before multiplying: 2^30 elements of 4 bytes would wrap to 0 in 32 bits
    // and pass the check.
    if (!buf.inBounds(vecPos + 4, uint64_t(*length) * elementSize)) {
        buf.fail(std::string(what) + ": list runs past the end of the file");
        return std::nullopt;
    }
    return Vector{vecPos + 4, *length};
}

std::optional<Vector> Table::vector(Buffer& buf, int id, uint32_t elementSize, const char* what) const
{
    const uint64_t pos = fieldPosition(buf, id);
    // fieldPosition returns 0 for a failed buffer too, so without this test a failure would pass
    // for an empty vector.
    if (buf.failed())
        return std::nullopt;
    if (pos == 0)
        return Vector{};
    return vectorAt(buf, pos, elementSize, what);
}

std::optional<std::string> Table::string(Buffer& buf, int id, const char* what) const
{
    const auto vec = vector(buf, id, 1, what);
    if (!vec)
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf.data() + vec->start), vec->length);
}

std::optional<Table> tableAt(Buffer& buf, const Vector& vec, uint32_t index, const char* what)
{
    if (index >= vec.length) {
        buf.fail(std::string(what) + ": index out of range");
        return std::nullopt;
    }
    // Elements are 4-byte offsets, each counted from its own position: index 2 of a vector
    // starting at 100 is read at 108.
    return Table::at(buf, vec.start + 4 * uint64_t(index), what);
}

} // namespace platform::flatbuffer
