#pragma once

#include "core/Paths.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

// The real camera extension as a child of a test. The test process may write its properties;
// cameraSource picks its camera ("synthetic", "bars", "none", or empty for the system's); extra
// adds to its environment.
class ExtensionProcess
{
public:
    explicit ExtensionProcess(const QString& cameraSource, const QProcessEnvironment& extra = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(extra);
        env.insert(QStringLiteral("KESTRELON_TEST_PROPERTY_WRITER"), QCoreApplication::applicationFilePath());
        env.insert(QStringLiteral("KESTRELON_CAMERA_SOURCE"), cameraSource);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(platform::paths::applicationExecutableDirectory() +
                            QStringLiteral("/kestrelon-camera-extension"),
                        {});
    }
    ~ExtensionProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    ExtensionProcess(const ExtensionProcess&) = delete;
    ExtensionProcess& operator=(const ExtensionProcess&) = delete;

    // Until the device is published (at most 5 s).
    // Bounded for a busy machine, where the service takes many seconds to start.
    bool waitForDevice() { return QTest::qWaitFor([this] { return log().contains("published"); }, 30000); }
    // Everything the extension printed so far.
    QByteArray log()
    {
        m_output += m_process.readAll();
        return m_output;
    }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};
