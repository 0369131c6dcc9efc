#include "APIKeyStore.h"
#include "LinkOpening.h"
#include "SettingsLog.h"
#include "SettingsWindowController.h"
#include "text/PlainText.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

using platform::NotificationCenter;

namespace {

const QString kSavedPlaceholder = QStringLiteral("•••••• (saved — type to replace)");

QString vendorPlaceholder(const QString& provider)
{
    return provider == QLatin1String("anthropic") ? QStringLiteral("sk-ant-...") : QStringLiteral("sk-...");
}

void smallButton(QPushButton* button)
{
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    button->setFont(font);
    button->setAutoDefault(false);
}

} // namespace

void SettingsWindowController::configureAPIKeyControls()
{
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const struct
    {
        QLineEdit* field;
        QString provider;
        void (SettingsWindowController::*save)();
    } rows[] = {{anthropicField, QStringLiteral("anthropic"), &SettingsWindowController::saveAnthropicKey},
                {openaiField, QStringLiteral("openai"), &SettingsWindowController::saveOpenAIKey}};
    for (const auto& row : rows) {
        row.field->setPlaceholderText(vendorPlaceholder(row.provider));
        row.field->setEchoMode(QLineEdit::Password);
        row.field->setFont(mono);
        row.field->setFixedWidth(220);
        connect(row.field, &QLineEdit::returnPressed, this, row.save);
        connect(row.field, &QLineEdit::textChanged, this, &SettingsWindowController::updateSaveButtonState);
    }
    for (QLabel* status : {anthropicStatus, openaiStatus}) {
        QFont font = status->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        status->setFont(font);
        status->setForegroundRole(QPalette::PlaceholderText);
        status->setWordWrap(false);
    }
    connect(saveAnthropicBtn, &QPushButton::clicked, this, &SettingsWindowController::saveAnthropicKey);
    connect(saveOpenAIBtn, &QPushButton::clicked, this, &SettingsWindowController::saveOpenAIKey);
    connect(anthropicRemoveBtn, &QPushButton::clicked, this, &SettingsWindowController::removeAnthropic);
    connect(openaiRemoveBtn, &QPushButton::clicked, this, &SettingsWindowController::removeOpenAI);
    for (QPushButton* button : {saveAnthropicBtn, saveOpenAIBtn, anthropicRemoveBtn, openaiRemoveBtn})
        smallButton(button);
    saveAnthropicBtn->setEnabled(false);
    saveOpenAIBtn->setEnabled(false);
}

QWidget* SettingsWindowController::buildAPIKeysSection()
{
    anthropicConsoleBtn = new QPushButton(QStringLiteral("Get key →"));
    openaiConsoleBtn = new QPushButton(QStringLiteral("Get key →"));
    smallButton(anthropicConsoleBtn);
    smallButton(openaiConsoleBtn);
    connect(anthropicConsoleBtn, &QPushButton::clicked, this, [this] {
        openLinkOrSaySo(QUrl(QStringLiteral("https://console.anthropic.com/settings/keys")), m_window,
                        m_services.openURL);
    });
    connect(openaiConsoleBtn, &QPushButton::clicked, this, [this] {
        openLinkOrSaySo(QUrl(QStringLiteral("https://platform.openai.com/api-keys")), m_window,
                        m_services.openURL);
    });

    const auto row = [](const QString& name, QLineEdit* field, QPushButton* save, QLabel* status,
                        QPushButton* console, QPushButton* remove) {
        auto* widget = new QWidget;
        auto* layout = new QHBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* label = new QLabel(name);
        QFont font = label->font();
        font.setWeight(QFont::Medium);
        label->setFont(font);
        label->setFixedWidth(70);
        for (QWidget* w : std::initializer_list<QWidget*>{label, field, save, status, console, remove})
            layout->addWidget(w);
        return widget;
    };
    return wrapSection({
        sectionHeading(QStringLiteral("AI Provider API Keys")),
        sectionHint(
            QStringLiteral("Stored in your desktop's keyring (Secret Service). Never sent to the kestrelon "
                           "backend.")),
        row(QStringLiteral("Anthropic"), anthropicField, saveAnthropicBtn, anthropicStatus,
            anthropicConsoleBtn, anthropicRemoveBtn),
        row(QStringLiteral("OpenAI"), openaiField, saveOpenAIBtn, openaiStatus, openaiConsoleBtn,
            openaiRemoveBtn),
    });
}

void SettingsWindowController::updateSaveButtonState()
{
    saveAnthropicBtn->setEnabled(!anthropicField->text().trimmed().isEmpty());
    saveOpenAIBtn->setEnabled(!openaiField->text().trimmed().isEmpty());
}

void SettingsWindowController::reloadKeyRow(const QString& provider, QLineEdit* field, QLabel* status,
                                            QPushButton* remove)
{
    const bool stored = APIKeyStore::exists(provider);
    // The window comes back to the front when the failure alert closes: keep what was typed.
    if (m_failedKeySaves.contains(provider) && !field->text().isEmpty()) {
        remove->setVisible(stored);
        return;
    }
    m_failedKeySaves.remove(provider);
    field->clear();
    field->setPlaceholderText(stored ? kSavedPlaceholder : vendorPlaceholder(provider));
    status->setText(stored ? QStringLiteral("Configured ✓") : QStringLiteral("Not set"));
    status->setForegroundRole(QPalette::PlaceholderText);
    status->setStyleSheet(QString());
    status->setToolTip(QString());
    remove->setVisible(stored);
}

void SettingsWindowController::saveAnthropicKey()
{
    saveKey(anthropicField, anthropicStatus, QStringLiteral("anthropic"),
            QStringLiteral("Anthropic API key saved"));
}

void SettingsWindowController::saveOpenAIKey()
{
    saveKey(openaiField, openaiStatus, QStringLiteral("openai"), QStringLiteral("OpenAI API key saved"));
}

void SettingsWindowController::saveKey(QLineEdit* field, QLabel* status, const QString& provider,
                                       const QString& logText)
{
    const QString key = field->text().trimmed();
    if (key.isEmpty())
        return;
    QString error;
    if (!APIKeyStore::set(key, provider, &error)) {
        // Nothing was stored: say so, keep the typed key for another try, announce nothing.
        status->setText(QStringLiteral("Couldn't save key"));
        status->setToolTip(platform::text::escapedIfMarkup(error));
        // A red that reads on a light or a dark window (4.5:1), drawn with the text role: a style
        // sheet's colour gives the placeholder role only half its opacity.
        const bool darkWindow = status->palette().color(QPalette::Window).lightnessF() < 0.5;
        status->setStyleSheet(QStringLiteral("color: %1;").arg(darkWindow ? u"#ff7b72" : u"#c62828"));
        status->setForegroundRole(QPalette::WindowText);
        m_failedKeySaves.insert(provider);
        const SettingsAlert alert{SettingsAlert::Style::warning,
                                  QStringLiteral("Couldn't save the API key"),
                                  error.isEmpty() ? QStringLiteral("The keyring did not accept the key.")
                                                  : error,
                                  {QStringLiteral("OK")}};
        m_services.presentAlert(alert);
        return;
    }
    settingsLogger().notice(logText);
    m_failedKeySaves.remove(provider);
    reloadFromKeychain();
    NotificationCenter::defaultCenter().post(kestrelonAIKeySaved, {{QStringLiteral("provider"), provider}});
}

void SettingsWindowController::removeAnthropic()
{
    removeKey(QStringLiteral("anthropic"), QStringLiteral("Anthropic API key removed"));
}

void SettingsWindowController::removeOpenAI()
{
    removeKey(QStringLiteral("openai"), QStringLiteral("OpenAI API key removed"));
}

void SettingsWindowController::removeKey(const QString& provider, const QString& logText)
{
    // A key already gone is removed all the same.
    platform::Keychain::shared().remove(APIKeyStore::baseQuery(provider));
    settingsLogger().notice(logText);
    m_failedKeySaves.remove(provider);
    reloadFromKeychain();
    NotificationCenter::defaultCenter().post(kestrelonAIKeyRemoved, {{QStringLiteral("provider"), provider}});
}
