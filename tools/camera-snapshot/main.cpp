// Snapshots the virtual camera as a consumer: prints the device and its properties, optionally
// writes a property from a file, saves frames as PNG and measures the frame rate.
#include "camera-device/CameraDeviceClient.h"

#include <QCommandLineParser>
#include <QFile>
#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

namespace {

QString describeValue(const PropertyValue& value)
{
    if (const auto* data = std::get_if<QByteArray>(&value)) {
        QString text = QStringLiteral("%1 bytes").arg(data->size());
        if (!data->isEmpty())
            text += QStringLiteral(": ") + (data->size() <= 16
                                                ? QString::fromLatin1(data->toHex(' '))
                                                : QString::fromUtf8(data->left(120)) + QStringLiteral("…"));
        return text;
    }
    if (const auto* number = std::get_if<double>(&value))
        return QString::number(*number);
    return QStringLiteral("(none)");
}

int fail(const QString& text)
{
    std::fprintf(stderr, "camera-snapshot: %s\n", qPrintable(text));
    return 1;
}

// No frame came: why, when the camera service went away and did not come back.
QString noFrame(const CameraDeviceClient& client)
{
    const QString problem = client.streamProblem();
    return problem.isEmpty() ? QStringLiteral("no frame within 5 s") : QStringLiteral("no frame: ") + problem;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Snapshot the kestrelon virtual camera."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("device"), QStringLiteral("Device whose name contains <text>."),
         QStringLiteral("text"), QStringLiteral("kestrelon")},
        {QStringLiteral("set"),
         QStringLiteral("Write a property from a file, e.g. vwcf=config.json (repeatable)."),
         QStringLiteral("selector=file")},
        {QStringLiteral("format"), QStringLiteral("Choose the stream format index before streaming."),
         QStringLiteral("index")},
        {QStringLiteral("out"), QStringLiteral("Save the next frame as PNG (with --every: <out>-N.png)."),
         QStringLiteral("file")},
        {QStringLiteral("every"), QStringLiteral("Save one frame every <seconds>."),
         QStringLiteral("seconds")},
        {QStringLiteral("count"), QStringLiteral("How many frames --every saves (default 5)."),
         QStringLiteral("n"), QStringLiteral("5")},
        {QStringLiteral("rate"), QStringLiteral("Count frames over <seconds> and print the frame rate."),
         QStringLiteral("seconds")},
    });
    parser.process(app);

    QString error;
    auto client = CameraDeviceClient::connectToDevice(parser.value(QStringLiteral("device")), &error);
    if (!client)
        return fail(error);
    auto info = client->describe(&error);
    if (!info)
        return fail(error);
    std::printf("device: %s (%s)%s\n", qPrintable(info->name), qPrintable(info->deviceID),
                info->running ? " running" : "");
    std::printf("stream: %s\n", qPrintable(info->streamName));
    for (std::size_t i = 0; i < info->formats.size(); ++i) {
        const StreamFormat& f = info->formats[i];
        std::printf("  format %zu: %dx%d @ %d/%d s%s\n", i, f.width, f.height, f.frameDurationValue,
                    f.frameDurationTimescale, int(i) == info->activeFormatIndex ? " (active)" : "");
    }

    for (const QString& assignment : parser.values(QStringLiteral("set"))) {
        const qsizetype eq = assignment.indexOf(QLatin1Char('='));
        if (eq != 4)
            return fail(
                QStringLiteral("--set wants a four-character selector, '=' and a file: %1").arg(assignment));
        QFile file(assignment.mid(eq + 1));
        if (!file.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
        if (!client->setProperty({assignment.left(4)}, file.readAll(), &error))
            return fail(QStringLiteral("writing %1 failed: %2").arg(assignment.left(4), error));
    }

    auto properties = client->properties(info->properties, &error);
    if (!properties)
        return fail(error);
    for (const auto& [name, value] : *properties)
        std::printf("  %s = %s\n", qPrintable(name), qPrintable(describeValue(value)));

    if (parser.isSet(QStringLiteral("format"))) {
        if (!client->setStreamProperties(
                {{kStreamActiveFormatIndex, parser.value(QStringLiteral("format")).toDouble()}}, &error))
            return fail(error);
    }

    const bool wantFrames = parser.isSet(QStringLiteral("out")) || parser.isSet(QStringLiteral("rate"));
    if (!wantFrames)
        return 0;
    if (!client->startStream(&error))
        return fail(error);

    if (parser.isSet(QStringLiteral("rate"))) {
        const double seconds = parser.value(QStringLiteral("rate")).toDouble();
        if (!client->nextFrame(5s))
            return fail(noFrame(*client));
        // Said at once: what reads the tool knows the stream runs before the measuring ends.
        std::printf("streaming: measuring for %g s\n", seconds);
        std::fflush(stdout);
        const auto start = std::chrono::steady_clock::now();
        int frames = 0;
        while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
            if (client->nextFrame(1s))
                ++frames;
        }
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Frames that stopped for good are no rate to report.
        if (const QString problem = client->streamProblem(); !problem.isEmpty())
            return fail(QStringLiteral("frames stopped after %1 in %2 s: %3")
                            .arg(frames)
                            .arg(elapsed, 0, 'f', 1)
                            .arg(problem));
        if (const int restarts = client->reconnections())
            std::printf("the camera service restarted %d time(s); the stream went on\n", restarts);
        std::printf("frame rate: %.1f fps (%d frames in %.2f s, %llu unreadable)\n", frames / elapsed, frames,
                    elapsed, static_cast<unsigned long long>(client->rejectedFrames()));
    }

    if (parser.isSet(QStringLiteral("out"))) {
        const QString out = parser.value(QStringLiteral("out"));
        const bool repeat = parser.isSet(QStringLiteral("every"));
        const int count = repeat ? std::max(1, parser.value(QStringLiteral("count")).toInt()) : 1;
        const auto every = std::chrono::duration<double>(parser.value(QStringLiteral("every")).toDouble());
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(every);
                while (client->nextFrame(0ms)) {
                }
            }
            auto frame = client->nextFrame(5s);
            if (!frame)
                return fail(noFrame(*client));
            QString path = out;
            if (repeat)
                path = (out.endsWith(QStringLiteral(".png")) ? out.chopped(4) : out) +
                       QStringLiteral("-%1.png").arg(i + 1);
            if (!frame->image.save(path, "PNG"))
                return fail(QStringLiteral("cannot write %1").arg(path));
            std::printf("saved %s (%dx%d, seq %llu)\n", qPrintable(path), frame->image.width(),
                        frame->image.height(), static_cast<unsigned long long>(frame->sequence));
        }
    }
    client->stopStream();
    return 0;
}
