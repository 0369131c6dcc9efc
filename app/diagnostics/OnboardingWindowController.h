#pragma once

#include "LoopbackCheck.h"

#include "ExtensionState.h"
#include "core/Clock.h"
#include "core/NotificationCenter.h"
#include "media/CameraAuthorization.h"

#include <QDialog>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class ExtensionStatusController;
namespace platform {
class SerialQueue;
}
class QLabel;
class QPushButton;

// One row of the set-up steps: a state icon, the step's title and an optional detail line.
class StepRowView : public QWidget
{
    Q_OBJECT
public:
    enum class Status { pending, inProgress, done, needsAttention };

    explicit StepRowView(const QString& title);
    // hint: the in-progress hint, or the needs-attention message.
    void apply(Status status, const QString& hint = {});

    QLabel* icon;
    QLabel* titleLabel;
    QLabel* detailLabel;
    Status status() const { return m_status; }

private:
    Status m_status = Status::pending;
};

// An amber ring around a symbol, the look of the Control HUD's lit circles.
class ControlHUDBadgeView : public QWidget
{
    Q_OBJECT
public:
    explicit ControlHUDBadgeView(const QString& symbolName);
    QString symbolName;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The short tour of the Control HUD's two amber circles.
class ControlHUDTourView : public QWidget
{
    Q_OBJECT
public:
    ControlHUDTourView();

private:
    QWidget* makeRow(const QString& symbol, const QString& title, const QString& subtitle);
};

// The "Set up kestrelon" window: walks the user through registering and starting the camera
// extension, camera access and seeing the virtual camera work, then shows the Control HUD tour
// once. The page is derived from the extension's state and the camera access on every render.
// Closing the window only hides it and stops polling; showAndActivate brings it back.
class OnboardingWindowController : public QObject
{
    Q_OBJECT
public:
    enum class Step { install = 0, approve = 1, cameraPermission = 2, verify = 3 };
    static std::optional<Step> stepFromRawValue(int raw);
    static QString rowTitle(Step step);

    // What the window reaches of the system; each defaults to the real thing.
    struct Services
    {
        ExtensionStatusController* extensionStatus = nullptr; // ExtensionStatusController::shared()
        std::function<platform::CameraAuthorizationStatus()> cameraAuthorizationStatus;
        std::function<void(std::function<void(bool granted)>)> requestCameraAccess;
        // The shell's activation request (the application delegate's).
        std::function<void()> requestExtensionActivation;
        std::function<void()> terminate;          // quits the application
        std::function<bool(const QUrl&)> openURL; // the desktop's file manager or browser
        // A modal alert; returns the index of the button pressed.
        std::function<int(const QString& message, const QString& informative, const QStringList& buttons)>
            presentAlert;
        // Opens a window that watches our camera (the widget preview); false when it cannot.
        std::function<bool()> openCameraPreview;
        // The v4l2loopback module, its devices and what the camera service writes to them. It opens
        // every video device and asks the camera service: called off the GUI thread.
        std::function<LoopbackCheck::Facts()> loopback;
        // Where the camera extension's program lies, for the page that says it cannot run.
        std::function<QString()> extensionProgramFolder;
        std::function<void(const QString&)> copyToClipboard;
        platform::Clock* clock = nullptr; // Clock::system()
    };

    // What loads v4l2loopback for our camera; shown, selectable and copyable, while it is missing.
    static QString loopbackCommand();
    // Our frames reach a loopback device (as of the last check).
    bool meetingAppsSeeTheCamera() const;
    // The loopback device has been checked since the window was made.
    bool loopbackChecked() const { return m_loopbackKnown; }

    static inline const QString hasSeenControlHUDTourKey =
        QStringLiteral("kestrelon.onboarding.hasSeenControlHUDTour");
    static inline const QString deskModeHasBeenEnabledEverKey =
        QStringLiteral("kestrelon.deskmode.has_been_enabled_ever");
    static constexpr std::chrono::milliseconds pollInterval{1000};

    OnboardingWindowController();
    explicit OnboardingWindowController(Services services, QObject* parent = nullptr);
    ~OnboardingWindowController() override;

    void showAndActivate();
    void requestCameraAccess();
    void primaryButtonTapped();
    void secondaryButtonTapped();
    // Public for the application shell's build label and the tests.
    QString releasePhaseLabel() const;

    QDialog* window() const { return m_window; }
    platform::CameraAuthorizationStatus cameraAuthStatus = platform::CameraAuthorizationStatus::NotDetermined;
    bool hasOpenedSettings = false;
    bool secondaryActsAsTryDeskMode = false;
    bool inControlHUDTour = false;
    std::map<Step, StepRowView*> rowViews;
    QLabel* titleLabel = nullptr;
    QLabel* subtitleLabel = nullptr;
    QLabel* detailLabel = nullptr;
    QPushButton* primaryButton = nullptr;
    QPushButton* secondaryButton = nullptr;
    QWidget* commandRow = nullptr;
    QLabel* commandField = nullptr;
    QPushButton* copyCommandButton = nullptr;
    QLabel* checkedLabel = nullptr; // "Checked at 10:42: …" after Check Again
    QWidget* stepsStack = nullptr;
    ControlHUDTourView* controlHUDTourView = nullptr;
    bool isObserving() const { return m_statusObserver.isActive(); }

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void buildUI();
    void updateUI();
    void applyHeader(const ExtensionState& extState, bool cameraOK);
    void windowWillClose();
    void teardownObservers();
    void openExtensionSettings();
    void openCameraPrivacySettings();
    void openPhotoBooth();
    void promptRestart();
    void closeWindow();
    void relayout();
    static constexpr int kLeastHeight = 460; // the window's height where its page needs less
    // Remembers what Check Again found on the page shown now.
    void noteCheck(const QString& result);
    // Looks at the loopback device off the GUI thread, at most once a poll interval unless now
    // is set; the page is updated when the answer comes.
    void checkLoopback(bool now = false, bool note = false);
    void loopbackCheckFinished(const LoopbackCheck::Facts& facts, bool note);
    ExtensionStatusController& status() const;

    Services m_services;
    bool m_onLoopbackPage = false;     // the primary button reads "Check Again"
    LoopbackCheck::Verdict m_loopback; // what meeting applications see, as of the last check
    bool m_loopbackKnown = false;
    bool m_loopbackCheckRunning = false;
    std::optional<bool> m_loopbackCheckAgain; // asked for while one ran; its value: note it
    std::chrono::milliseconds m_loopbackCheckedAt{-1};
    std::unique_ptr<platform::SerialQueue> m_loopbackQueue;
    QString m_checkedTitle;
    QString m_checkedText;
    QPointer<QDialog> m_window;
    QWidget* m_page = nullptr; // what scrolls above the buttons
    platform::ObserverToken m_statusObserver;
    QMetaObject::Connection m_becomeActiveObserver;
};
