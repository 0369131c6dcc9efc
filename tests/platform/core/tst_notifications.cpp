/*
 * Checks how NotificationCenter delivers posts and how an ObserverToken controls the life of a
 * registration. A post made on the main thread reaches its observers before post() returns, while
 * one made on a SerialQueue thread waits for the main event loop. The slots use that difference to
 * create deliveries that are still pending when an observer goes away.
 */
#include "core/NotificationCenter.h"
#include "core/SerialQueue.h"

#include <QCoreApplication>
#include <QTest>

using namespace platform;

class NotificationsTest : public QObject
{
    Q_OBJECT
private slots:
    void deliversNameAndUserInfoToMatchingObservers()
    {
        NotificationCenter center;
        QVariantMap got;
        int other = 0;
        auto token = center.addObserver(QStringLiteral("kestrelonMeetingStateChanged"),
                                        [&](const Notification& n) { got = n.userInfo; });
        // The token has to be kept in a variable: letting go of it ends the registration.
        auto otherToken = center.addObserver(QStringLiteral("kestrelonOther"), [&](const Notification&) { ++other; });
        center.post(QStringLiteral("kestrelonMeetingStateChanged"), {{QStringLiteral("phase"), QStringLiteral("idle")}});
        QCOMPARE(got.value(QStringLiteral("phase")).toString(), QStringLiteral("idle"));
        QCOMPARE(other, 0);
    }

    void postFromAnotherThreadRunsOnMain()
    {
        NotificationCenter center;
        QThread* ranOn = nullptr;
        auto token = center.addObserver(QStringLiteral("n"), [&](const Notification&) { ranOn = QThread::currentThread(); });
        SerialQueue queue(QStringLiteral("q"));
        // sync() blocks the main thread until post() has returned, and no events are processed in
        // between, so the delivery is still pending at the next check.
        queue.sync([&] { center.post(QStringLiteral("n")); });
        QVERIFY(ranOn == nullptr); // queued, not run on the poster's thread
        QTRY_VERIFY(ranOn != nullptr);
        QCOMPARE(ranOn, QCoreApplication::instance()->thread());
    }

    void observerOfGoneOwnerIsNeverCalled()
    {
        NotificationCenter center;
        int calls = 0;
        {
            struct Owner
            {
                ObserverToken token;
            };
            auto owner = std::make_unique<Owner>();
            owner->token = center.addObserver(QStringLiteral("n"), [&](const Notification&) { ++calls; });
            // Queued delivery pending while the owner goes away.
            SerialQueue queue(QStringLiteral("q"));
            queue.sync([&] { center.post(QStringLiteral("n")); });
            owner.reset();
        }
        // Gives the pending delivery its chance to run; without this the count of 0 would say
        // nothing about it.
        QCoreApplication::processEvents();
        center.post(QStringLiteral("n"));
        QCOMPARE(calls, 0);
    }

    void observerRemovedByAnEarlierObserverIsSkipped()
    {
        NotificationCenter center;
        int second = 0;
        ObserverToken secondToken;
        // Observers run in the order they were added. This one removes the second in the middle of
        // the post, so the center has to check each observer again just before calling it.
        auto first = center.addObserver(QStringLiteral("n"), [&](const Notification&) { secondToken.reset(); });
        secondToken = center.addObserver(QStringLiteral("n"), [&](const Notification&) { ++second; });
        center.post(QStringLiteral("n"));
        QCOMPARE(second, 0);
    }

    void movedTokenKeepsObserver()
    {
        NotificationCenter center;
        int calls = 0;
        ObserverToken kept;
        {
            ObserverToken temp = center.addObserver(QStringLiteral("n"), [&](const Notification&) { ++calls; });
            // The registration moves to kept, so the end of temp at the closing brace must not
            // remove it.
            kept = std::move(temp);
        }
        center.post(QStringLiteral("n"));
        QCOMPARE(calls, 1);
        // After the reset the second post finds no observer, and the count stays at 1.
        kept.reset();
        center.post(QStringLiteral("n"));
        QCOMPARE(calls, 1);
    }
};

QTEST_GUILESS_MAIN(NotificationsTest)
#include "tst_notifications.moc"
