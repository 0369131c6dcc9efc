#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace platform {
class GlobalHotkey;
}

// A Control-Alt-Super shortcut of the application: taken on the whole display where the desktop
// lets us (the global monitor), and caught in our own windows in any case (the local monitor,
// which keeps the key press from the focused field). The action always runs later on the main
// queue, never inside the key handling. Main thread.
class AppHotkey : public QObject
{
    Q_OBJECT
public:
    struct Texts
    {
        QString registered;  // with the global monitor
        QString localOnly;   // without it; %1 is the reason
        QString firedGlobal; // pressed while another program had the focus
        QString firedLocal;  // pressed in one of our windows
    };

    AppHotkey(Qt::Key key, Texts texts, std::function<void()> action, QObject* parent = nullptr);
    ~AppHotkey() override;

    bool hasGlobalMonitor() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fire(const QString& line);

    Qt::Key m_key;
    Texts m_texts;
    std::function<void()> m_action;
    std::unique_ptr<platform::GlobalHotkey> m_global;
};
