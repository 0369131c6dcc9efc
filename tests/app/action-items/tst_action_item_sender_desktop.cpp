/*
 * Sends action items through the real desktop route, with no replacement opener installed, and
 * checks what the launched program receives. Setup writes a small script, puts its folder first on
 * PATH and has it append links to a record file, which opened() reads back. The test then sends
 * once by mailto and once by Outlook web, comparing each recorded link with the composed one.
 * Setup has to come before the first send, because the launched program is found through PATH.
 */
#include "ActionItemSender.h"
#include "ActionItemStore.h"
#include "MeetingPreference.h"
#include "PrivateHome.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// The session's URL opener is a stand-in xdg-open, first on PATH, that writes each link it is
// given on a line of its own: what arrives there is what a mail program or browser would get.
class TestActionItemSenderDesktop : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    QTemporaryDir m_bin;
    QString m_record;

    // Reads the file afresh on each call, so it can be polled. Until the first link arrives there
    // is no file and the list is empty. Line breaks inside a link are escaped as %0A, so one line
    // is one link.
    QStringList opened()
    {
        QFile f(m_record);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase()
    {
        m_record = m_bin.path() + "/opened.txt";
        QFile script(m_bin.path() + "/xdg-open");
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The link is passed to printf as an argument, not as the format, so its many "%" signs
        // are written literally. ">>" keeps earlier links, in order.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + QFile::encodeName(m_record) + "\"\n");
        script.close();
        // Without the execute permission the PATH lookup would pass over the script.
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", QFile::encodeName(m_bin.path()) + ':' + qgetenv("PATH"));
        // A BROWSER variable from the surrounding session can name another program for opening
        // links.
        qunsetenv("BROWSER");
        ActionItemSender::setOwnAddressSourceForTesting([] { return std::optional<QString>(); });
        ActionItemSender::setOutlookWebHost(QStringLiteral("outlook.test"));
    }

    void linksReachTheDesktopOpenerUnchanged()
    {
        ActionItemStore store(m_home.path() + "/support/action-items.json");
        const std::vector<ActionItem> items{{QUuid::createUuid(),
                                             "Review C++ & Rust \u00fcber-plan",
                                             false,
                                             ActionItemSource::manual,
                                             "m",
                                             "Plan \u2014 Q3",
                                             {},
                                             {}},
                                            {QUuid::createUuid(),
                                             "Ship 1+1",
                                             false,
                                             ActionItemSource::autoDetected,
                                             "m",
                                             "Plan \u2014 Q3",
                                             {},
                                             {}}};
        store.save(items);
        const QByteArray before = ActionItemCodec::encode(store.load());
        CalendarEvent event;
        event.title = QStringLiteral("Plan \u2014 Q3");
        event.startsAt = QDateTime::currentDateTime();
        // The second address contains a comma, so it is left out and only ann remains, as the
        // hand-written list below expects.
        event.attendees = {Attendee{{}, QStringLiteral("ann+team@example.com")},
                           Attendee{{}, QStringLiteral("x, y@evil.org")}};

        const QStringList to{"ann+team@example.com"};
        const QString subject = ActionItemSender::composeSubject(items, event);
        const QString body = ActionItemSender::composeBody(items, event);
        ActionItemSender::send(items, event);
        // The script runs as a separate process, so its line may appear after send returns; the
        // check polls for up to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(opened().size(), 1, 10000);
        QCOMPARE(opened()[0].toUtf8(), ActionItemSender::mailtoURL(to, subject, body));
        QVERIFY(opened()[0].startsWith(
            "mailto:ann%2Bteam@example.com?subject=Action%20items%20from%20Plan%20%E2%80%94%20Q3&"));
        // %0A-%20 joins the two items, showing that the line break and both "+" signs survive the
        // trip.
        QVERIFY(opened()[0].contains("C%2B%2B%20%26%20Rust%20%C3%BCber-plan%0A-%20Ship%201%2B1"));

        MeetingPreference::setWrapUpComposeMethod(MeetingPreference::WrapUpComposeMethod::outlookWeb);
        ActionItemSender::send(items, event);
        // The record still holds the mailto link, so the new one is expected as the second entry.
        QTRY_COMPARE_WITH_TIMEOUT(opened().size(), 2, 10000);
        QCOMPARE(opened()[1].toUtf8(), ActionItemSender::outlookWebURL(to, subject, body));
        QVERIFY(opened()[1].startsWith(
            "https://outlook.test/mail/deeplink/compose?to=ann%2Bteam@example.com&subject="));

        QCOMPARE(ActionItemCodec::encode(store.load()), before);
    }
};

QTEST_MAIN(TestActionItemSenderDesktop)
#include "tst_action_item_sender_desktop.moc"
