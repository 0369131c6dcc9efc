#pragma once

#include <QString>
#include <QStringList>

// What the kestrelon executable takes on its command line: a window to open (--open=), links
// to hand over, --help, and the options Qt reads itself. Read before anything starts, so that a
// mistyped option starts nothing.
struct CommandLine
{
    enum class Action { run, help, usageError };

    Action action = Action::run;
    QString window;   // --open=WINDOW
    QStringList urls; // the arguments that are not options
    QString error;    // usageError: what was wrong

    // arguments without the program name.
    static CommandLine parse(const QStringList& arguments);
    // The windows --open= names, as the desktop entry's actions pass them.
    static const QStringList& launcherWindows();
    static QString usageLine(const QString& program);
    static QString helpText(const QString& program);
    // The exit status of a usage error.
    static constexpr int usageErrorStatus = 2;
};
