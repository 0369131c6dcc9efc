#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace platform::flatbuffer {

// A read-only walk over a FlatBuffer that comes from outside: every offset, vtable and vector is
// checked against the buffer's bounds before it is read, and reads never assume alignment.
// Failures are sticky: the first one is kept in `error` and every later read yields nothing.
class Buffer
{
public:
    Buffer(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    size_t size() const { return m_size; }
    const uint8_t* data() const { return m_data; }
    bool failed() const { return !m_error.empty(); }
    const std::string& error() const { return m_error; }
    void fail(const std::string& what)
    {
        if (m_error.empty())
            m_error = what;
    }

    bool inBounds(uint64_t pos, uint64_t length) const { return pos <= m_size && length <= m_size - pos; }

    template <typename T> std::optional<T> read(uint64_t pos, const char* what)
    {
        if (failed())
            return std::nullopt;
        if (!inBounds(pos, sizeof(T))) {
            fail(std::string(what) + ": offset outside the file");
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, m_data + pos, sizeof(T));
        return value;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    std::string m_error;
};

// A vector of scalars, offsets or bytes: its element count and where its elements start.
struct Vector
{
    uint64_t start = 0;
    uint32_t length = 0;
};

// One table: its position and its vtable (already checked to lie in the buffer).
class Table
{
public:
    Table() = default;

    // The table an offset at `pos` points to.
    static std::optional<Table> at(Buffer& buf, uint64_t pos, const char* what);
    // The root table (the offset at the start of the buffer).
    static std::optional<Table> root(Buffer& buf) { return at(buf, 0, "root table"); }

    // Where field `id` is stored, or 0 when the field is absent.
    uint64_t fieldPosition(Buffer& buf, int id) const;

    template <typename T> T scalar(Buffer& buf, int id, T defaultValue, const char* what) const
    {
        const uint64_t pos = fieldPosition(buf, id);
        if (pos == 0)
            return defaultValue;
        return buf.read<T>(pos, what).value_or(defaultValue);
    }
    // A sub-table; nullopt when absent (not an error) or malformed (buf fails).
    std::optional<Table> table(Buffer& buf, int id, const char* what) const;
    // A vector of elements of `elementSize` bytes; an empty vector when absent.
    std::optional<Vector> vector(Buffer& buf, int id, uint32_t elementSize, const char* what) const;
    std::optional<std::string> string(Buffer& buf, int id, const char* what) const;

private:
    uint64_t m_pos = 0;
    uint64_t m_vtable = 0;
    uint16_t m_vtableSize = 0;
};

// The table element `index` of a vector of tables.
std::optional<Table> tableAt(Buffer& buf, const Vector& vec, uint32_t index, const char* what);
// A vector (or string) an offset at `pos` points to, with elements of `elementSize` bytes.
std::optional<Vector> vectorAt(Buffer& buf, uint64_t pos, uint32_t elementSize, const char* what);

} // namespace platform::flatbuffer
