#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <utility>
#include <vector>

class QPushButton;

// The window that explains private HUD widgets against public camera widgets, with one button to
// the camera preview and one to the dashboard. One window for the life of the process.
class HUDIntroWindowController : public QObject
{
    Q_OBJECT
public:
    static const std::vector<std::pair<QString, QString>>& widgetTable();

    HUDIntroWindowController();
    ~HUDIntroWindowController() override;

    std::function<void()> onOpenDashboard;
    std::function<void()> onOpenPreview;

    void showWindow();
    void openPreviewClicked();
    void openDashboardClicked();

    QDialog* window() const { return m_window; }
    QPushButton* previewButton() const { return m_previewButton; }
    QPushButton* dashboardButton() const { return m_dashboardButton; }

private:
    void buildUI();

    QPointer<QDialog> m_window;
    QPushButton* m_previewButton = nullptr;
    QPushButton* m_dashboardButton = nullptr;
};
