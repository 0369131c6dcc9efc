#include "../shell/PrivateHome.h"
#include "BackgroundPreference.h"
#include "BriefingPreference.h"
#include "CalendarSource.h"
#include "FeatureCounterStore.h"
#include "MeetingPreference.h"
#include "PreferenceNotifications.h"
#include "ResolutionPreference.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QTest>
#include <functional>
#include <vector>

using platform::UserDefaults;

namespace {

QVariant optionalText(const std::optional<QString>& text)
{
    return text ? QVariant(*text) : QVariant();
}

struct Member
{
    const char* name;
    QString key;
    std::function<QVariant()> get;
    QVariant whenAbsent;
    std::function<void()> set; // writes `stored`
    QVariant stored;
    QString posts; // empty: posts nothing
};

const std::vector<Member>& members()
{
    using M = MeetingPreference;
    using B = BackgroundPreference;
    static const std::vector<Member> table{
        {"transcriptionEnabled", "kestrelonTranscriptionEnabled",
         [] { return QVariant(M::transcriptionEnabled()); }, false, [] { M::setTranscriptionEnabled(true); },
         true, kestrelonTranscriptionEnabledChanged},
        {"crashReportsOptIn", "kestrelonCrashReportsOptIn", [] { return QVariant(M::crashReportsOptIn()); },
         false, [] { M::setCrashReportsOptIn(true); }, true, kestrelonCrashReportsChanged},
        {"autoShowHUD", "kestrelonAutoShowHUD", [] { return QVariant(M::autoShowHUD()); }, true,
         [] { M::setAutoShowHUD(false); }, false, kestrelonAutoShowHUDChanged},
        {"preMeetingBriefing", "kestrelonPreMeetingBriefing",
         [] { return QVariant(M::preMeetingBriefing()); }, false, [] { M::setPreMeetingBriefing(true); },
         true, kestrelonPreMeetingBriefingChanged},
        {"preMeetingLeadMinutes", "kestrelonPreMeetingLeadMinutes",
         [] { return QVariant(M::preMeetingLeadMinutes()); }, qint64(5),
         [] { M::setPreMeetingLeadMinutes(10); }, qint64(10), kestrelonPreMeetingLeadChanged},
        {"postMeetingWrapUp", "kestrelonPostMeetingWrapUp", [] { return QVariant(M::postMeetingWrapUp()); },
         true, [] { M::setPostMeetingWrapUp(false); }, false, kestrelonPostMeetingWrapUpChanged},
        {"systemAudioCaptureEnabled", "kestrelonSystemAudioCaptureEnabled",
         [] { return QVariant(M::systemAudioCaptureEnabled()); }, false,
         [] { M::setSystemAudioCaptureEnabled(true); }, true, kestrelonSystemAudioCaptureChanged},
        {"localAIEnabled", "kestrelonLocalAIEnabled", [] { return QVariant(M::localAIEnabled()); }, false,
         [] { M::setLocalAIEnabled(true); }, true, kestrelonLocalAIEnabledChanged},
        {"meetingHistoryEnabled", "kestrelonMeetingHistoryEnabled",
         [] { return QVariant(M::meetingHistoryEnabled()); }, false,
         [] { M::setMeetingHistoryEnabled(true); }, true, QString()},
        {"actionItemArchiveWindowSeconds", "kestrelonActionItemArchiveWindowSeconds",
         [] { return QVariant(M::actionItemArchiveWindowSeconds()); }, 604800.0,
         [] { M::setActionItemArchiveWindowSeconds(3600); }, 3600.0, kestrelonActionItemArchiveWindowChanged},
        {"cockpitOpacity", "kestrelonCockpitOpacity", [] { return QVariant(M::cockpitOpacity()); }, 0.92,
         [] { M::setCockpitOpacity(0.5); }, 0.5, kestrelonCockpitOpacityChanged},
        {"loadoutsPaused", "kestrelonLoadoutsPaused", [] { return QVariant(M::loadoutsPaused()); }, false,
         [] { M::setLoadoutsPaused(true); }, true, kestrelonLoadoutsPausedChanged},
        {"transcriptionInputDeviceUID", "kestrelonTranscriptionInputDeviceUID",
         [] { return optionalText(M::transcriptionInputDeviceUID()); }, QVariant(),
         [] { M::setTranscriptionInputDeviceUID(QStringLiteral("usb-mic-1")); }, QStringLiteral("usb-mic-1"),
         kestrelonTranscriptionInputDeviceChanged},
        {"wrapUpComposeMethod", "kestrelonWrapUpComposeMethod",
         [] { return QVariant(M::rawValue(M::wrapUpComposeMethod())); }, QStringLiteral("mailto"),
         [] { M::setWrapUpComposeMethod(M::WrapUpComposeMethod::clipboard); }, QStringLiteral("clipboard"),
         QString()},
        {"background mode", "kestrelon.background.mode", [] { return QVariant(B::rawValue(B::mode())); },
         QStringLiteral("none"), [] { B::setMode(B::Mode::blur); }, QStringLiteral("blur"),
         kestrelonBackgroundConfigChanged},
        {"blurRadius", "kestrelon.background.blurRadius", [] { return QVariant(B::blurRadius()); }, 22.0,
         [] { B::setBlurRadius(30); }, 30.0, kestrelonBackgroundConfigChanged},
        {"aiBriefingEnabled", "kestrelonAIBriefingEnabled",
         [] { return QVariant(BriefingPreference::aiBriefingEnabled()); }, false,
         [] { BriefingPreference::setAIBriefingEnabled(true); }, true, kestrelonAIBriefingChanged},
        {"lastKnownProvider", "kestrelonBriefingLastProvider",
         [] { return optionalText(BriefingPreference::lastKnownProvider()); }, QVariant(),
         [] { BriefingPreference::setLastKnownProvider(QStringLiteral("anthropic")); },
         QStringLiteral("anthropic"), QString()},
        {"lastKnownModel", "kestrelonBriefingLastModel",
         [] { return optionalText(BriefingPreference::lastKnownModel()); }, QVariant(),
         [] { BriefingPreference::setLastKnownModel(QStringLiteral("claude-sonnet")); },
         QStringLiteral("claude-sonnet"), QString()},
        {"preferHighRes", "kestrelonPreferHighRes",
         [] { return QVariant(ResolutionPreference::preferHighRes()); }, false,
         [] { ResolutionPreference::setPreferHighRes(true); }, true, kestrelonPreferHighResChanged},
        {"calendar source", "kestrelonCalendarSource",
         [] { return QVariant(CalendarSource::rawValue(CalendarSource::current())); },
         QStringLiteral("apple"), [] { CalendarSource::setCurrent(CalendarSource::outlook); },
         QStringLiteral("outlook"), kestrelonCalendarSourceChanged},
    };
    return table;
}

const QStringList allNotifications{
    kestrelonPreferHighResChanged,
    kestrelonAutoShowHUDChanged,
    kestrelonPreMeetingBriefingChanged,
    kestrelonPreMeetingLeadChanged,
    kestrelonActionItemArchiveWindowChanged,
    kestrelonAIBriefingChanged,
    kestrelonCalendarSourceChanged,
    kestrelonPostMeetingWrapUpChanged,
    kestrelonCrashReportsChanged,
    kestrelonLoadoutsPausedChanged,
    kestrelonCockpitOpacityChanged,
    kestrelonTranscriptionEnabledChanged,
    kestrelonSystemAudioCaptureChanged,
    kestrelonTranscriptionInputDeviceChanged,
    kestrelonLocalAIEnabledChanged,
    kestrelonAIKeySaved,
    kestrelonAIKeyRemoved,
    kestrelonWrapUpCompanionActive,
    kestrelonWrapUpCompanionInactive,
    kestrelonBackgroundConfigChanged,
};

// Numbers compare by value whatever their integer or double type.
bool sameValue(const QVariant& a, const QVariant& b)
{
    if (!a.isValid() || !b.isValid())
        return a.isValid() == b.isValid();
    const bool aNumber =
        a.typeId() != QMetaType::Bool && a.canConvert<double>() && a.typeId() != QMetaType::QString;
    const bool bNumber =
        b.typeId() != QMetaType::Bool && b.canConvert<double>() && b.typeId() != QMetaType::QString;
    if (aNumber && bNumber)
        return qFuzzyCompare(a.toDouble(), b.toDouble());
    return a.typeId() == b.typeId() && a == b;
}

} // namespace

class PreferencesTest : public QObject
{
    Q_OBJECT
private:
    PrivateHome m_home;
    QStringList m_posted;
    std::vector<platform::ObserverToken> m_tokens;

private slots:
    void initTestCase()
    {
        for (const QString& name : allNotifications)
            m_tokens.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name, [this](const platform::Notification& n) {
                    QVERIFY(n.userInfo.isEmpty());
                    m_posted << n.name;
                }));
    }

    void init()
    {
        PrivateHome::clearDefaults();
        m_posted.clear();
        FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
    }

    void everyMemberDefaultStoreAndNotification_data()
    {
        QTest::addColumn<int>("row");
        for (size_t i = 0; i < members().size(); ++i)
            QTest::newRow(members()[i].name) << int(i);
    }

    void everyMemberDefaultStoreAndNotification()
    {
        QFETCH(int, row);
        const Member& m = members()[size_t(row)];
        QVERIFY2(sameValue(m.get(), m.whenAbsent), qPrintable(m.get().toString()));

        m.set();
        QVERIFY2(sameValue(UserDefaults::standard().object(m.key), m.stored),
                 qPrintable(UserDefaults::standard().object(m.key).toString()));
        QVERIFY(sameValue(m.get(), m.stored));
        const QStringList once = m.posts.isEmpty() ? QStringList() : QStringList{m.posts};
        QCOMPARE(m_posted, once);

        // Posted again although nothing changed.
        m.set();
        QCOMPARE(m_posted, once + once);
    }

    void emptyDefaultsDerivedValues()
    {
        QCOMPARE(BackgroundPreference::blurLevel(), BackgroundPreference::BlurLevel::medium);
        QVERIFY(!BackgroundPreference::currentConfig());
        QCOMPARE(CalendarSource::displayName(CalendarSource::current()), QStringLiteral("System Calendar"));
        QCOMPARE(CalendarSource::displayName(CalendarSource::outlook), QStringLiteral("Outlook"));
    }

    void storedValuesOfTheWrongKindReadAsDefaults_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("row");
        QTest::addColumn<QVariant>("reads");
        auto rowOf = [](const char* name) {
            for (size_t i = 0; i < members().size(); ++i)
                if (qstrcmp(members()[i].name, name) == 0)
                    return int(i);
            return -1;
        };
        QTest::newRow("opacity text")
            << "kestrelonCockpitOpacity" << QVariant("dim") << rowOf("cockpitOpacity") << QVariant(0.92);
        QTest::newRow("opacity too low")
            << "kestrelonCockpitOpacity" << QVariant(0.1) << rowOf("cockpitOpacity") << QVariant(0.3);
        QTest::newRow("opacity too high")
            << "kestrelonCockpitOpacity" << QVariant(7.0) << rowOf("cockpitOpacity") << QVariant(1.0);
        QTest::newRow("compose method unknown") << "kestrelonWrapUpComposeMethod" << QVariant("fax")
                                                << rowOf("wrapUpComposeMethod") << QVariant("mailto");
        QTest::newRow("mode unknown") << "kestrelon.background.mode" << QVariant("sepia")
                                      << rowOf("background mode") << QVariant("none");
        QTest::newRow("calendar unknown") << "kestrelonCalendarSource" << QVariant("google")
                                          << rowOf("calendar source") << QVariant("apple");
        QTest::newRow("ai briefing text") << "kestrelonAIBriefingEnabled" << QVariant("yes")
                                          << rowOf("aiBriefingEnabled") << QVariant(false);
        QTest::newRow("lead zero") << "kestrelonPreMeetingLeadMinutes" << QVariant(0)
                                   << rowOf("preMeetingLeadMinutes") << QVariant(qint64(5));
        QTest::newRow("lead negative") << "kestrelonPreMeetingLeadMinutes" << QVariant(-3)
                                       << rowOf("preMeetingLeadMinutes") << QVariant(qint64(5));
        QTest::newRow("auto show stored false")
            << "kestrelonAutoShowHUD" << QVariant(false) << rowOf("autoShowHUD") << QVariant(false);
        QTest::newRow("blur radius unclamped")
            << "kestrelon.background.blurRadius" << QVariant(80.0) << rowOf("blurRadius") << QVariant(80.0);
        QTest::newRow("archive window unclamped")
            << "kestrelonActionItemArchiveWindowSeconds" << QVariant(-1.0)
            << rowOf("actionItemArchiveWindowSeconds") << QVariant(-1.0);
    }

    void storedValuesOfTheWrongKindReadAsDefaults()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(int, row);
        QFETCH(QVariant, reads);
        QVERIFY(row >= 0);
        UserDefaults::standard().setValue(key, stored);
        const QVariant value = members()[size_t(row)].get();
        QVERIFY2(sameValue(value, reads), qPrintable(value.toString()));
    }

    void settersClamp_data()
    {
        QTest::addColumn<bool>("opacity");
        QTest::addColumn<double>("given");
        QTest::addColumn<double>("stored");
        QTest::newRow("opacity 0.1") << true << 0.1 << 0.3;
        QTest::newRow("opacity 2.0") << true << 2.0 << 1.0;
        QTest::newRow("radius 3") << false << 3.0 << 4.0;
        QTest::newRow("radius 80") << false << 80.0 << 50.0;
        QTest::newRow("radius 16") << false << 16.0 << 16.0;
    }

    void settersClamp()
    {
        QFETCH(bool, opacity);
        QFETCH(double, given);
        QFETCH(double, stored);
        if (opacity)
            MeetingPreference::setCockpitOpacity(given);
        else
            BackgroundPreference::setBlurRadius(given);
        const QString key = opacity ? QStringLiteral("kestrelonCockpitOpacity")
                                    : QStringLiteral("kestrelon.background.blurRadius");
        QCOMPARE(UserDefaults::standard().doubleForKey(key), stored);
    }

    void blurLevelFromRadius_data()
    {
        QTest::addColumn<double>("radius");
        QTest::addColumn<QString>("level");
        QTest::newRow("16") << 16.0 << "light";
        QTest::newRow("16.5") << 16.5 << "medium";
        QTest::newRow("29.9") << 29.9 << "medium";
        QTest::newRow("30") << 30.0 << "heavy";
    }

    void blurLevelFromRadius()
    {
        QFETCH(double, radius);
        QFETCH(QString, level);
        QCOMPARE(BackgroundPreference::rawValue(BackgroundPreference::blurLevel(radius)), level);
    }

    void legacyBlurLevelGivesTheRadius_data()
    {
        QTest::addColumn<QVariant>("legacy");
        QTest::addColumn<double>("radius");
        QTest::newRow("light") << QVariant("light") << 12.0;
        QTest::newRow("medium") << QVariant("medium") << 22.0;
        QTest::newRow("heavy") << QVariant("heavy") << 36.0;
        QTest::newRow("other text") << QVariant("extreme") << 22.0;
        QTest::newRow("number") << QVariant(3) << 22.0;
    }

    void legacyBlurLevelGivesTheRadius()
    {
        QFETCH(QVariant, legacy);
        QFETCH(double, radius);
        UserDefaults::standard().setValue(QStringLiteral("kestrelon.background.blurLevel"), legacy);
        QCOMPARE(BackgroundPreference::blurRadius(), radius);
        BackgroundPreference::setBlurRadius(20);
        QCOMPARE(BackgroundPreference::blurRadius(), 20.0);
        QCOMPARE(UserDefaults::standard().object(QStringLiteral("kestrelon.background.blurLevel")), legacy);
    }

    void aiBriefingFollowsKnownProvidersUntilSet()
    {
        UserDefaults& defaults = UserDefaults::standard();
        defaults.setValue(QStringLiteral("kestrelonBriefingLastProvider"), QStringLiteral("openai"));
        QVERIFY(BriefingPreference::aiBriefingEnabled());
        defaults.remove(QStringLiteral("kestrelonBriefingLastProvider"));
        QVERIFY(!BriefingPreference::aiBriefingEnabled());
        MeetingPreference::setLocalAIEnabled(true);
        QVERIFY(BriefingPreference::aiBriefingEnabled());
        BriefingPreference::setAIBriefingEnabled(false);
        QVERIFY(!BriefingPreference::aiBriefingEnabled());
    }

    void emptyInputDeviceRemovesTheKeyAndStillPosts()
    {
        MeetingPreference::setTranscriptionInputDeviceUID(QStringLiteral("usb-mic-1"));
        m_posted.clear();
        MeetingPreference::setTranscriptionInputDeviceUID(QString());
        QVERIFY(!UserDefaults::standard().contains(QStringLiteral("kestrelonTranscriptionInputDeviceUID")));
        QCOMPARE(m_posted, QStringList{kestrelonTranscriptionInputDeviceChanged});
        MeetingPreference::setTranscriptionInputDeviceUID(std::nullopt);
        QCOMPARE(m_posted.size(), 2);
    }

    void modeChangesAreCountedOnce()
    {
        using B = BackgroundPreference;
        B::setMode(B::Mode::blur);
        B::setMode(B::Mode::blur);
        B::setMode(B::Mode::none);
        B::setMode(B::Mode::image);
        const auto counts =
            FeatureCounterStore::shared().snapshotAndReset().value_or(QHash<QString, qint64>());
        QCOMPARE(counts.value(QStringLiteral("bg_enabled_blur")), 1);
        QCOMPARE(counts.value(QStringLiteral("bg_enabled_image")), 1);
        QCOMPARE(counts.size(), 2);
        QCOMPARE(m_posted.count(kestrelonBackgroundConfigChanged), 4);
    }

    void currentConfigFollowsTheMode()
    {
        using B = BackgroundPreference;
        B::setMode(B::Mode::blur);
        B::setBlurRadius(40);
        auto config = B::currentConfig();
        QVERIFY(config);
        QCOMPARE(config->mode, QStringLiteral("blur"));
        QCOMPARE(config->blurLevel, std::optional<QString>(QStringLiteral("heavy")));
        QCOMPARE(config->blurRadius, std::optional<double>(40.0));
        QVERIFY(!config->imageData);

        B::setMode(B::Mode::image);
        QVERIFY(!B::currentConfig());
        UserDefaults::standard().setValue(QStringLiteral("kestrelon.background.customImageData"),
                                          QByteArray());
        QVERIFY(!B::currentConfig());
        static const char raw[] =
            "\xff\xd8\xff\xe0 picture bytes that are long enough to wrap if wrapping were on";
        const QByteArray jpeg(raw, sizeof(raw) - 1);
        UserDefaults::standard().setValue(QStringLiteral("kestrelon.background.customImageData"), jpeg);
        config = B::currentConfig();
        QVERIFY(config);
        QCOMPARE(config->mode, QStringLiteral("image"));
        QVERIFY(!config->blurLevel && !config->blurRadius);
        QCOMPARE(config->imageData, std::optional<QString>(QString::fromLatin1(jpeg.toBase64())));
        QVERIFY(!config->imageData->contains(u'\n'));
    }
};

QTEST_GUILESS_MAIN(PreferencesTest)
#include "tst_preferences.moc"
