#pragma once

#include <QWidget>

class PiPPositionCanvasView;
class QLabel;
class QPushButton;

// The window in which the user drags the picture-in-picture inset over a model of the
// outgoing frame. It writes only through the picture-in-picture settings.
class PiPPositionEditorController final : public QWidget
{
    Q_OBJECT
public:
    // Creates the one editor on first use, reads the settings and brings it to the front.
    static void show();
    static PiPPositionEditorController* instance();

    PiPPositionCanvasView* canvasView() const { return m_canvasView; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QPushButton* snapButton() const { return m_snapBtn; }

    // "Snapped: Bottom Right" or "Custom: x=40%, y=12%".
    static QString statusText();

public slots:
    // Puts the inset into the corner of the quadrant that holds its top-left point.
    void snapToCorner();
    void refreshStatus();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    PiPPositionEditorController();

    void refreshExplanation();
    void fitCanvasToScreen();

    PiPPositionCanvasView* m_canvasView = nullptr;
    QLabel* m_explanation = nullptr;
    QLabel* m_statusLabel = nullptr;
    QPushButton* m_snapBtn = nullptr;
};
