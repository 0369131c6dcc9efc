#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSize>
#include <QString>

// Gives a test on the offscreen platform a screen of the given size (the platform's own is
// 800x600) by writing its configuration file before the application is made; the file may go
// once the application is made. Leaves any other platform alone. Call first thing in main().
inline QString useOffscreenScreen(QSize size)
{
    if (qgetenv("QT_QPA_PLATFORM") != "offscreen")
        return {};
    const QString path = QDir::tempPath() + QStringLiteral("/kestrelon-offscreen-%1x%2-%3.json")
                                                .arg(size.width())
                                                .arg(size.height())
                                                .arg(QCoreApplication::applicationPid());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(QStringLiteral(R"({"synchronousWindowSystemEvents": false, "windowFrameMargins": true,
"screens": [{"name": "Screen", "x": 0, "y": 0, "width": %1, "height": %2,
"logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                   .arg(size.width())
                   .arg(size.height())
                   .toUtf8());
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(path));
    return path;
}

// QTEST_MAIN for widget tests that want a 1366x768 screen, the smallest laptop screen the windows
// must fit.
#define KESTRELON_TEST_MAIN_1366x768(TestObject)                                                             \
    int main(int argc, char** argv)                                                                          \
    {                                                                                                        \
        const QString screenFile = useOffscreenScreen(QSize(1366, 768));                                     \
        QApplication app(argc, argv);                                                                        \
        if (!screenFile.isEmpty())                                                                           \
            QFile::remove(screenFile);                                                                       \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                             \
        TestObject tc;                                                                                       \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return QTest::qExec(&tc, argc, argv);                                                                \
    }
