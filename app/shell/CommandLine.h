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
    QString window;              // --open=WINDOW
    QStringList urls;            // the arguments that are not options
    QString error;               // usageError: what was wrong
    bool platformChosen = false; // -platform given

    // The Qt platform to run on where the user chose none (no -platform, no QT_QPA_PLATFORM): X11
    // wherever there is an X display, also in a Wayland session (Xwayland), since panels can be
    // kept above other windows only there; the Wayland plugin when no X server answers. None:
    // Qt's own choice.
    QString platformToUse(const QString& qpaPlatformVariable, const QString& display) const;

    // arguments without the program name.
    static CommandLine parse(const QStringList& arguments);
    // The windows --open= names, as the desktop entry's actions pass them.
    static const QStringList& launcherWindows();
    static QString usageLine(const QString& program);
    static QString helpText(const QString& program);
    // The exit status of a usage error.
    static constexpr int usageErrorStatus = 2;
};
