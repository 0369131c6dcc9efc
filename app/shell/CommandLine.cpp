#include "CommandLine.h"

namespace {

// Options QGuiApplication, QApplication and the X11 platform read themselves, with one or two
// leading dashes: passed through to Qt untouched.
const QStringList kQtOptionsWithValue{QStringLiteral("platform"),        QStringLiteral("platformpluginpath"),
                                      QStringLiteral("platformtheme"),   QStringLiteral("plugin"),
                                      QStringLiteral("qwindowgeometry"), QStringLiteral("qwindowicon"),
                                      QStringLiteral("qwindowtitle"),    QStringLiteral("session"),
                                      QStringLiteral("display"),         QStringLiteral("name"),
                                      QStringLiteral("title"),           QStringLiteral("visual"),
                                      QStringLiteral("geometry"),        QStringLiteral("style"),
                                      QStringLiteral("stylesheet")};
const QStringList kQtFlags{QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
                           QStringLiteral("dograb"), QStringLiteral("sync")};

} // namespace

const QStringList& CommandLine::launcherWindows()
{
    static const QStringList windows{QStringLiteral("settings"), QStringLiteral("action-items"),
                                     QStringLiteral("widget-preview"), QStringLiteral("report-bug"),
                                     QStringLiteral("callout")};
    return windows;
}

CommandLine CommandLine::parse(const QStringList& arguments)
{
    CommandLine line;
    const auto fail = [&line](const QString& error) {
        line.action = Action::usageError;
        line.error = error;
        return line;
    };
    bool optionsEnded = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (optionsEnded || !argument.startsWith(u'-') || argument == QLatin1String("-")) {
            line.urls << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            line.action = Action::help;
            continue;
        }
        if (argument.startsWith(QLatin1String("--open="))) {
            const QString window = argument.mid(7);
            if (!launcherWindows().contains(window))
                return fail(QStringLiteral("unknown window '%1' (one of: %2)")
                                .arg(window, launcherWindows().join(QStringLiteral(", "))));
            line.window = window;
            continue;
        }
        const QString name = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const QString bare = name.section(u'=', 0, 0);
        if (kQtFlags.contains(name))
            continue;
        if (kQtOptionsWithValue.contains(bare)) {
            line.platformChosen = line.platformChosen || bare == QLatin1String("platform");
            if (!name.contains(u'=')) {
                if (i + 1 >= arguments.size())
                    return fail(QStringLiteral("option '%1' needs a value").arg(argument));
                ++i;
            }
            continue;
        }
        return fail(QStringLiteral("unknown option '%1'").arg(argument));
    }
    return line;
}

QString CommandLine::platformToUse(const QString& qpaPlatformVariable, const QString& display) const
{
    if (platformChosen || !qpaPlatformVariable.isEmpty() || display.isEmpty())
        return {};
    return QStringLiteral("xcb;wayland");
}

QString CommandLine::usageLine(const QString& program)
{
    return QStringLiteral("usage: %1 [--open=WINDOW] [kestrelon://LINK...] [--help]").arg(program);
}

QString CommandLine::helpText(const QString& program)
{
    return usageLine(program) +
           QStringLiteral("\n\n"
                          "Starts Kestrelon, or hands the window and links to the copy already "
                          "running.\n\n"
                          "  --open=WINDOW      open a window: %1\n"
                          "  kestrelon://LINK   a link to handle, as the browser passes it (a "
                          "sign-in, for example)\n"
                          "  -h, --help         show this text and exit\n\n"
                          "Qt's own options (-platform, -display, -style, ...) are passed to Qt.\n"
                          "The first launch adds autostart entries for Kestrelon and its "
                          "camera to\n~/.config/autostart.\n")
               .arg(launcherWindows().join(QStringLiteral(", ")));
}
