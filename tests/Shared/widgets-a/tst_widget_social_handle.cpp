/*
 * Checks the social_handle widget in three stages: socialPlatformKey turns a free-form platform
 * name into a key, drawSocialPlatformIcon draws the mark for that key, and drawSocialHandle puts
 * pill, mark and handle text together. Drawings go to a RecordingCanvas, and the tests rely on the
 * order of its operations: the pill comes first and the mark's base shape follows. Unknown or
 * unusable platform values end up as the web mark.
 */
#include "SocialHandle.h"
#include "WidgetKinds.h"
#include "WidgetStyle.h"
#include "WidgetTestSupport.h"

#include <QTest>

using namespace widgettest;
using platform::RecordingCanvas;

class SocialHandleTest : public QObject
{
    Q_OBJECT
private slots:
    void platformKey_data();
    void platformKey();
    void marks_data();
    void marks();
    void pillMarkAndHandleLayout_data();
    void pillMarkAndHandleLayout();
    void emptyHandleDrawsPillAndMarkOnly();
};

// Names are trimmed and lower-cased first. Short names such as "in", "ig" and "gh" appear as whole
// names, while longer fragments may match inside a word. The order of the fragment checks matters:
// "githubgram" contains both "hub" and "gram" and has to give github, whereas "telegram" has just
// "gram" and gives instagram.
void SocialHandleTest::platformKey_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::newRow("capitals and trailing space") << "Twitter " << "x";
    QTest::newRow("in is linkedin") << "in" << "linkedin";
    QTest::newRow("linkedin fragment") << "my LinkedIn page" << "linkedin";
    QTest::newRow("hub before gram") << "githubgram" << "github";
    QTest::newRow("telegram contains gram") << "telegram" << "instagram";
    QTest::newRow("gh") << "GH" << "github";
    QTest::newRow("tweet") << "tweets" << "x";
    QTest::newRow("ig") << "\tig\n" << "instagram";
    QTest::newRow("empty") << "" << "web";
    QTest::newRow("mastodon") << "mastodon" << "web";
    // Matching "in" as a fragment would turn this name into linkedin.
    QTest::newRow("inside a word is not exact") << "inbox" << "web";
}

void SocialHandleTest::platformKey()
{
    QFETCH(QString, name);
    QFETCH(QString, key);
    QCOMPARE(socialPlatformKey(name), key);
}

// Each mark is recognised by its base shape's colour; the bundle ships no images, so all are vector.
void SocialHandleTest::marks_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QColor>("base");
    QTest::addColumn<bool>("hasText");
    QTest::newRow("linkedin") << "LinkedIn" << QColor(0x0A, 0x66, 0xC2) << true;
    QTest::newRow("github") << "github" << QColor(0x18, 0x17, 0x17) << false;
    QTest::newRow("x") << "twitter" << QColor(Qt::black) << false;
    QTest::newRow("instagram") << "insta" << QColor(0xE1, 0x30, 0x6C) << false;
    QTest::newRow("web") << "blog" << QColor::fromRgbF(0.30f, 0.55f, 0.85f) << false;
}

void SocialHandleTest::marks()
{
    QFETCH(QString, platform);
    QFETCH(QColor, base);
    QFETCH(bool, hasText);
    RecordingCanvas canvas;
    const QRectF square(10, 10, 40, 40);
    // The name goes through socialPlatformKey first, so a row such as "insta" or "blog" also
    // depends on the key lookup.
    drawSocialPlatformIcon(socialPlatformKey(platform), canvas, square);
    QVERIFY(!canvas.ops().empty());
    QCOMPARE(canvas.ops()[0].kind, OpKind::FillPath);
    QCOMPARE(canvas.ops()[0].rect, square);
    QVERIFY(sameColor(canvas.ops()[0].color, base));
    QCOMPARE(canvas.ops(OpKind::Image).size(), size_t(0));
    QCOMPARE(findText(canvas, QStringLiteral("in")) != nullptr, hasText);
    // Every mark stays inside its square.
    const QRectF allowed = square.adjusted(-2, -2, 2, 2);
    for (const Op& op : canvas.ops())
        QVERIFY(allowed.contains(op.rect.topLeft()) && allowed.contains(op.rect.bottomRight()));
}

// The expected pad is 0.18 of the height but at least 6, and the font size 0.42 of the height but
// at least 10. At height 30 the pad would be 5.4 and becomes 6, while the font keeps its 12.6; at
// height 20 the font would be 8.4 and becomes 10.
void SocialHandleTest::pillMarkAndHandleLayout_data()
{
    QTest::addColumn<double>("height");
    QTest::addColumn<double>("pad");
    QTest::addColumn<double>("fontSize");
    QTest::newRow("tall") << 100.0 << 18.0 << 42.0;
    QTest::newRow("pad floor below 33 px") << 30.0 << 6.0 << 12.6;
    QTest::newRow("font floor") << 20.0 << 6.0 << 10.0;
}

void SocialHandleTest::pillMarkAndHandleLayout()
{
    QFETCH(double, height);
    QFETCH(double, pad);
    QFETCH(double, fontSize);
    const QRectF rect(50, 40, 300, height);
    WidgetConfig config = strings({{"handle", QStringLiteral("@ada")}});
    config.insert(QStringLiteral("platform"), JSONValue::number(3)); // not a string: web
    RecordingCanvas canvas;
    drawSocialHandle(makeWidget(QStringLiteral("social_handle"), config), canvas, rect);

    const auto& ops = canvas.ops();
    QCOMPARE(ops[0].rect, rect); // the pill, with the card shadow
    QCOMPARE(ops[0].shadow.blur, 8.0);
    QVERIFY(sameColor(ops[0].color, widgetColors(QStringLiteral("social_handle")).bg));
    // The mark is a square centred on the pill's height. For height 100 its side is 100 − 18 = 82,
    // placed at x = 50 + 9 = 59 and y = 90 − 41 = 49.
    const double d = height - pad;
    const QRectF mark(50 + pad / 2, 40 + height / 2 - d / 2, d, d);
    QCOMPARE(ops[1].rect, mark); // web mark's circle
    QVERIFY(sameColor(ops[1].color, QColor::fromRgbF(0.30f, 0.55f, 0.85f)));
    const Op* handle = findText(canvas, QStringLiteral("@ada"));
    QVERIFY(handle);
    QCOMPARE(handle->fontSize, fontSize);
    // For height 100 the mark ends at 141, so the handle starts at 141 + 10.8 = 151.8.
    QCOMPARE(handle->baseline.x(), mark.right() + 0.6 * pad);
    QCOMPARE(handle->baseline.y(), 40 + height / 2 - 0.35 * fontSize);
    QCOMPARE(handle->shadow.blur, 0.0);
}

// A missing handle leaves no text behind, and the mark still follows the pill as the second
// operation.
void SocialHandleTest::emptyHandleDrawsPillAndMarkOnly()
{
    RecordingCanvas canvas;
    drawSocialHandle(makeWidget(QStringLiteral("social_handle"), strings({{"platform", QStringLiteral("github")}})),
                     canvas, QRectF(0, 0, 200, 40));
    QVERIFY(canvas.texts().isEmpty());
    QVERIFY(sameColor(canvas.ops()[1].color, QColor(0x18, 0x17, 0x17)));
}

QTEST_MAIN(SocialHandleTest)
#include "tst_widget_social_handle.moc"
