// Saves the whole X screen as a PNG: what the user sees beside the camera picture (the HUD, the
// tray icon, open windows).
#include <QCommandLineParser>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Saves the screen as a PNG."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("The PNG to write."));
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        std::fprintf(stderr, "screen-snapshot: give one output file\n");
        return 2;
    }
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fprintf(stderr, "screen-snapshot: no screen\n");
        return 1;
    }
    const QString file = parser.positionalArguments().constFirst();
    if (!screen->grabWindow(0).save(file, "PNG")) {
        std::fprintf(stderr, "screen-snapshot: cannot write %s\n", qPrintable(file));
        return 1;
    }
    return 0;
}
