// Renders the background pictures shipped with the application into a folder. The pictures
// are drawn here from fixed seeds, so every build produces the same files and the project
// owns them outright.

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QTextStream>
#include <cmath>
#include <functional>

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

QColor mix(const QColor& a, const QColor& b, double t)
{
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

void fillVertical(QPainter& p, const QColor& top, const QColor& bottom)
{
    QLinearGradient g(0, 0, 0, kHeight);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(QRect(0, 0, kWidth, kHeight), g);
}

// Layered sand ridges under a pale sky.
void dunes(QPainter& p)
{
    fillVertical(p, QColor(250, 236, 214), QColor(238, 205, 170));
    const QColor far(226, 180, 137), near(170, 102, 70);
    QRandomGenerator rng(11);
    for (int layer = 0; layer < 6; ++layer) {
        const double t = layer / 5.0;
        const double base = kHeight * (0.45 + 0.11 * layer);
        const double amp = 18 + 14 * layer;
        const double freq = 0.004 + 0.0015 * rng.generateDouble();
        const double phase = rng.generateDouble() * 6.28;
        QPainterPath path(QPointF(0, kHeight));
        for (int x = 0; x <= kWidth; x += 8)
            path.lineTo(x, base + amp * std::sin(x * freq + phase) + amp * 0.4 * std::sin(x * freq * 2.7 + phase));
        path.lineTo(kWidth, kHeight);
        path.closeSubpath();
        p.fillPath(path, mix(far, near, t));
    }
}

// Soft out-of-focus lights over a teal wash.
void lagoon(QPainter& p)
{
    fillVertical(p, QColor(28, 92, 110), QColor(10, 38, 56));
    QRandomGenerator rng(23);
    for (int i = 0; i < 38; ++i) {
        const QPointF centre(rng.bounded(kWidth), rng.bounded(kHeight));
        const double radius = 30 + rng.bounded(110);
        const QColor tint = mix(QColor(120, 220, 210), QColor(250, 230, 170), rng.generateDouble());
        QRadialGradient g(centre, radius);
        QColor inner = tint, outer = tint;
        inner.setAlphaF(0.10f + 0.25f * float(rng.generateDouble()));
        outer.setAlphaF(0);
        g.setColorAt(0, inner);
        g.setColorAt(0.8, inner);
        g.setColorAt(1, outer);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(centre, radius, radius);
    }
}

// A plain studio wall with a soft light and a floor line: a calm, neutral backdrop.
void studio(QPainter& p)
{
    fillVertical(p, QColor(205, 207, 210), QColor(150, 153, 158));
    QRadialGradient light(QPointF(kWidth * 0.42, kHeight * 0.38), kWidth * 0.55);
    light.setColorAt(0, QColor(255, 255, 255, 120));
    light.setColorAt(1, QColor(255, 255, 255, 0));
    p.fillRect(QRect(0, 0, kWidth, kHeight), light);
    QLinearGradient floor(0, kHeight * 0.78, 0, kHeight);
    floor.setColorAt(0, QColor(120, 112, 104));
    floor.setColorAt(1, QColor(84, 78, 72));
    p.fillRect(QRectF(0, kHeight * 0.78, kWidth, kHeight * 0.22), floor);
    QRadialGradient vignette(QPointF(kWidth / 2.0, kHeight / 2.0), kWidth * 0.75);
    vignette.setColorAt(0.6, QColor(0, 0, 0, 0));
    vignette.setColorAt(1, QColor(0, 0, 0, 90));
    p.fillRect(QRect(0, 0, kWidth, kHeight), vignette);
}

// Flowing ribbons of light on a night sky.
void aurora(QPainter& p)
{
    fillVertical(p, QColor(8, 14, 40), QColor(22, 30, 64));
    QRandomGenerator rng(37);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 120; ++i) {
        const QColor star(255, 255, 255, 60 + rng.bounded(140));
        p.setBrush(star);
        p.drawEllipse(QPointF(rng.bounded(kWidth), rng.bounded(kHeight * 0.7)), 1.0, 1.0);
    }
    const QColor colours[] = {QColor(60, 220, 160), QColor(90, 170, 240), QColor(170, 110, 230)};
    for (int band = 0; band < 3; ++band) {
        const double base = kHeight * (0.30 + 0.12 * band);
        const double phase = rng.generateDouble() * 6.28;
        for (int strand = 0; strand < 14; ++strand) {
            QPainterPath path;
            const double offset = strand * 3.5;
            for (int x = -20; x <= kWidth + 20; x += 10) {
                const double y = base + offset + 55 * std::sin(x * 0.0045 + phase) + 20 * std::sin(x * 0.013 + phase * 2);
                if (x == -20)
                    path.moveTo(x, y);
                else
                    path.lineTo(x, y);
            }
            QColor c = colours[band];
            c.setAlphaF(0.05f + 0.02f * float(14 - strand) / 14.0f);
            p.strokePath(path, QPen(c, 26, Qt::SolidLine, Qt::RoundCap));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    if (argc != 2) {
        err << "usage: render-backgrounds <output folder>\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        err << "cannot create " << out.path() << "\n";
        return 1;
    }
    const std::pair<const char*, std::function<void(QPainter&)>> pictures[] = {
        {"Aurora", aurora}, {"Dunes", dunes}, {"Lagoon", lagoon}, {"Studio", studio}};
    for (const auto& [name, draw] : pictures) {
        QImage image(kWidth, kHeight, QImage::Format_RGB32);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            draw(painter);
        }
        const QString path = out.filePath(QString::fromLatin1(name) + QStringLiteral(".jpg"));
        QImageWriter writer(path, "jpeg");
        writer.setQuality(88);
        if (!writer.write(image)) {
            err << "cannot write " << path << ": " << writer.errorString() << "\n";
            return 1;
        }
    }
    return 0;
}
