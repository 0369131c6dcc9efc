#pragma once

#include "screen/ScreenBackend.h"

#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QTableWidget;

namespace platform {
class Logger;
class SerialQueue;
} // namespace platform

// A window listing the shareable windows of the screen, to pick the one a capture service
// shows. The application's own windows, the camera extension's, untitled and small ones are
// left out; the rest is sorted by application name and title. Confirming only stores the
// choice (store()); the settings' setters take it from there. Closing only hides the window.
class WindowPickerController : public QWidget
{
    Q_OBJECT
public:
    struct Texts
    {
        QString title;
        QString explanation;
        QString pickedLogLine; // "%1" the window id (titles name meetings: never logged)
        QString loggerCategory;
    };
    // Applications whose windows this picker never lists, by process name (exact match).
    using ExcludedApplications = QStringList;

    ~WindowPickerController() override;

    // The screen both pickers list; the session's X server unless a test sets another.
    static void setScreenBackend(std::shared_ptr<platform::ScreenBackend> backend);
    static std::shared_ptr<platform::ScreenBackend> screenBackend();

    // Fetches the window list off the main thread and shows it when it arrives.
    void refreshWindows();

    // The filter and the order of the list.
    static bool isListed(const platform::ShareableWindow& window,
                         const ExcludedApplications& furtherExcluded);
    static bool comesBefore(const platform::ShareableWindow& a, const platform::ShareableWindow& b);
    static QString statusText(std::size_t count);

    const std::vector<platform::ShareableWindow>& windows() const { return m_windows; }
    QTableWidget* tableView() const { return m_tableView; }
    QPushButton* useButton() const { return m_useBtn; }
    QPushButton* cancelButton() const { return m_cancelBtn; }
    QLabel* statusLabel() const { return m_statusLabel; }

public slots:
    void useSelectedWindow();
    void cancel();

signals:
    // After every refresh that reached the window, also a failed one.
    void windowsRefreshed();

protected:
    WindowPickerController(Texts texts, ExcludedApplications furtherExcluded);
    // Stores the picked window in the settings.
    virtual void store(const platform::ShareableWindow& window) = 0;
    const platform::Logger& logger() const { return *m_logger; }
    // Front, key, and the list fetched again.
    void present();

    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showWindows(platform::ScreenResult<platform::ShareableContent> content);
    void colourRows();
    QWidget* makeCell(const platform::ShareableWindow& window) const;

    Texts m_texts;
    ExcludedApplications m_excluded;
    std::unique_ptr<platform::Logger> m_logger;
    std::vector<platform::ShareableWindow> m_windows;
    QTableWidget* m_tableView = nullptr;
    QPushButton* m_useBtn = nullptr;
    QPushButton* m_cancelBtn = nullptr;
    QLabel* m_statusLabel = nullptr;
    std::unique_ptr<platform::SerialQueue> m_fetchQueue;
};
