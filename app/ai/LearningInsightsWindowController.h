#pragma once

#include <QWidget>
#include <functional>

class LearningStore;
class QLabel;
class QPushButton;
class QVBoxLayout;

// Shows what was learned on this computer (exemplars and edits) and lets the user forget one
// entry or wipe everything. One window for the process, hidden when closed.
class LearningInsightsWindowController : public QWidget
{
public:
    static LearningInsightsWindowController& shared();
    explicit LearningInsightsWindowController(LearningStore& store, QWidget* parent = nullptr);

    // Reloads everything from the database. Main thread.
    void refresh();
    // What the settings window does: refresh, then bring the window to the front.
    void showAndRefresh();

    void deleteExemplarTapped(QPushButton* sender);
    void deleteCorrectionTapped(QPushButton* sender);
    void clearAllTapped();

    // Asks before wiping; the warning alert by default, replaced by tests.
    std::function<bool()> confirmClearAll;

    QLabel* summaryLabel() const { return m_summaryLabel; }
    QLabel* exemplarsHeader() const { return m_exemplarsHeader; }
    QLabel* exemplarsEmpty() const { return m_exemplarsEmpty; }
    QLabel* correctionsHeader() const { return m_correctionsHeader; }
    QLabel* correctionsEmpty() const { return m_correctionsEmpty; }
    QPushButton* clearAllButton() const { return m_clearAllButton; }
    QList<QPushButton*> exemplarDeleteButtons() const;
    QList<QPushButton*> correctionDeleteButtons() const;

    static QString summaryText(qint64 exemplars, qint64 corrections);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildUI();
    QWidget* makeExemplarRow(qint64 id, const QString& text);
    QWidget* makeCorrectionRow(qint64 id, const QString& before, const QString& after);
    QPushButton* makeDeleteButton(qint64 id, const QString& toolTip);

    LearningStore& m_store;
    QLabel* m_summaryLabel = nullptr;
    QWidget* m_exemplarsStack = nullptr;
    QLabel* m_exemplarsHeader = nullptr;
    QLabel* m_exemplarsEmpty = nullptr;
    QWidget* m_correctionsStack = nullptr;
    QLabel* m_correctionsHeader = nullptr;
    QLabel* m_correctionsEmpty = nullptr;
    QPushButton* m_clearAllButton = nullptr;
};
