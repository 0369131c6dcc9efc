#include "EditableLabel.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

EditableLabel::EditableLabel(const QString& text, QWidget* parent) : QWidget(parent)
{
    m_label = new QLabel(text);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setWordWrap(true);
    m_label->setToolTip(QStringLiteral("Double-click to edit"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    m_label->setSizePolicy(policy);
    setSizePolicy(policy);
    m_field = new QLineEdit;
    m_field->hide();
    m_field->installEventFilter(this);
    connect(m_field, &QLineEdit::returnPressed, this, [this] { endEditing(true); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_label);
    layout->addWidget(m_field);
}

QString EditableLabel::text() const
{
    return m_label->text();
}

void EditableLabel::setText(const QString& text)
{
    if (m_label->text() != text)
        m_label->setText(text);
}

void EditableLabel::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (!m_editing) {
        beginEditing();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void EditableLabel::beginEditing()
{
    m_preEditValue = m_label->text();
    m_editing = true;
    m_field->setText(m_preEditValue);
    m_label->hide();
    m_field->show();
    m_field->setFocus(Qt::MouseFocusReason);
    m_field->selectAll();
}

void EditableLabel::endEditing(bool commit)
{
    if (!m_editing)
        return;
    m_editing = false;
    const QString t = m_field->text().trimmed();
    m_field->hide();
    m_label->show();
    if (commit && !t.isEmpty() && t != m_preEditValue) {
        m_label->setText(t);
        if (onCommit)
            onCommit(t);
    } else {
        m_label->setText(m_preEditValue);
    }
}

bool EditableLabel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_field && m_editing) {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            endEditing(false);
            return true;
        }
        if (event->type() == QEvent::FocusOut)
            endEditing(true);
    }
    return QWidget::eventFilter(watched, event);
}

int EditableLabel::heightForWidth(int width) const
{
    return m_editing ? m_field->sizeHint().height() : m_label->heightForWidth(width);
}

QSize EditableLabel::sizeHint() const
{
    return m_editing ? m_field->sizeHint() : QSize(160, m_label->heightForWidth(160));
}

QSize EditableLabel::minimumSizeHint() const
{
    return QSize(60, m_editing ? m_field->sizeHint().height() : m_label->fontMetrics().height());
}
