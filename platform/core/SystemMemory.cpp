#include "core/SystemMemory.h"

#include <QFile>
#include <QList>

namespace platform::memory {

Statistics parse(const QByteArray& meminfo)
{
    Statistics statistics;
    for (const QByteArray& line : meminfo.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray key = line.left(colon);
        std::optional<quint64>* field = key == "MemTotal"   ? &statistics.total
                                        : key == "MemFree"  ? &statistics.free
                                        : key == "Inactive" ? &statistics.inactive
                                                            : nullptr;
        if (!field)
            continue;
        const QList<QByteArray> fields = line.mid(colon + 1).simplified().split(' ');
        bool ok = false;
        const quint64 value = fields.value(0).toULongLong(&ok);
        // The kernel writes kB (1024 bytes); a line in any other unit is not understood.
        if (!ok || fields.size() != 2 || fields.at(1) != "kB" || value > (~quint64(0) >> 11))
            continue;
        *field = value * 1024;
    }
    return statistics;
}

Statistics current()
{
    QFile file(QStringLiteral("/proc/meminfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parse(file.readAll());
}

} // namespace platform::memory
