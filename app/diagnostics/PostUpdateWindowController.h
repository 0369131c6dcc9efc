#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>

class QPushButton;

// The "kestrelon Updated" card shown once at the first launch of a new build: the build, its
// release notes, the diagnostic in one click and, for users who never tried it, desk mode.
// Closing it by any button or the close box only hides it.
class PostUpdateWindowController : public QObject
{
    Q_OBJECT
public:
    // The desktop's opener when none (tests record the URL instead).
    using URLOpener = std::function<bool(const QUrl&)>;

    explicit PostUpdateWindowController(const QString& buildNumber, URLOpener openURL = {},
                                        QObject* parent = nullptr);
    ~PostUpdateWindowController() override;

    // The host of the release-notes site: "KestrelonReleaseNotesHost" of the bundle information,
    // else the built-in one.
    static QString releaseNotesHost();
    static inline const QString defaultReleaseNotesHost = QStringLiteral("kestrelon.com");

    QDialog* window() const { return m_window; }
    const QString& buildNumber() const { return m_buildNumber; }
    bool showDeskModeHighlight() const { return m_showDeskModeHighlight; }
    void showWindow();

    std::function<void()> onRunDiagnostic;

    void openReleaseNotes();
    void runDiagnostic();
    void tryDeskMode();
    void dismissClicked();

    QPushButton* releaseNotesButton = nullptr;
    QPushButton* runDiagnosticButton = nullptr;
    QPushButton* dismissButton = nullptr;
    QPushButton* tryDeskModeButton = nullptr; // only with the desk-mode highlight

private:
    void buildUI();

    QString m_buildNumber;
    bool m_showDeskModeHighlight;
    URLOpener m_openURL;
    QPointer<QDialog> m_window;
};
