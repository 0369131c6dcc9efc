#pragma once

#include "MeetingSignalProbes.h"

#include <mutex>

// Scripted signals for the monitor; the test sets them between clock steps.
class FakeMeetingSignals final : public MeetingSignalSource
{
public:
    void setFrontmost(const QString& identity)
    {
        std::lock_guard lock(m_mutex);
        m_front = {};
        if (!identity.isEmpty()) {
            m_front.meetingApp = true;
            m_front.self = identity == MeetingApplications::selfIdentity;
            m_front.identity = identity;
        }
    }
    void setCamera(bool running)
    {
        std::lock_guard lock(m_mutex);
        m_camera = running;
    }
    void setStream(bool active)
    {
        std::lock_guard lock(m_mutex);
        m_stream = active;
    }
    void setMicrophone(bool recording)
    {
        std::lock_guard lock(m_mutex);
        m_mic = recording;
    }
    void setWindow(const QString& title, const QString& application = QStringLiteral("zoom"))
    {
        std::lock_guard lock(m_mutex);
        m_window = {};
        m_window.available = true;
        if (!title.isEmpty()) {
            m_window.present = true;
            m_window.title = title;
            m_window.application = application;
        }
    }

    std::vector<CameraDeviceEntry> cameraDevices() override
    {
        std::lock_guard lock(m_mutex);
        CameraDeviceEntry own;
        own.id = 1;
        own.name = QStringLiteral("kestrelon Virtual Camera");
        own.streamValue = m_stream ? 1 : 0;
        own.runningSomewhere = [s = m_stream] { return std::optional<bool>(s); };
        CameraDeviceEntry cam;
        cam.id = 2;
        cam.name = QStringLiteral("Integrated Camera");
        cam.runningSomewhere = [c = m_camera] { return std::optional<bool>(c); };
        return {own, cam};
    }
    bool anyAudioInputDeviceRunning() override
    {
        std::lock_guard lock(m_mutex);
        return m_mic;
    }
    FrontmostClassification frontmostApplication() override
    {
        std::lock_guard lock(m_mutex);
        return m_front;
    }
    MeetingWindowDetectionResult detectMeetingWindow() override
    {
        std::lock_guard lock(m_mutex);
        return m_window;
    }

private:
    std::mutex m_mutex;
    FrontmostClassification m_front;
    bool m_camera = false, m_stream = false, m_mic = false;
    MeetingWindowDetectionResult m_window = MeetingWindowDetectionResult::unavailable();
};
