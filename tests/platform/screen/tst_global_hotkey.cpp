#include "screen/GlobalHotkey.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

using platform::GlobalHotkey;

namespace {

constexpr Qt::KeyboardModifiers kCombination = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

// Types keys through the X server's test extension, as a keyboard would.
bool press(const QString& keys)
{
    return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}) == 0;
}

} // namespace

class GlobalHotkeyTest : public QObject
{
    Q_OBJECT
private slots:
    // The rule for presses this application receives itself.
    void matching_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<quint32>("nativeModifiers");
        QTest::addColumn<bool>("matches");
        const int exact = int(kCombination);
        QTest::newRow("exact") << int(Qt::Key_P) << exact << 0x4Cu << true;
        QTest::newRow("with Num Lock") << int(Qt::Key_P) << exact << (0x4Cu | 0x10u) << true;
        QTest::newRow("with Shift") << int(Qt::Key_P) << (exact | int(Qt::ShiftModifier)) << 0x4Du << false;
        QTest::newRow("with Caps Lock") << int(Qt::Key_P) << exact << (0x4Cu | 0x2u) << false;
        QTest::newRow("keypad") << int(Qt::Key_P) << (exact | int(Qt::KeypadModifier)) << 0x4Cu << false;
        QTest::newRow("without Super")
            << int(Qt::Key_P) << int(Qt::ControlModifier | Qt::AltModifier) << 0xCu << false;
        QTest::newRow("another key") << int(Qt::Key_O) << exact << 0x4Cu << false;
    }
    void matching()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(quint32, nativeModifiers);
        QFETCH(bool, matches);
        const QKeyEvent event(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), 0, 0, nativeModifiers,
                              QStringLiteral("p"));
        QCOMPARE(GlobalHotkey::matches(event, Qt::Key_P, kCombination), matches);
    }

    // Taken on the whole display: a press reaches us with nobody's window focused, and with our
    // own field focused the press is ours alone. Shift or Caps Lock make another combination.
    void pressesReachTheHotkeyOnTheDisplay()
    {
        QList<bool> presses;
        GlobalHotkey hotkey(Qt::Key_P, kCombination, [&](bool ownFocus) { presses << ownFocus; });
        QCOMPARE(hotkey.status(), GlobalHotkey::Status::active);

        QVERIFY(press(QStringLiteral("ctrl+alt+super+p")));
        QTRY_COMPARE(presses, QList<bool>{false});

        QLineEdit field;
        field.show();
        field.activateWindow();
        field.setFocus();
        QVERIFY(QTest::qWaitForWindowActive(&field, 30000));
        QVERIFY(press(QStringLiteral("ctrl+alt+super+p")));
        QTRY_COMPARE(presses, (QList<bool>{false, true}));
        QVERIFY(press(QStringLiteral("ctrl+alt+super+shift+p")));
        QVERIFY(press(QStringLiteral("x")));
        QTRY_COMPARE(field.text(), QStringLiteral("x")); // typing still reaches the field
        QCOMPARE(presses.size(), 2);
        QVERIFY(field.text().indexOf(u'p', 0, Qt::CaseInsensitive) < 0);
    }

    // A combination another program holds is reported and left to it; once released it can be
    // taken.
    void aHeldCombinationIsReportedNotTaken()
    {
        int first = 0;
        int second = 0;
        auto holder = std::make_unique<GlobalHotkey>(Qt::Key_C, kCombination, [&](bool) { ++first; });
        QCOMPARE(holder->status(), GlobalHotkey::Status::active);
        {
            GlobalHotkey late(Qt::Key_C, kCombination, [&](bool) { ++second; });
            QCOMPARE(late.status(), GlobalHotkey::Status::heldByAnotherProgram);
            QCOMPARE(late.statusText(), QStringLiteral("the combination is held by another program"));
        }
        // The late one released nothing of the holder's.
        QVERIFY(press(QStringLiteral("ctrl+alt+super+c")));
        QTRY_COMPARE(first, 1);
        holder.reset();
        GlobalHotkey again(Qt::Key_C, kCombination, [&](bool) { ++second; });
        QCOMPARE(again.status(), GlobalHotkey::Status::active);
        QVERIFY(press(QStringLiteral("ctrl+alt+super+c")));
        QTRY_COMPARE(second, 1);
        QCOMPARE(first, 1);
    }
};

QTEST_MAIN(GlobalHotkeyTest)
#include "tst_global_hotkey.moc"
