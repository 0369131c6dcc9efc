#include "AgentControl.h"
#include "AppDelegate.h"
#include "AppHotkey.h"
#include "PiPPreference.h"
#include "PrivateHome.h"
#include "core/Logger.h"
#include "screen/GlobalHotkey.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <mutex>

namespace {

class NoAgent : public AgentControl
{
public:
    void restart() override {}
};

bool press(const QString& keys)
{
    return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}) == 0;
}

constexpr Qt::KeyboardModifiers kCombination = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

} // namespace

// The application's two shortcuts on the test desktop, typed through the X server.
class HotkeysDesktopTest : public QObject
{
    Q_OBJECT
private:
    PrivateHome m_home;
    std::mutex m_mutex;
    QStringList m_lines;

    std::unique_ptr<AppDelegate> launch()
    {
        AppDelegateConfiguration configuration;
        configuration.agentControl = std::make_shared<NoAgent>();
        auto delegate = std::make_unique<AppDelegate>(std::move(configuration));
        delegate->setInstanceDirectory(QDir(m_home.path()).filePath(QStringLiteral("instance")));
        delegate->applicationDidFinishLaunching();
        return delegate;
    }
    int count(const QString& line)
    {
        std::lock_guard lock(m_mutex);
        return m_lines.filter(line).size();
    }

private slots:
    void init()
    {
        PrivateHome::clearDefaults();
        std::lock_guard lock(m_mutex);
        m_lines.clear();
        platform::Logger::setTestSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(m_mutex);
            m_lines << entry.message;
        });
    }
    void cleanup() { platform::Logger::setTestSink(nullptr); }

    // Picture-in-picture on installs the kill shortcut and opens the preview once; pressing the
    // shortcut turns picture-in-picture off and removes the shortcut again.
    void theKillShortcutTurnsPictureInPictureOff()
    {
        auto delegate = launch();
        QVERIFY(!delegate->pipKillHotkey());
        PiPPreference::setWindow(7, QStringLiteral("Slides"));
        QCoreApplication::processEvents();
        QVERIFY(delegate->pipKillHotkey());
        QVERIFY(delegate->pipKillHotkey()->hasGlobalMonitor());
        QWidget* preview = nullptr;
        for (QWidget* window : QApplication::topLevelWidgets())
            if (window->isVisible() && window->windowTitle() == QLatin1String("Preview Your Widgets"))
                preview = window;
        QVERIFY(preview);
        QCOMPARE(count(QStringLiteral("PiP kill hotkey Ctrl+Alt+Super+P registered (global + local)")), 1);
        // Applying the enabled setting again installs nothing more.
        delegate->applyPiPPreference();
        QCOMPARE(count(QStringLiteral("registered (global + local)")), 2); // the callout one and this

        QVERIFY(press(QStringLiteral("ctrl+alt+super+p")));
        QTRY_VERIFY(!PiPPreference::enabled());
        QTRY_VERIFY(!delegate->pipKillHotkey());
        // The once-per-run preview that turning it on opened may hold the focus: either monitor.
        QCOMPARE(count(QStringLiteral("PiP kill hotkey fired (")), 1);
        // Off: the combination is free again, so another program may take it.
        platform::GlobalHotkey other(Qt::Key_P, kCombination, [](bool) {});
        QCOMPARE(other.status(), platform::GlobalHotkey::Status::active);

        // The preview shows once per run: turning the inset on again leaves it closed.
        preview->close();
        PiPPreference::setEnabled(true);
        QCoreApplication::processEvents();
        QVERIFY(!preview->isVisible());
    }

    // When another program holds the combination, the shortcut still works in our own windows
    // and the press never reaches the focused field.
    void heldElsewhereTheShortcutStillWorksInOurWindows()
    {
        auto holder = std::make_unique<platform::GlobalHotkey>(Qt::Key_P, kCombination, [](bool) {});
        QCOMPARE(holder->status(), platform::GlobalHotkey::Status::active);
        auto delegate = launch();
        PiPPreference::setWindow(7, QStringLiteral("Slides"));
        QCoreApplication::processEvents();
        QVERIFY(delegate->pipKillHotkey() && !delegate->pipKillHotkey()->hasGlobalMonitor());
        QCOMPARE(
            count(QStringLiteral("PiP kill hotkey: not available on the whole display (the combination is "
                                 "held by another program)")),
            1);
        // The holder keeps display-wide presses; a click in our own window is ours.

        QLineEdit field;
        field.show();
        field.setFocus();
        // The set-up window the launch may open takes the focus once: ask again until ours has it.
        QTRY_VERIFY_WITH_TIMEOUT((field.activateWindow(), QApplication::activeWindow() == &field), 15000);
        QTest::keyClick(&field, Qt::Key_P, kCombination);
        QTRY_VERIFY(!PiPPreference::enabled());
        QCOMPARE(field.text(), QString());
        QCOMPARE(count(QStringLiteral("PiP kill hotkey fired (local) — disabling PiP")), 1);
        QTest::keyClick(&field, Qt::Key_P);
        QCOMPARE(field.text(), QStringLiteral("p"));
    }

    // Two presses summon and then dismiss the callout composer.
    void theComposerShortcutToggles()
    {
        auto delegate = launch();
        QVERIFY(delegate->calloutComposerHotkey()->hasGlobalMonitor());
        QVERIFY(press(QStringLiteral("ctrl+alt+super+c")));
        QTRY_COMPARE(count(QStringLiteral("toggleCalloutComposer · summoned=1")), 1);
        QVERIFY(press(QStringLiteral("ctrl+alt+super+c")));
        QTRY_COMPARE(count(QStringLiteral("toggleCalloutComposer · summoned=0")), 1);
        // The first press comes through the display-wide grab; once one of our windows has the
        // focus (the composer it opened) the second may come through that window instead: one
        // firing per press either way.
        QVERIFY(count(QStringLiteral("Callout Composer hotkey fired (global)")) >= 1);
        QCOMPARE(count(QStringLiteral("Callout Composer hotkey fired (global)")) +
                     count(QStringLiteral("Callout Composer hotkey fired (local)")),
                 2);
    }
};

QTEST_MAIN(HotkeysDesktopTest)
#include "tst_hotkeys_desktop.moc"
