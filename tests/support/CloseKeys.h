#pragma once

// The keys that close a desktop window, as rows of a QtTest table (column "keys").
#include <QKeySequence>
#include <QTest>

inline const QList<std::pair<const char*, QKeySequence>>& closeKeys()
{
    static const QList<std::pair<const char*, QKeySequence>> keys{
        {"Escape", QKeySequence(Qt::Key_Escape)}, {"Ctrl+W", QKeySequence(Qt::CTRL | Qt::Key_W)}};
    return keys;
}

inline void addCloseKeyRows()
{
    QTest::addColumn<QKeySequence>("keys");
    for (const auto& [name, keys] : closeKeys())
        QTest::newRow(name) << keys;
}
