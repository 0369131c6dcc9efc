// kestrelon-segment: runs person segmentation on a picture and writes the mask and the mask drawn
// over the picture as PNG, so anyone can check the engine on their own photos.
#include "vision/MaskOverlay.h"
#include "vision/SelfieSegmenter.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <cstdio>

using namespace platform;

// Exits with 2 for a bad command line, 1 when the picture cannot be read, no mask comes back or a
// file cannot be written, and 0 once both PNGs are saved. Errors go to stderr, so stdout holds
// only the result.
int main(int argc, char** argv)
{
    // A core application needs no display, so the tool can run on a machine without a screen.
    // Drawing done from here has to stay with QImage, since QPixmap needs a QGuiApplication.
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Finds the person in a picture and writes the mask as PNG."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("picture"), QStringLiteral("The picture to segment."));
    parser.addOption({{QStringLiteral("q"), QStringLiteral("quality")},
                      QStringLiteral("fast, balanced (default) or accurate."),
                      QStringLiteral("level"),
                      QStringLiteral("balanced")});
    parser.addOption({{QStringLiteral("o"), QStringLiteral("output")},
                      QStringLiteral("Output name prefix (default: the picture's name beside it)."),
                      QStringLiteral("prefix")});
    parser.addOption(
        {QStringLiteral("models"), QStringLiteral("Folder of the model files."), QStringLiteral("dir")});
    parser.process(app);
    // showHelp() ends the process, so first() below is reached only with exactly one argument.
    if (parser.positionalArguments().size() != 1)
        parser.showHelp(2);

    const QString input = parser.positionalArguments().first();
    const QString level = parser.value(QStringLiteral("quality"));
    SelfieSegmenter::Options options;
    // "balanced" sets nothing and keeps the default of Options::quality, so changing that default
    // also changes what the word means here.
    if (level == QLatin1String("fast"))
        options.quality = SegmentationQuality::Fast;
    else if (level == QLatin1String("accurate"))
        options.quality = SegmentationQuality::Accurate;
    else if (level != QLatin1String("balanced")) {
        std::fprintf(stderr, "kestrelon-segment: unknown quality \"%s\"\n", qPrintable(level));
        return 2;
    }
    options.modelDirectory = parser.value(QStringLiteral("models"));

    const QImage picture(input);
    if (picture.isNull()) {
        std::fprintf(stderr, "kestrelon-segment: cannot read a picture from %s\n", qPrintable(input));
        return 1;
    }
    SelfieSegmenter segmenter(options);
    QString error;
    QElapsedTimer timer;
    // Started after the segmenter is constructed, so the time covers the personMask() call but not
    // the constructor.
    timer.start();
    const std::optional<QImage> mask = segmenter.personMask(picture, &error);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    if (!mask) {
        std::fprintf(stderr, "kestrelon-segment: %s\n",
                     qPrintable(error.isEmpty() ? QStringLiteral("no mask") : error));
        return 1;
    }
    const QFileInfo info(input);
    // completeBaseName() drops only the last suffix: photos/me.beach.jpg gives
    // photos/me.beach-mask.png and photos/me.beach-overlay.png. Pictures that differ only in that
    // suffix share these names, and the later run replaces the earlier files.
    const QString prefix = parser.isSet(QStringLiteral("output"))
                               ? parser.value(QStringLiteral("output"))
                               : info.dir().filePath(info.completeBaseName());
    const QString maskPath = prefix + QStringLiteral("-mask.png");
    const QString overlayPath = prefix + QStringLiteral("-overlay.png");
    // The overlay is drawn only after the mask is saved. If the overlay then fails, the mask file
    // stays on disk.
    if (!mask->save(maskPath, "PNG") || !drawMaskOverlay(picture, *mask).save(overlayPath, "PNG")) {
        std::fprintf(stderr, "kestrelon-segment: cannot write %s or %s\n", qPrintable(maskPath),
                     qPrintable(overlayPath));
        return 1;
    }
    std::printf("%s\n%s\n(%dx%d, %.1f ms including loading the picture into the model)\n",
                qPrintable(maskPath), qPrintable(overlayPath), picture.width(), picture.height(), ms);
    return 0;
}
