// The desk-mode service: which directive each call publishes, with which face-cam settings,
// and when the status changes.
#include "DeskModePreference.h"
#include "DeskModeService.h"
#include "SentinelTestSupport.h"

#include <QTest>

using namespace platform;

namespace {

// A directive that cannot be encoded turns into an empty object here, so a comparison with the
// expected fields fails instead of crashing.
QJsonObject asJson(const DeskModeDirective& d)
{
    return QJsonDocument::fromJson(d.encode().value_or(QByteArray())).object();
}

} // namespace

class DeskModeServiceTest : public QObject
{
    Q_OBJECT
    PrivateHome m_home;
    // Filled by the callback given to the service in init(), in the order of publishing, so the
    // index tells which call produced a directive.
    std::vector<DeskModeDirective> m_published;
    std::unique_ptr<DeskModeService> m_service;

    DeskModeService& service() { return *m_service; }

private slots:
    void init()
    {
        PrivateHome::clearDefaults();
        m_published.clear();
        m_service = std::make_unique<DeskModeService>([this](const DeskModeDirective& d) {
            // Publishing on the main thread is what lets the tests read m_published without a
            // lock.
            Q_ASSERT(MainQueue::isCurrent());
            m_published.push_back(d);
            return false; // no camera: the status says enabled all the same
        });
    }
    void cleanup() { m_service.reset(); }

    void startPublishesTheStoredFaceCamSettingsOnce()
    {
        DeskModePreference::setFaceCamOverlay(true);
        DeskModePreference::setFaceCamCorner(DeskModeFaceCamCorner::topLeft);
        DeskModePreference::setFaceCamSize(DeskModeFaceCamSize::large);
        PostCounter status(kestrelonDeskModeStatusChanged);

        service().start();
        service().start();
        // Publishing is deferred to the main queue, so the check has to spin the event loop. Both
        // starts publish, but the second finds the status already enabled and posts no change: two
        // directives, one post.
        QTRY_COMPARE(m_published.size(), std::size_t(2));
        QTRY_COMPARE(status.count, 1);
        QCOMPARE(service().status().lifecycle, DeskModeStatus::Lifecycle::enabled);
        const QJsonObject expected{{"enabled", true},     {"surface_id", 0},      {"width", 1920},
                                   {"height", 1080},      {"face_overlay", true}, {"face_corner", "topLeft"},
                                   {"face_size", "large"}};
        QCOMPARE(asJson(m_published[0]), expected);
        QCOMPARE(asJson(m_published[1]), expected);
    }

    void stopPublishesTheFixedDisabledDirective()
    {
        DeskModePreference::setFaceCamOverlay(true);
        DeskModePreference::setFaceCamSize(DeskModeFaceCamSize::small);
        PostCounter status(kestrelonDeskModeStatusChanged);
        service().stop(); // already idle: published, no status change
        service().start();
        service().stop();
        QTRY_COMPARE(m_published.size(), std::size_t(3));
        // Idle to enabled and back to idle makes two changes; the leading stop() adds none.
        QTRY_COMPARE(status.count, 2);
        QCOMPARE(service().status().lifecycle, DeskModeStatus::Lifecycle::idle);
        // The stored overlay and the small size must not show up here: a disabled directive
        // carries no overlay, bottomRight and medium whatever the preferences say.
        const QJsonObject disabled{
            {"enabled", false},     {"surface_id", 0},       {"width", 0},
            {"height", 0},          {"face_overlay", false}, {"face_corner", "bottomRight"},
            {"face_size", "medium"}};
        QCOMPARE(asJson(m_published[0]), disabled);
        QCOMPARE(asJson(m_published[1]).value("enabled"), QJsonValue(true));
        QCOMPARE(asJson(m_published[2]), disabled);
    }

    void theSettingsAreReadWhenTheMainThreadPublishes()
    {
        // start() only queues the publishing, and nothing runs the event loop before the corner
        // changes below.
        service().start();
        // Changed after the call, before the main thread got to it: the new corner goes out.
        DeskModePreference::setFaceCamCorner(DeskModeFaceCamCorner::bottomLeft);
        QTRY_COMPARE(m_published.size(), std::size_t(1));
        QCOMPARE(m_published[0].face_corner, QStringLiteral("bottomLeft"));
    }
};

QTEST_MAIN(DeskModeServiceTest)
#include "tst_desk_mode_service.moc"
