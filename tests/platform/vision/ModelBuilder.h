/*
 * Callers describe a model as a tree of shared nodes built with the free functions, and Writer
 * turns that tree into bytes in one recursive pass. A parent is laid down with zeroed offset
 * slots, its children follow, and each slot is filled once its child's position is known. A node
 * reachable by two paths is written twice, since nothing remembers what has been written.
 */
#pragma once

// Writes small model files by hand for tests: tables, vectors and strings of the FlatBuffer
// layout, each child placed after its parent so that every offset points forward.
#include <QByteArray>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace modelbuilder {

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Field
{
    int id;
    QByteArray scalar; // inline bytes, or empty when `child` is set
    NodePtr child;
};

struct Node
{
    enum Kind { Table, Bytes, Tables } kind;
    std::vector<Field> fields; // Table
    QByteArray bytes;          // Bytes: a vector's elements (or a string), length in elements
    uint32_t length = 0;
    std::vector<NodePtr> elements; // Tables
};

// The type argument fixes the stored width, so callers name int8_t for a one-byte field; a plain 6
// would take four.
template <typename T> Field scalar(int id, T value)
{
    QByteArray b(sizeof(T), 0);
    std::memcpy(b.data(), &value, sizeof(T));
    return {id, b, nullptr};
}
inline Field child(int id, NodePtr node)
{
    return {id, {}, std::move(node)};
}

inline NodePtr table(std::vector<Field> fields)
{
    auto n = std::make_shared<Node>();
    n->kind = Node::Table;
    n->fields = std::move(fields);
    return n;
}
template <typename T> NodePtr vec(const std::vector<T>& values)
{
    auto n = std::make_shared<Node>();
    n->kind = Node::Bytes;
    n->bytes = QByteArray(reinterpret_cast<const char*>(values.data()), qsizetype(values.size() * sizeof(T)));
    n->length = uint32_t(values.size());
    return n;
}
inline NodePtr str(const std::string& s)
{
    auto n = vec(std::vector<char>(s.begin(), s.end()));
    // Added after length is set: FlatBuffer strings end in a zero byte that the length leaves out,
    // so "abc" has length 3 and 4 bytes.
    n->bytes.append('\0');
    return n;
}
inline NodePtr tables(std::vector<NodePtr> elements)
{
    auto n = std::make_shared<Node>();
    n->kind = Node::Tables;
    n->elements = std::move(elements);
    return n;
}

class Writer
{
public:
    QByteArray finish(const NodePtr& root, const char identifier[4] = "TFL3")
    {
        m_out = QByteArray(8, 0);
        std::memcpy(m_out.data() + 4, identifier, 4);
        patch(0, write(root));
        return m_out;
    }

private:
    void align()
    {
        while (m_out.size() % 4)
            m_out.append('\0');
    }
    void patch(qsizetype at, qsizetype target)
    {
        // Offsets count from their own slot: a slot at 8 whose child sits at 20 holds 12.
        const uint32_t v = uint32_t(target - at);
        std::memcpy(m_out.data() + at, &v, 4);
    }
    qsizetype write(const NodePtr& n)
    {
        align();
        if (n->kind == Node::Bytes) {
            const qsizetype pos = m_out.size();
            m_out.append(reinterpret_cast<const char*>(&n->length), 4);
            m_out.append(n->bytes);
            return pos;
        }
        if (n->kind == Node::Tables) {
            const qsizetype pos = m_out.size();
            const uint32_t len = uint32_t(n->elements.size());
            m_out.append(reinterpret_cast<const char*>(&len), 4);
            m_out.append(QByteArray(qsizetype(4 * len), 0));
            for (uint32_t i = 0; i < len; ++i)
                patch(pos + 4 + 4 * i, write(n->elements[i]));
            return pos;
        }
        // Table: its vtable first, then the table with its inline fields.
        int maxId = -1;
        for (const Field& f : n->fields)
            maxId = std::max(maxId, f.id);
        // A slot left at 0 means the field is absent. Ids 0, 1, 2 and 4 need five slots, with slot
        // 3 zero, and a vtable of 4 + 2 x 5 = 14 bytes.
        std::vector<uint16_t> fieldSlots(size_t(maxId + 1), 0);
        QByteArray body(4, 0);
        std::vector<std::pair<qsizetype, NodePtr>> children;
        for (const Field& f : n->fields) {
            // Scalars are padded to their own width, up to 4, and offsets to 4: after a one-byte
            // scalar at 8, a uint32_t goes to 12.
            while (body.size() % (f.child ? 4 : std::min<qsizetype>(f.scalar.size(), 4)))
                body.append('\0');
            fieldSlots[size_t(f.id)] = uint16_t(body.size());
            if (f.child) {
                children.push_back({body.size(), f.child});
                body.append(QByteArray(4, 0));
            } else {
                body.append(f.scalar);
            }
        }
        const uint16_t vtableSize = uint16_t(4 + 2 * fieldSlots.size()), objectSize = uint16_t(body.size());
        const qsizetype vtable = m_out.size();
        m_out.append(reinterpret_cast<const char*>(&vtableSize), 2);
        m_out.append(reinterpret_cast<const char*>(&objectSize), 2);
        for (uint16_t s : fieldSlots)
            m_out.append(reinterpret_cast<const char*>(&s), 2);
        // A 14-byte vtable at 8 ends at 22, so the table starts at 24 and stores 24 - 8 = 16, the
        // distance back to its vtable.
        align();
        const qsizetype pos = m_out.size();
        const int32_t soffset = int32_t(pos - vtable);
        std::memcpy(body.data(), &soffset, 4);
        m_out.append(body);
        // The body must be in m_out by now, since patch writes into the slots there.
        for (const auto& [at, node] : children)
            patch(pos + at, write(node));
        return pos;
    }

    QByteArray m_out;
};

} // namespace modelbuilder
