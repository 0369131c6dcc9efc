// render-widgets: draws the public, enabled widgets of a widget configuration document into a
// PNG, as the camera picture would show them, to check layouts by eye.

#include "WidgetModels.h"
#include "WidgetRenderer.h"
#include "core/AtomicFile.h"
#include "graphics/Bitmap.h"
#include "graphics/ImageDecoding.h"
#include "graphics/PainterCanvas.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QPainter>
#include <cstdio>

namespace {

constexpr qint64 kMaxDocumentBytes = 64LL * 1024 * 1024;

int fail(const QString& message)
{
    std::fprintf(stderr, "render-widgets: %s\n", qPrintable(message));
    return 1;
}

// "line L, column C" of a byte offset, counted in characters as an editor shows them.
QString placeOfOffset(const QByteArray& bytes, qsizetype offset)
{
    const QString before = QString::fromUtf8(bytes.left(std::clamp<qsizetype>(offset, 0, bytes.size())));
    const qsizetype line = before.count(QLatin1Char('\n')) + 1;
    const qsizetype column = before.size() - (before.lastIndexOf(QLatin1Char('\n')) + 1) + 1;
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

std::optional<QByteArray> readInput(const QString& path, QString* error)
{
    if (path != QLatin1String("-"))
        return platform::readFileLimited(path, kMaxDocumentBytes, error);
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read standard input");
        return std::nullopt;
    }
    QByteArray bytes = in.read(kMaxDocumentBytes + 1);
    if (bytes.size() > kMaxDocumentBytes) {
        *error = QStringLiteral("standard input is larger than %1 bytes").arg(kMaxDocumentBytes);
        return std::nullopt;
    }
    return bytes;
}

// A neutral studio grey, darker at the edges, so light and dark cards both show.
void drawNeutralBackground(QImage& image)
{
    QPainter painter(&image);
    QRadialGradient gradient(image.rect().center(), image.width() * 0.7);
    gradient.setColorAt(0, QColor(104, 110, 118));
    gradient.setColorAt(1, QColor(46, 50, 56));
    painter.fillRect(image.rect(), gradient);
}

// The picture scaled to cover the frame and centred, as a camera picture fills it.
void drawPictureBackground(QImage& image, const QImage& picture)
{
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QSizeF covered = QSizeF(picture.size()).scaled(image.size(), Qt::KeepAspectRatioByExpanding);
    const QRectF target((image.width() - covered.width()) / 2, (image.height() - covered.height()) / 2,
                        covered.width(), covered.height());
    painter.drawImage(target, picture);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("render-widgets"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Draws the public, enabled widgets of a widget configuration document (JSON) into a PNG."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("config"),
                                 QStringLiteral("The configuration document; - or nothing reads standard input."));
    const QCommandLineOption outputOption({QStringLiteral("o"), QStringLiteral("output")},
                                          QStringLiteral("The PNG to write (required)."), QStringLiteral("file"));
    const QCommandLineOption sizeOption({QStringLiteral("s"), QStringLiteral("size")},
                                        QStringLiteral("Frame size: 720 (1280x720, default) or 1080 (1920x1080)."),
                                        QStringLiteral("720|1080"), QStringLiteral("720"));
    const QCommandLineOption backgroundOption({QStringLiteral("b"), QStringLiteral("background")},
                                              QStringLiteral("A picture to draw behind the widgets."),
                                              QStringLiteral("image"));
    const QCommandLineOption interactiveOption(
        {QStringLiteral("i"), QStringLiteral("interactive")},
        QStringLiteral("Draw as the HUD panel does, with controls, and outline the tap targets."));
    parser.addOptions({outputOption, sizeOption, backgroundOption, interactiveOption});
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return fail(QStringLiteral("expected one configuration document, got %1").arg(positional.size()));
    if (!parser.isSet(outputOption))
        return fail(QStringLiteral("no output file; use --output file.png"));

    QSize frameSize;
    const QString sizeText = parser.value(sizeOption);
    if (sizeText == QLatin1String("720") || sizeText == QLatin1String("1280x720"))
        frameSize = QSize(1280, 720);
    else if (sizeText == QLatin1String("1080") || sizeText == QLatin1String("1920x1080"))
        frameSize = QSize(1920, 1080);
    else
        return fail(QStringLiteral("unknown size \"%1\"; use 720 or 1080").arg(sizeText));

    const QString inputPath = positional.value(0, QStringLiteral("-"));
    const QString inputName = inputPath == QLatin1String("-") ? QStringLiteral("<stdin>") : inputPath;
    QString error;
    const auto bytes = readInput(inputPath, &error);
    if (!bytes)
        return fail(inputName + QStringLiteral(": ") + error);

    // Syntax errors are reported with their line and column rather than a byte offset.
    QJsonParseError parseError{};
    QJsonDocument::fromJson(*bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("%1: %2: %3")
                        .arg(inputName, placeOfOffset(*bytes, parseError.offset), parseError.errorString()));
    const auto config = WidgetJSON::decodeWidgetConfigFile(*bytes, &error);
    if (!config)
        return fail(QStringLiteral("%1: not a widget configuration: %2").arg(inputName, error));

    QImage frame = platform::makeBitmap(frameSize);
    if (parser.isSet(backgroundOption)) {
        const QString picturePath = parser.value(backgroundOption);
        const auto pictureBytes = platform::readFileLimited(picturePath, 64LL * 1024 * 1024, &error);
        if (!pictureBytes)
            return fail(picturePath + QStringLiteral(": ") + error);
        const auto picture = platform::decodeImageBounded(*pictureBytes, {64LL * 1024 * 1024, 8192LL * 8192LL});
        if (!picture)
            return fail(picturePath + QStringLiteral(": not a readable image (or larger than 8192x8192)"));
        drawPictureBackground(frame, *picture);
    } else {
        drawNeutralBackground(frame);
    }

    std::vector<WidgetInfo> shown;
    for (const WidgetInfo& widget : config->widgets)
        if (widget.enabled && !widget.isPrivate())
            shown.push_back(widget);

    const bool interactive = parser.isSet(interactiveOption);
    std::vector<HitRect> hitRects;
    {
        platform::PainterCanvas canvas(frame);
        for (const WidgetInfo& widget : shown) {
            if (interactive)
                drawWidget(widget, canvas, canvas.bounds(), true, hitRects, nullptr);
            else
                drawWidget(widget, canvas, canvas.bounds());
        }
        canvas.setStrokeColor(QColor(255, 0, 200));
        canvas.setLineWidth(2);
        for (const HitRect& hit : hitRects)
            canvas.strokeRect(hit.rect);
    }

    const QString outputPath = parser.value(outputOption);
    if (!frame.save(outputPath, "PNG"))
        return fail(outputPath + QStringLiteral(": cannot write the PNG"));
    std::fprintf(stdout, "%s: %d of %d widgets drawn at %dx%d%s\n", qPrintable(outputPath), int(shown.size()),
                 int(config->widgets.size()), frameSize.width(), frameSize.height(),
                 interactive ? qPrintable(QStringLiteral(", %1 tap targets").arg(hitRects.size())) : "");
    return 0;
}
