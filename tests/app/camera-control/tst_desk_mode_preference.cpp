/*
 * Checks that Desk Mode settings, the sentinel file written from them and the notifications posted
 * about them stay in step. Tests either go through the setters or put raw values straight into the
 * defaults, then compare the getters, the JSON on disk and the counts kept by PostCounter. Each
 * starts with cleared defaults, no container folder and both migrations marked as done; the
 * migration test clears those marks again. The defaults, the container and XDG_DATA_HOME are
 * shared by the whole process, so a test that changes the environment has to put it back before it
 * looks up a path.
 */
#include "DeskModePreference.h"
#include "SentinelTestSupport.h"

#include <QFileInfo>
#include <QTest>
#include <sys/stat.h>

using namespace platform;

namespace {

const char* const kFile = kestrelonDeskModeSentinelFileName;

// Returns 0 when the path cannot be examined, which matches none of the modes expected below, so a
// missing file fails the comparison.
unsigned modeOf(const QString& path)
{
    struct stat info{};
    // lstat does not follow a symbolic link, so a link in place of the file would show its own
    // mode and not that of its target.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100600 for a
    // regular file becomes 0600.
    return info.st_mode & 07777;
}

// Turns the expected text into an object, so comparisons do not depend on key order. A typing
// error in the text gives an empty object, which then fails to match.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class DeskModePreferenceTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;

private slots:
    void init()
    {
        PrivateHome::clearDefaults();
        QDir(containerPath()).removeRecursively();
        // Past both one-time migrations unless a test says otherwise.
        storeAll({{DeskModePreference::migratedFromSpotlightKey, true}, {DeskModePreference::resetForMenuBarKey, true}});
    }

    void sentinelHoldsExactlyTheKeysOfItsState_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QJsonObject>("expected");

        const QString source = DeskModePreference::sourceKey;
        const QString id = DeskModePreference::windowIDKey;
        const QString title = DeskModePreference::windowTitleKey;
        // The stored id and title are still in the defaults, but neither may reach the file while
        // the source is the whole desktop.
        QTest::newRow("whole desktop hides a stored window")
            << QVariantMap{{source, "wholeDesktop"}, {id, 42}, {title, "Notes"}} << true
            << json(R"({"enabled":true,"source":"wholeDesktop"})");
        QTest::newRow("nothing stored") << QVariantMap{} << true << json(R"({"enabled":true,"source":"wholeDesktop"})");
        QTest::newRow("window never picked") << QVariantMap{{source, "window"}} << true
                                             << json(R"({"enabled":true,"source":"window","window_id":0})");
        QTest::newRow("window without title") << QVariantMap{{source, "window"}, {id, 42}} << true
                                              << json(R"({"enabled":true,"source":"window","window_id":42})");
        QTest::newRow("off keeps the window keys")
            << QVariantMap{{source, "window"}, {id, 42}, {title, "Notes"}} << false
            << json(R"({"enabled":false,"source":"window","window_id":42,"window_title":"Notes"})");
        // Raw values are matched with case, so "Window" is unknown and falls back to the whole
        // desktop, which in turn drops the stored 42.
        QTest::newRow("source differing in case is the desktop")
            << QVariantMap{{source, "Window"}, {id, 42}} << true << json(R"({"enabled":true,"source":"wholeDesktop"})");
        // 4294967295 is 2^32 - 1, the top of the range. The next row stores one more and expects
        // 0, the same as no window.
        QTest::newRow("largest window id") << QVariantMap{{source, "window"}, {id, 4294967295.0}} << true
                                           << json(R"({"enabled":true,"source":"window","window_id":4294967295})");
        QTest::newRow("window id beyond 32 bits reads as none")
            << QVariantMap{{source, "window"}, {id, 4294967296.0}} << true
            << json(R"({"enabled":true,"source":"window","window_id":0})");
        // Converting -3 to unsigned would give 4294967293, a plausible window number; the expected
        // 0 rules that out.
        QTest::newRow("negative window id reads as none") << QVariantMap{{source, "window"}, {id, -3}} << true
                                                          << json(R"({"enabled":true,"source":"window","window_id":0})");
        // The number 12 must not be turned into the title "12". Only the title key is dropped; the
        // valid id 7 stays.
        QTest::newRow("title of the wrong kind is left out")
            << QVariantMap{{source, "window"}, {id, 7}, {title, 12}} << true
            << json(R"({"enabled":true,"source":"window","window_id":7})");
    }
    void sentinelHoldsExactlyTheKeysOfItsState()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(bool, enabled);
        QFETCH(QJsonObject, expected);
        storeAll(stored);
        // The on/off state comes from the argument and not from the defaults: no row stores the
        // enabled key, yet the file must carry the given value.
        DeskModePreference::writeSentinel(enabled);
        const QByteArray bytes = sentinelBytes(kFile).value_or(QByteArray());
        QCOMPARE(QJsonDocument::fromJson(bytes).object(), expected);
        // The whole file is searched, titles included, so the titles in the rows must stay free of
        // spaces.
        QVERIFY2(!bytes.contains('\n') && !bytes.contains(' '), bytes.constData()); // compact
    }

    void settersWriteAndPostAsDocumented_data()
    {
        QTest::addColumn<QString>("setter");
        QTest::addColumn<bool>("writesSentinel");
        QTest::addColumn<int>("enabledPosts");
        QTest::addColumn<int>("faceCamPosts");
        QTest::newRow("enabled") << "enabled" << true << 1 << 0;
        QTest::newRow("source") << "source" << true << 0 << 1;
        QTest::newRow("windowID") << "windowID" << true << 0 << 1;
        // A title change rewrites the sentinel but posts neither notification, unlike the source
        // and the window id, which post the face cam one.
        QTest::newRow("windowTitle") << "windowTitle" << true << 0 << 0;
        QTest::newRow("windowTitle none") << "windowTitleNone" << true << 0 << 0;
        // The face cam settings have no key in the sentinel, so their setters only notify and must
        // not create the file.
        QTest::newRow("faceCamOverlay") << "faceCamOverlay" << false << 0 << 1;
        QTest::newRow("faceCamCorner") << "faceCamCorner" << false << 0 << 1;
        QTest::newRow("faceCamSize") << "faceCamSize" << false << 0 << 1;
    }
    void settersWriteAndPostAsDocumented()
    {
        QFETCH(QString, setter);
        QFETCH(bool, writesSentinel);
        QFETCH(int, enabledPosts);
        QFETCH(int, faceCamPosts);
        PostCounter enabledChanged(kestrelonDeskModeEnabledChanged);
        PostCounter faceCamChanged(kestrelonDeskModeFaceCamChanged);
        // Makes the later existence check meaningful: a file found after the setter can only have
        // come from the calls in between.
        QVERIFY(!QFile::exists(sentinelPath(kFile)));

        if (setter == u"enabled") {
            DeskModePreference::setEnabled(true);
            QCOMPARE(DeskModePreference::enabled(), true);
        } else if (setter == u"source") {
            DeskModePreference::setSource(DeskModeSource::window);
            QCOMPARE(DeskModePreference::source(), DeskModeSource::window);
        } else if (setter == u"windowID") {
            // Above 2147483647, the largest signed 32-bit value, so this covers ids that need the
            // full unsigned range.
            DeskModePreference::setWindowID(4000000000u);
            QCOMPARE(DeskModePreference::windowID(), 4000000000u);
        } else if (setter == u"windowTitle") {
            DeskModePreference::setWindowTitle(QStringLiteral("Slides — Q3"));
            QCOMPARE(DeskModePreference::windowTitle(), QStringLiteral("Slides — Q3"));
        } else if (setter == u"windowTitleNone") {
            DeskModePreference::setWindowTitle(std::nullopt);
            QCOMPARE(DeskModePreference::windowTitle(), std::nullopt);
        } else if (setter == u"faceCamOverlay") {
            DeskModePreference::setFaceCamOverlay(true);
            QCOMPARE(DeskModePreference::faceCamOverlay(), true);
        } else if (setter == u"faceCamCorner") {
            // Differs from the default bottomRight, as large below differs from medium, so a
            // setter that stored nothing would be caught.
            DeskModePreference::setFaceCamCorner(DeskModeFaceCamCorner::topLeft);
            QCOMPARE(DeskModePreference::faceCamCorner(), DeskModeFaceCamCorner::topLeft);
        } else if (setter == u"faceCamSize") {
            DeskModePreference::setFaceCamSize(DeskModeFaceCamSize::large);
            QCOMPARE(DeskModePreference::faceCamSize(), DeskModeFaceCamSize::large);
        } else {
            QFAIL("unknown setter");
        }
        QCOMPARE(QFile::exists(sentinelPath(kFile)), writesSentinel);
        QCOMPARE(enabledChanged.count, enabledPosts);
        QCOMPARE(faceCamChanged.count, faceCamPosts);
    }

    void sentinelIsOnDiskBeforeTheNotification()
    {
        std::optional<QJsonObject> seen;
        // The observer reads the file at the moment of delivery. Were the notification posted
        // before the write, it would find no sentinel the first time and the old state the second
        // time.
        auto token = NotificationCenter::defaultCenter().addObserver(
            kestrelonDeskModeEnabledChanged, [&](const Notification&) { seen = sentinelObject(kFile); });
        DeskModePreference::setEnabled(true);
        // No event loop runs between the setter and this check, so delivery has to happen inside
        // setEnabled; an empty optional means the observer was not called.
        QVERIFY(seen);
        QCOMPARE(seen->value(QStringLiteral("enabled")), QJsonValue(true));
        DeskModePreference::setEnabled(false);
        QCOMPARE(seen->value(QStringLiteral("enabled")), QJsonValue(false));
    }

    void settersWriteTheStoredOnOffState()
    {
        // Source and window setters keep whatever on/off state is stored.
        DeskModePreference::setEnabled(true);
        DeskModePreference::setSource(DeskModeSource::window);
        QCOMPARE(sentinelObject(kFile).value(QStringLiteral("enabled")), QJsonValue(true));
        // Changes the stored state behind the setters' back, so the file still says true until the
        // next setter rewrites it. The false expected below shows that setWindowID takes the state
        // from the defaults, not from the old file.
        UserDefaults::standard().setValue(DeskModePreference::enabledKey, false);
        DeskModePreference::setWindowID(9);
        QCOMPARE(sentinelObject(kFile), json(R"({"enabled":false,"source":"window","window_id":9})"));
    }

    void hasBeenEnabledEverIsSetOnlyByTurningOn()
    {
        // Switching off first shows that merely storing a value does not set the flag; the later
        // on and off show that it outlives the switch.
        DeskModePreference::setEnabled(false);
        QVERIFY(!DeskModePreference::hasBeenEnabledEver());
        DeskModePreference::setEnabled(true);
        DeskModePreference::setEnabled(false);
        QVERIFY(DeskModePreference::hasBeenEnabledEver());
    }

    void pickerSequenceEndsWithTheChosenWindowOn()
    {
        // Plays the part of an earlier pick whose title must not end up attached to window 77.
        DeskModePreference::setWindowTitle(QStringLiteral("Old"));
        DeskModePreference::setSource(DeskModeSource::window);
        DeskModePreference::setWindowID(77);
        DeskModePreference::setWindowTitle(std::nullopt);
        DeskModePreference::setEnabled(true);
        QCOMPARE(sentinelObject(kFile), json(R"({"enabled":true,"source":"window","window_id":77})"));
        // Passing no title has to remove the key, not store an empty string under it.
        QVERIFY(!UserDefaults::standard().contains(DeskModePreference::windowTitleKey));
    }

    void defaultsAndBadStoredValues()
    {
        QCOMPARE(DeskModePreference::enabled(), false);
        QCOMPARE(DeskModePreference::source(), DeskModeSource::wholeDesktop);
        QCOMPARE(DeskModePreference::windowID(), 0u);
        QCOMPARE(DeskModePreference::windowTitle(), std::nullopt);
        QCOMPARE(DeskModePreference::faceCamOverlay(), false);
        QCOMPARE(DeskModePreference::faceCamCorner(), DeskModeFaceCamCorner::bottomRight);
        QCOMPARE(DeskModePreference::faceCamSize(), DeskModeFaceCamSize::medium);

        // One kind of bad value per key: an unknown word, a wrong case, a number where a string
        // belongs and text where a number belongs. Each getter must return the same default as
        // with nothing stored.
        storeAll({{DeskModePreference::sourceKey, "desk"},
                  {DeskModePreference::faceCornerKey, "TopLeft"},
                  {DeskModePreference::faceSizeKey, 3},
                  {DeskModePreference::windowIDKey, "not a number"}});
        QCOMPARE(DeskModePreference::source(), DeskModeSource::wholeDesktop);
        QCOMPARE(DeskModePreference::faceCamCorner(), DeskModeFaceCamCorner::bottomRight);
        QCOMPARE(DeskModePreference::faceCamSize(), DeskModeFaceCamSize::medium);
        QCOMPARE(DeskModePreference::windowID(), 0u);
    }

    void rawValuesRoundTrip()
    {
        for (auto source : {DeskModeSource::wholeDesktop, DeskModeSource::window})
            QCOMPARE(DeskModePreference::sourceFromRawValue(DeskModePreference::rawValue(source)), source);
        for (auto corner : {DeskModeFaceCamCorner::topLeft, DeskModeFaceCamCorner::topRight,
                            DeskModeFaceCamCorner::bottomLeft, DeskModeFaceCamCorner::bottomRight})
            QCOMPARE(DeskModePreference::cornerFromRawValue(DeskModePreference::rawValue(corner)), corner);
        for (auto size : {DeskModeFaceCamSize::small, DeskModeFaceCamSize::medium, DeskModeFaceCamSize::large})
            QCOMPARE(DeskModePreference::sizeFromRawValue(DeskModePreference::rawValue(size)), size);
        // A round trip alone would still pass if a name changed in both directions at once, so
        // some stored spellings are pinned as text.
        QCOMPARE(DeskModePreference::rawValue(DeskModeFaceCamCorner::bottomLeft), QStringLiteral("bottomLeft"));
        QCOMPARE(DeskModePreference::rawValue(DeskModeFaceCamSize::small), QStringLiteral("small"));
        QCOMPARE(DeskModePreference::sourceFromRawValue(QStringLiteral("WINDOW")), std::nullopt);
        QCOMPARE(DeskModePreference::sizeFromRawValue(QString()), std::nullopt);
    }

    void migrations_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<bool>("expectedEnabled");
        QTest::addColumn<bool>("expectSentinel");
        const QString legacy = DeskModePreference::legacySpotlightEnabledKey;
        const QString migrated = DeskModePreference::migratedFromSpotlightKey;
        const QString reset = DeskModePreference::resetForMenuBarKey;
        const QString enabled = DeskModePreference::enabledKey;
        // A legacy on state is copied and then switched off once.
        QTest::newRow("legacy on, fresh") << QVariantMap{{legacy, true}} << false << true;
        QTest::newRow("legacy off, fresh") << QVariantMap{{legacy, false}, {enabled, true}} << false << true;
        QTest::newRow("nothing, fresh") << QVariantMap{} << false << true;
        // With the first migration already done, the reset still runs by itself and turns the
        // stored true into false.
        QTest::newRow("only the reset left") << QVariantMap{{migrated, true}, {enabled, true}} << false << true;
        // Nothing is pending here: the stored true survives, the legacy key stays where it is and
        // no file is written.
        QTest::newRow("both done keep the stored state")
            << QVariantMap{{migrated, true}, {reset, true}, {enabled, true}, {legacy, false}} << true << false;
    }
    void migrations()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(bool, expectedEnabled);
        QFETCH(bool, expectSentinel);
        // Removes the marks that init set, so that each row decides alone which migrations are
        // still pending.
        PrivateHome::clearDefaults();
        storeAll(stored);
        // Looks at the defaults directly and before the first getter, because calling enabled()
        // runs the pending migrations and may remove this key.
        const bool legacyBefore = UserDefaults::standard().contains(DeskModePreference::legacySpotlightEnabledKey);
        const bool wasMigrated = stored.value(DeskModePreference::migratedFromSpotlightKey).toBool();
        PostCounter enabledChanged(kestrelonDeskModeEnabledChanged);

        // The first call does the pending work and must already return the final state; the second
        // finds both marks set and must not change it.
        QCOMPARE(DeskModePreference::enabled(), expectedEnabled);
        QCOMPARE(DeskModePreference::enabled(), expectedEnabled); // and stays so
        QVERIFY(UserDefaults::standard().boolForKey(DeskModePreference::migratedFromSpotlightKey));
        QVERIFY(UserDefaults::standard().boolForKey(DeskModePreference::resetForMenuBarKey));
        // The legacy key is removed only by the migration that reads it.
        QCOMPARE(UserDefaults::standard().contains(DeskModePreference::legacySpotlightEnabledKey),
                 legacyBefore && wasMigrated);
        QCOMPARE(QFile::exists(sentinelPath(kFile)), expectSentinel);
        if (expectSentinel)
            QCOMPARE(sentinelObject(kFile).value(QStringLiteral("enabled")), QJsonValue(false));
        // The migrations rewrite the sentinel silently, even when they turn a stored true into
        // false.
        QCOMPARE(enabledChanged.count, 0);
    }

    void foreignOrMissingContainerStoresAndNotifiesButWritesNothing_data()
    {
        QTest::addColumn<QString>("container");
        QTest::newRow("writable by others") << "shared";
        QTest::newRow("symbolic link") << "link";
        QTest::newRow("no data folder") << "none";
    }
    void foreignOrMissingContainerStoresAndNotifiesButWritesNothing()
    {
        QFETCH(QString, container);
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        const QString target = m_home.path() + QStringLiteral("/elsewhere");
        QDir().mkpath(target);
        // Creates only the parent folder. The container itself must not exist yet, or the link
        // could not be made in its place.
        QDir().mkpath(QFileInfo(containerPath()).absolutePath());
        if (container == u"shared") {
            QDir().mkpath(containerPath());
            // Qt keeps these flags in hexadecimal digits for owner, user, group and other, so
            // 0x7777 grants read, write and execute to everyone.
            QFile::setPermissions(containerPath(), QFileDevice::Permissions(0x7777));
        } else if (container == u"link") {
            QVERIFY(QFile::link(target, containerPath()));
        } else {
            qputenv("XDG_DATA_HOME", "/");
        }
        PostCounter enabledChanged(kestrelonDeskModeEnabledChanged);
        DeskModePreference::setEnabled(true);
        DeskModePreference::setSource(DeskModeSource::window);
        // Must come before the checks below, so that sentinelPath and containerPath are worked out
        // from the usual data folder again.
        qputenv("XDG_DATA_HOME", dataHome);

        // Storing and notifying must go on although no file can be written. The count is 1 because
        // setSource posts the face cam notification, not this one.
        QCOMPARE(enabledChanged.count, 1);
        QVERIFY(UserDefaults::standard().boolForKey(DeskModePreference::enabledKey));
        QVERIFY(!QFileInfo::exists(sentinelPath(kFile)));
        // In the link row, a write that followed the link would have left its file here.
        QVERIFY(QDir(target).isEmpty());
        // Removes the link itself and leaves its target alone. A real folder is not removed by
        // this call and is left to the next init.
        QFile::remove(containerPath());
    }

    void sentinelIsPrivate()
    {
        DeskModePreference::setEnabled(true);
        // The exact modes are compared, so access for the group or others fails the test, and so
        // does a missing owner bit.
        QCOMPARE(modeOf(sentinelPath(kFile)), 0600u);
        QCOMPARE(modeOf(containerPath()), 0700u);
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included after the class
// because the class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(DeskModePreferenceTest)
#include "tst_desk_mode_preference.moc"
