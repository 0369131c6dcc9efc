/*
 * Checks how background pictures are scaled, stored, listed as recent and handed to the camera
 * configuration. Pictures are made in memory or written to a private folder, pass through an
 * import function, and are read back from the stored defaults, mostly byte for byte. init() clears
 * those defaults before each test, so a test starts with neither a current image nor recents. Log
 * lines are compared as whole lists, which also catches messages that should not be there.
 */
#include "../shell/PrivateHome.h"
#include "BackgroundCuratedLibrary.h"
#include "BackgroundImageStore.h"
#include "BackgroundPreference.h"
#include "core/Logger.h"

#include <QApplication>
#include <QBuffer>
#include <QFileDialog>
#include <QImageReader>
#include <QImageWriter>
#include <QTest>
#include <QTimer>
#include <limits>

using namespace platform;

namespace {

// The format is detected from the bytes, so this reads whatever was stored. Undecodable bytes give
// a null image, whose size matches no expected one.
QImage decoded(const QByteArray& bytes)
{
    QBuffer buffer;
    // Data has to be set while the buffer is closed; the reader opens it by itself.
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    return reader.read();
}

QByteArray encoded(const QImage& image, const char* format = "jpeg")
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return data;
}

// RGB32 has no alpha, so a picture looks the same before and after JPEG encoding, apart from
// rounding.
QImage filled(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Distinct small JPEGs: each one a different colour.
QByteArray jpegNumber(int n)
{
    // Hues advance by 47 degrees: 1 gives 47, 2 gives 94, 6 gives 282. The same number gives the
    // same bytes again, which the tests for repeats rely on.
    return encoded(filled(64, 36, QColor::fromHsv((n * 47) % 360, 200, 200)));
}

// Collects messages of the categories starting with "Background" from its construction to the end
// of its scope. The sink holds a pointer to this object, so it must stay where it was built.
struct LogCapture
{
    LogCapture()
    {
        previous = Logger::setTestSink([this](const LogEntry& entry) {
            if (entry.category.startsWith(QStringLiteral("Background")))
                lines << entry.message;
        });
    }
    // Puts back the sink that was there before, while lines still exists.
    ~LogCapture() { Logger::setTestSink(previous); }
    QStringList lines;
    Logger::Sink previous;
};

bool closeTo(QRgb pixel, double r, double g, double b)
{
    constexpr int tolerance = 6; // JPEG and 8-bit rounding
    // Turns a fraction into a rounded 8-bit value: 0.32 * 255 + 0.5 is 82.1, so 82, and pixels
    // from 76 to 88 pass.
    return std::abs(qRed(pixel) - int(r * 255 + 0.5)) <= tolerance
           && std::abs(qGreen(pixel) - int(g * 255 + 0.5)) <= tolerance
           && std::abs(qBlue(pixel) - int(b * 255 + 0.5)) <= tolerance;
}

} // namespace

class BackgroundStoreTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

    // Returns an empty path if the file cannot be opened.
    QString writeImageFile(const QString& name, const QImage& image, const char* format)
    {
        const QString path = m_home.path() + u'/' + name;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(encoded(image, format));
        return path;
    }

private slots:
    // The current image and the recents live in the defaults, so leftovers would change the counts
    // in the next test.
    void init() { PrivateHome::clearDefaults(); }

    void downscale_data()
    {
        QTest::addColumn<QSize>("input");
        QTest::addColumn<QSize>("output");
        // The longer side sets the factor: 1280 / 4000 is 0.32, and 3000 * 0.32 is 960.
        QTest::newRow("landscape over the limit") << QSize(4000, 3000) << QSize(1280, 960);
        QTest::newRow("small is not enlarged") << QSize(800, 600) << QSize(800, 600);
        QTest::newRow("portrait over the limit") << QSize(1280, 2560) << QSize(640, 1280);
        QTest::newRow("exactly the limit") << QSize(1280, 720) << QSize(1280, 720);
        // 721 * 1280 / 1281 is about 720.4, which becomes 720.
        QTest::newRow("one past the limit floors") << QSize(1281, 721) << QSize(1280, 720);
        QTest::newRow("one pixel") << QSize(1, 1) << QSize(1, 1);
    }
    void downscale()
    {
        QFETCH(QSize, input);
        QFETCH(QSize, output);
        const std::optional<QByteArray> jpeg = BackgroundImageStore::downscaledJPEG(filled(input.width(), input.height(), Qt::darkCyan));
        QVERIFY(jpeg);
        // A JPEG stream begins with these two bytes.
        QVERIFY(jpeg->startsWith("\xFF\xD8"));
        QCOMPARE(decoded(*jpeg).size(), output);
    }

    void downscaleRefusesWhatHasNoPicture()
    {
        QCOMPARE(BackgroundImageStore::downscaledJPEG(QImage()), std::nullopt);
        // So thin that it scales to no row at all.
        QCOMPARE(BackgroundImageStore::downscaledJPEG(filled(5000, 1, Qt::red)), std::nullopt);
    }

    void importFromURLStoresADownscaledJPEG()
    {
        // The space in the name shows that the file URL is turned back into a plain path, both for
        // reading and for the log line.
        const QString path = writeImageFile(QStringLiteral("wide photo.png"), filled(4000, 3000, Qt::darkMagenta), "png");
        LogCapture log;
        QVERIFY(BackgroundImageStore::importFromURL(QUrl::fromLocalFile(path)));
        const QByteArray stored = BackgroundImageStore::customImage().value_or(QByteArray());
        QCOMPARE(decoded(stored).size(), QSize(1280, 960));
        // An import sets the current image and also puts the same bytes into the recents.
        QCOMPARE(BackgroundImageStore::recentJPEGs(), QList<QByteArray>{stored});
        QCOMPARE(log.lines, QStringList{QStringLiteral("importFromURL: imported wide photo.png, %1 bytes JPEG").arg(stored.size())});
    }

    void failedImportsLeaveEverythingAsItWas_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("not an image") << "notes.png"
                                      << "importFromURL: failed to decode notes.png as an image";
        QTest::newRow("missing file") << "gone.jpg"
                                      << "importFromURL: failed to decode gone.jpg as an image";
    }
    void failedImportsLeaveEverythingAsItWas()
    {
        QFETCH(QString, file);
        QFETCH(QString, logLine);
        // Something must be stored first, or there would be nothing for a failed import to damage.
        QVERIFY(BackgroundImageStore::importJPEGBytes(jpegNumber(1), QStringLiteral("test")));
        const QByteArray current = *BackgroundImageStore::customImage();
        // Only this row gets a file; for the other one its absence is the point.
        if (file == u"notes.png") {
            QFile text(m_home.path() + u'/' + file);
            QVERIFY(text.open(QIODevice::WriteOnly));
            text.write("plain text, not a picture");
        }
        // Started after the first import, so that import's message is not in the list.
        LogCapture log;
        QVERIFY(!BackgroundImageStore::importFromURL(QUrl::fromLocalFile(m_home.path() + u'/' + file)));
        QCOMPARE(BackgroundImageStore::customImage(), current);
        QCOMPARE(BackgroundImageStore::recentJPEGs().size(), 1);
        QCOMPARE(log.lines, QStringList{logLine});
    }

    void importJPEGBytesStoresTheBytesUnchanged()
    {
        // 2000 pixels is over the 1280 limit, so equal bytes afterwards prove that this path does
        // not scale or encode again.
        const QByteArray big = encoded(filled(2000, 1000, Qt::blue));
        LogCapture log;
        QVERIFY(BackgroundImageStore::importJPEGBytes(big, QStringLiteral("curated.Sky")));
        QCOMPARE(BackgroundImageStore::customImage(), big);
        QCOMPARE(BackgroundImageStore::recentJPEGs().first(), big);
        QCOMPARE(log.lines,
                 QStringList{QStringLiteral("importJPEGBytes: imported %1 bytes from curated.Sky").arg(big.size())});

        // Empty data is refused and must not replace the current image or add a recent one.
        QVERIFY(!BackgroundImageStore::importJPEGBytes(QByteArray(), QStringLiteral("recent.0")));
        QCOMPARE(BackgroundImageStore::customImage(), big);
        QCOMPARE(BackgroundImageStore::recentJPEGs().size(), 1);
    }

    void recentsAreNewestFirstUniqueAndFive()
    {
        for (int n = 1; n <= 3; ++n)
            BackgroundImageStore::importJPEGBytes(jpegNumber(n), QStringLiteral("test"));
        // A repeat moves to the front instead of appearing twice.
        BackgroundImageStore::importJPEGBytes(jpegNumber(1), QStringLiteral("test"));
        // Imports 1, 2, 3 leave 3, 2, 1; the repeat of 1 turns that into 1, 3, 2.
        QCOMPARE(BackgroundImageStore::recentJPEGs(), (QList<QByteArray>{jpegNumber(1), jpegNumber(3), jpegNumber(2)}));

        for (int n = 4; n <= 6; ++n)
            BackgroundImageStore::importJPEGBytes(jpegNumber(n), QStringLiteral("test"));
        // Three more imports make six distinct pictures. 2 was the oldest and drops out, while 1
        // survives because its repeat had moved it forward.
        QCOMPARE(BackgroundImageStore::recentJPEGs(),
                 (QList<QByteArray>{jpegNumber(6), jpegNumber(5), jpegNumber(4), jpegNumber(1), jpegNumber(3)}));
    }

    void sameSizeDifferentBytesAreBothKept()
    {
        QByteArray a = jpegNumber(7);
        QByteArray b = a;
        // Flipping the lowest bit of the middle byte keeps the length, so a comparison by length
        // alone would take the two for the same picture.
        b[b.size() / 2] = char(b[b.size() / 2] ^ 0x01);
        BackgroundImageStore::pushToRecents(a);
        BackgroundImageStore::pushToRecents(b);
        QCOMPARE(BackgroundImageStore::recentJPEGs(), (QList<QByteArray>{b, a}));
    }

    void badStoredValues_data()
    {
        QTest::addColumn<QVariant>("recents");
        QTest::newRow("text") << QVariant(QStringLiteral("oops"));
        // One wrong element makes the whole list count as empty; the valid bytes beside it are not
        // rescued.
        QTest::newRow("list with text") << QVariant(QVariantList{QByteArray("jpeg"), QStringLiteral("oops")});
        QTest::newRow("number") << QVariant(5);
    }
    void badStoredValues()
    {
        QFETCH(QVariant, recents);
        UserDefaults::standard().setValue(BackgroundImageStore::recentImagesDataKey, recents);
        QVERIFY(BackgroundImageStore::recentJPEGs().isEmpty());
        // The next import replaces the bad value, so the list works again without a separate
        // repair step.
        BackgroundImageStore::importJPEGBytes(jpegNumber(2), QStringLiteral("test"));
        QCOMPARE(BackgroundImageStore::recentJPEGs(), QList<QByteArray>{jpegNumber(2)});
    }

    void emptyCurrentImageIsNoImage()
    {
        QVERIFY(!BackgroundImageStore::hasCustomImage());
        // The key is present here but holds no bytes, which must count the same as a missing key.
        UserDefaults::standard().setValue(BackgroundImageStore::customImageDataKey, QByteArray());
        QVERIFY(!BackgroundImageStore::hasCustomImage());
        BackgroundImageStore::importJPEGBytes(jpegNumber(3), QStringLiteral("test"));
        QVERIFY(BackgroundImageStore::hasCustomImage());
    }

    void gradientsAreTheSixInOrder()
    {
        QStringList names;
        for (const CuratedBackground& background : BackgroundCuratedLibrary::all())
            names << background.name;
        QCOMPARE(names, (QStringList{"Cream", "Sky", "Forest", "Sunset", "Plum", "Charcoal"}));
        // Other tests pick this gradient by index 1, so a change of order would break them as
        // well.
        QCOMPARE(BackgroundCuratedLibrary::all().at(1).bottom, QColor::fromRgbF(0.20f, 0.45f, 0.75f));
    }

    void charcoalRendersTopToBottom()
    {
        const CuratedBackground charcoal = BackgroundCuratedLibrary::all().last();
        const std::optional<QByteArray> jpeg = BackgroundCuratedLibrary::jpegBytes(charcoal, QSizeF(1280, 720));
        QVERIFY(jpeg);
        const QImage image = decoded(*jpeg);
        QCOMPARE(image.size(), QSize(1280, 720));
        // Row 0 must show the top colour and row 719 the bottom one.
        QVERIFY(closeTo(image.pixel(640, 0), 0.30, 0.32, 0.36));
        QVERIFY(closeTo(image.pixel(640, 719), 0.08, 0.09, 0.12));
        // Row 360 is half way down, so the mean of both colours is expected: (0.30 + 0.08) / 2 is
        // 0.19, or 48 of 255. Sampling near the left edge also shows that the colour does not
        // depend on the column.
        QVERIFY(closeTo(image.pixel(3, 360), (0.30 + 0.08) / 2, (0.32 + 0.09) / 2, (0.36 + 0.12) / 2));
    }

    void gradientSizes_data()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QSize>("pixels");
        QTest::newRow("fractions truncated") << QSizeF(640.9, 360.2) << QSize(640, 360);
        // A default QSize is invalid and stands for "no JPEG expected" in this table.
        QTest::newRow("empty") << QSizeF(0, 720) << QSize();
        QTest::newRow("negative") << QSizeF(-5, 720) << QSize();
        QTest::newRow("not a number") << QSizeF(nan, 720) << QSize();
        // 1e12 does not fit in an int, so the size must be rejected before it is converted to
        // pixels.
        QTest::newRow("beyond any bitmap") << QSizeF(1e12, 720) << QSize();
    }
    void gradientSizes()
    {
        QFETCH(QSizeF, size);
        QFETCH(QSize, pixels);
        const std::optional<QByteArray> jpeg = BackgroundCuratedLibrary::jpegBytes(BackgroundCuratedLibrary::all().first(), size);
        // Refusal and success are checked together: bytes must come back exactly when the row
        // names a valid size.
        QCOMPARE(jpeg.has_value(), pixels.isValid());
        if (jpeg)
            QCOMPARE(decoded(*jpeg).size(), pixels);
    }

    void shippedPicturesLoadAndReachTheCameraAsImage()
    {
        const QStringList files = BackgroundCuratedLibrary::pictureFiles();
        // The folder is printed on failure, since a missing or misplaced one gives too few files.
        QVERIFY2(files.size() >= 4, qPrintable(BackgroundCuratedLibrary::picturesDirectory()));
        for (const QString& file : files) {
            const QImage picture(file);
            QVERIFY2(!picture.isNull(), qPrintable(file));
            // Pictures within the limit are not scaled on import, which the size comparison at the
            // end of this test depends on.
            QVERIFY(std::max(picture.width(), picture.height()) <= BackgroundImageStore::maxLongSide);
        }

        QVERIFY(BackgroundImageStore::importFromURL(QUrl::fromLocalFile(files.first())));
        BackgroundPreference::setMode(BackgroundPreference::Mode::image);
        const std::optional<BackgroundConfig> config = BackgroundPreference::currentConfig();
        QVERIFY(config);
        QCOMPARE(config->mode, QStringLiteral("image"));
        // The configuration carries the image as base64 text; decoding it must give exactly the
        // stored bytes.
        const QByteArray sent = QByteArray::fromBase64(config->imageData.value_or(QString()).toLatin1());
        QCOMPARE(sent, *BackgroundImageStore::customImage());
        QCOMPARE(decoded(sent).size(), QImage(files.first()).size());
    }

    void gradientPickReachesTheCameraAsImage()
    {
        const CuratedBackground sky = BackgroundCuratedLibrary::all().at(1);
        const QByteArray jpeg = BackgroundCuratedLibrary::jpegBytes(sky, QSizeF(1280, 720)).value_or(QByteArray());
        QVERIFY(BackgroundImageStore::importJPEGBytes(jpeg, QStringLiteral("curated.") + sky.name));
        BackgroundPreference::setMode(BackgroundPreference::Mode::image);
        // Compared as text this time, so the encoding itself has to match too.
        QCOMPARE(BackgroundPreference::currentConfig()->imageData, QString::fromLatin1(jpeg.toBase64()));
    }

    void pickAndImport_data()
    {
        QTest::addColumn<bool>("choose");
        QTest::newRow("file chosen") << true;
        QTest::newRow("cancelled") << false;
    }
    void pickAndImport()
    {
        QFETCH(bool, choose);
        const QString path = writeImageFile(QStringLiteral("portrait.jpg"), filled(1000, 2000, Qt::darkGreen), "jpeg");
        QString title;
        QString acceptLabel;
        QTimer driver;
        driver.setInterval(10);
        // pickAndImport() blocks until its dialog closes, so the dialog has to be answered from a
        // timer running in the dialog's own event loop. The timer must be started before the call,
        // or the test would hang.
        connect(&driver, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // Ticks before the dialog is shown find nothing and leave the timer running.
            if (!dialog)
                return;
            // Stopped before answering, so that a later tick cannot answer a second time.
            driver.stop();
            // Title and label are copied while the dialog is open, because the checks run after it
            // has closed.
            title = dialog->windowTitle();
            acceptLabel = dialog->labelText(QFileDialog::Accept);
            if (choose) {
                dialog->selectFile(path);
                static_cast<QDialog*>(dialog)->accept(); // QFileDialog's own is protected
            } else {
                dialog->reject();
            }
        });
        driver.start();
        LogCapture log;
        QCOMPARE(BackgroundImageStore::pickAndImport(nullptr), choose);
        QCOMPARE(title,
                 QStringLiteral("Pick a background image for your video. It'll be downscaled to fit your camera output."));
        QCOMPARE(acceptLabel, QStringLiteral("Use Image"));
        QCOMPARE(BackgroundImageStore::hasCustomImage(), choose);
        // 1000 x 2000 is scaled by 1280 / 2000 = 0.64 to 640 x 1280. Cancelling must store nothing
        // and log nothing.
        if (choose)
            QCOMPARE(decoded(*BackgroundImageStore::customImage()).size(), QSize(640, 1280));
        else
            QVERIFY(log.lines.isEmpty());
    }
};

// The file dialog is a widget, so a full QApplication is needed.
QTEST_MAIN(BackgroundStoreTest)
#include "tst_background_store.moc"
