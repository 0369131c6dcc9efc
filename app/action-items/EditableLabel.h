#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;

// A wrapping label that turns into a text field on double-click. Return or leaving the field
// commits a changed, non-blank text through onCommit; Escape puts the old text back.
class EditableLabel : public QWidget
{
    Q_OBJECT
public:
    explicit EditableLabel(const QString& text, QWidget* parent = nullptr);

    std::function<void(const QString&)> onCommit;
    QString text() const;
    void setText(const QString& text);
    bool isEditing() const { return m_editing; }
    void beginEditing();
    void endEditing(bool commit);
    QLabel* label() const { return m_label; }
    QLineEdit* field() const { return m_field; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* m_label;
    QLineEdit* m_field;
    QString m_preEditValue;
    bool m_editing = false;
};
