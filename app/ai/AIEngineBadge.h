#pragma once

#include "core/NotificationCenter.h"

#include <QColor>
#include <QWidget>
#include <optional>

class QLabel;

// Which engine answers: the on-device model, a cloud provider (lower-case name), or none.
struct AIEngineKind
{
    enum class Kind { local, cloud, none };
    Kind kind = Kind::none;
    QString provider; // cloud only

    static AIEngineKind local() { return {Kind::local, {}}; }
    static AIEngineKind cloud(const QString& provider) { return {Kind::cloud, provider}; }
    static AIEngineKind none() { return {Kind::none, {}}; }
    bool operator==(const AIEngineKind& other) const = default;
};

class AIEngineResolver
{
public:
    // The local-AI switch wins; otherwise the hinted provider ("anthropic" without a hint) when
    // it has a stored key. No fall-back to the other provider. Any thread.
    static AIEngineKind current(const std::optional<QString>& providerHint = std::nullopt);
};

struct AIEngineBadgeColors
{
    static const QColor& localText();
    static const QColor& localBg();
    static const QColor& localBorder();
    static const QColor& cloudText();
    static const QColor& cloudBg();
    static const QColor& cloudBorder();
    static const QColor& noneText();
    static const QColor& noneBg();
    static const QColor& noneBorder();
};

// A small pill naming the engine that answers, kept current as the switch and the keys change.
// With local AI on, it also says when the chosen model was stopped for crashing its process.
class AIEngineBadge : public QWidget
{
public:
    explicit AIEngineBadge(const std::optional<QString>& providerHint = std::nullopt,
                           QWidget* parent = nullptr);

    void refresh();

    QLabel* icon() const { return m_icon; }
    QLabel* label() const { return m_label; }
    const QColor& backgroundColor() const { return m_background; }
    const QColor& borderColor() const { return m_border; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* m_icon;
    QLabel* m_label;
    std::optional<QString> m_providerHint;
    QColor m_background;
    QColor m_border;
    platform::ObserverToken m_localAIObserver;
    platform::ObserverToken m_keySavedObserver;
    platform::ObserverToken m_keyRemovedObserver;
    platform::ObserverToken m_localModelObserver;
    platform::ObserverToken m_stopsObserver;
};
