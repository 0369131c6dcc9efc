/*
 * Builds the video page of the settings window: output resolution, background choice and a live
 * view of the virtual camera. Background handlers share one pattern: they store the choice in
 * BackgroundPreference or BackgroundImageStore, then call refreshBackgroundUI, which reads the
 * stored state back and decides what is visible. The live preview runs apart from that, with a
 * reader thread that pulls frames, scales them and queues them to the main thread. Start and stop
 * must be called on the main thread, and stop has to join the reader before the client it reads
 * from is released.
 */
#include "BackgroundCuratedLibrary.h"
#include "BackgroundImageStore.h"
#include "BackgroundPreference.h"
#include "ResolutionPreference.h"
#include "SettingsLog.h"
#include "SettingsWindowController.h"
#include "camera-device/CameraDeviceClient.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMainWindow>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

using platform::UserDefaults;

namespace {

// Written by the Dismiss button and read by refreshBackgroundUI. Changing the text would bring the
// banner back for users who have already dismissed it.
const QString kOnboardingDismissed = QStringLiteral("kestrelon.background.onboardingDismissed");
// A 16:9 frame at 360 wide is 202.5 high, rounded up to 203. The reader scales to this size and
// showPreviewFrame crops to it, so both must use the same constant.
constexpr QSize kPreviewSize{360, 203};

// Lays the views out left to right at their natural width, with a trailing stretch to take the
// rest. The layout reparents the views to the row, so the row owns them from then on. An empty
// list gives a row that holds just the stretch.
QWidget* hbox(const std::vector<QWidget*>& views, int spacing = 8)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* view : views)
        layout->addWidget(view, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    return row;
}

QLabel* caption(const QString& text)
{
    auto* label = new QLabel(text);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QPixmap gradientThumbnail(const CuratedBackground& background)
{
    QImage image(56, 32, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    // The gradient runs upward, from y = 32 to y = 0, so stop 0 is the bottom colour and stop 1
    // the top one.
    QLinearGradient gradient(0, image.height(), 0, 0);
    gradient.setColorAt(0, background.bottom);
    gradient.setColorAt(1, background.top);
    painter.fillRect(image.rect(), gradient);
    return QPixmap::fromImage(image);
}

QPushButton* thumbnailButton(const QPixmap& pixmap)
{
    auto* button = new QPushButton;
    // Fits the picture inside 56×32 without distortion: a square image becomes 32×32. The button
    // is 4 pixels larger each way, which leaves a 2 pixel rim around the icon.
    button->setIcon(pixmap.scaled(56, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    button->setIconSize(QSize(56, 32));
    button->setFixedSize(60, 36);
    button->setFlat(true);
    button->setAutoDefault(false);
    return button;
}

// Shows a status line, or collapses it when the text is empty. An empty colour means the muted
// default look.
void setStatus(QLabel* label, const QString& text, const QString& color = {})
{
    label->setText(text);
    // The height is measured after setText, because a word-wrapped label needs more height for
    // longer text. Without a minimum, the layout could squeeze a message of several lines; 0 lets
    // an empty label give up its space.
    label->setMinimumHeight(text.isEmpty() ? 0 : label->heightForWidth(label->width()));
    label->setStyleSheet(color.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(color));
    // A style sheet's colour sets the placeholder role at half its opacity: a coloured status
    // draws with the text role, so it keeps the colour it was given.
    label->setForegroundRole(color.isEmpty() ? QPalette::PlaceholderText : QPalette::WindowText);
}

} // namespace

void SettingsWindowController::highResToggled()
{
    ResolutionPreference::setPreferHighRes(highResCheckbox->isChecked());
    // The log reads the preference back instead of using the checkbox, so it reports what was
    // actually stored.
    settingsLogger().notice(
        QStringLiteral("Output resolution preference set to %1")
            .arg(ResolutionPreference::preferHighRes() ? QStringLiteral("1080p") : QStringLiteral("720p")));
}

// Loads the saved values into the background controls and connects them. It runs once per build of
// the section, since a second call would connect each handler again.
void SettingsWindowController::configureBackgroundControls()
{
    backgroundModePopup->clear();
    // The item order has to match the numeric values of BackgroundPreference::Mode, because the
    // current row is set with int(mode) and the handler below maps 1 to blur, 2 to image and the
    // rest to none.
    backgroundModePopup->addItems(
        {QStringLiteral("None"), QStringLiteral("Blur"), QStringLiteral("Custom Image…")});
    backgroundModePopup->setCurrentIndex(int(BackgroundPreference::mode()));
    // QComboBox emits activated for user choices only, so the setCurrentIndex call in
    // refreshBackgroundUI does not come back into this handler. Choosing the image entry stores
    // image mode even when no image exists yet; the refresh then offers the pick button.
    connect(backgroundModePopup, &QComboBox::activated, this, [this](int index) {
        using Mode = BackgroundPreference::Mode;
        const Mode mode = index == 2 ? Mode::image : index == 1 ? Mode::blur : Mode::none;
        BackgroundPreference::setMode(mode);
        settingsLogger().notice(
            QStringLiteral("Background mode → %1").arg(BackgroundPreference::rawValue(mode)));
        refreshBackgroundUI();
    });

    backgroundBlurSlider->setRange(int(BackgroundPreference::blurRadiusMin),
                                   int(BackgroundPreference::blurRadiusMax));
    // Range and value are set before valueChanged is connected, so loading the page does not write
    // a rounded radius over the saved one. A stored 12.5 shows as 13 but stays 12.5 until the
    // slider moves.
    backgroundBlurSlider->setValue(int(std::lround(BackgroundPreference::blurRadius())));
    // With tracking on, valueChanged fires during a drag, so the radius is stored and the label
    // updated at each step and not just on release.
    backgroundBlurSlider->setTracking(true);
    backgroundBlurSlider->setFixedWidth(220);
    connect(backgroundBlurSlider, &QSlider::valueChanged, this, [this](int value) {
        BackgroundPreference::setBlurRadius(value);
        updateBlurValueLabel();
    });

    backgroundBlurValueLabel->setMinimumWidth(32);
    backgroundBlurValueLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    backgroundBlurValueLabel->setForegroundRole(QPalette::PlaceholderText);
    updateBlurValueLabel();

    backgroundImageThumb->setFixedSize(48, 27);
    backgroundImageThumb->setScaledContents(false);
    backgroundImageThumb->setAlignment(Qt::AlignCenter);
    for (QPushButton* button : {backgroundImagePickBtn, backgroundImageChangeBtn, backgroundImageRemoveBtn})
        button->setAutoDefault(false);
    // Pick and change do the same work; refreshBackgroundUI shows one or the other, depending on
    // whether an image is stored.
    for (QPushButton* button : {backgroundImagePickBtn, backgroundImageChangeBtn})
        connect(button, &QPushButton::clicked, this, [this] {
            // A false result leaves the mode and the controls as they were.
            if (!m_services.pickBackgroundImage(m_window))
                return;
            BackgroundPreference::setMode(BackgroundPreference::Mode::image);
            backgroundModePopup->setCurrentIndex(2);
            refreshBackgroundUI();
        });
    connect(backgroundImageRemoveBtn, &QPushButton::clicked, this, [this] {
        UserDefaults::standard().remove(BackgroundImageStore::customImageDataKey);
        // Image mode has nothing left to show once the image is removed, so it falls back to none.
        // Another active mode, such as blur, is kept.
        if (BackgroundPreference::mode() == BackgroundPreference::Mode::image) {
            BackgroundPreference::setMode(BackgroundPreference::Mode::none);
            backgroundModePopup->setCurrentIndex(0);
        }
        refreshBackgroundUI();
    });
}

void SettingsWindowController::updateBlurValueLabel()
{
    // Reads the stored radius and not the slider position, so a caller has to store a new value
    // before calling this. A radius of 12.5 is shown as "13 pt".
    backgroundBlurValueLabel->setText(
        QStringLiteral("%1 pt").arg(qint64(std::lround(BackgroundPreference::blurRadius()))));
}

// Sets up the controls, builds the rows, then refreshes once so that the page opens in the saved
// state. The rows have to exist before that refresh, which skips a row that is still null.
QWidget* SettingsWindowController::buildVideoSection()
{
    openPreviewBtn = new QPushButton(QStringLiteral("Preview Widgets…"));
    openPreviewBtn->setAutoDefault(false);
    // The widget preview is optional: when no callback is set, the button stays visible but
    // disabled, and its tooltip tells why.
    if (m_services.openWidgetPreview)
        connect(openPreviewBtn, &QPushButton::clicked, this, [this] { m_services.openWidgetPreview(); });
    else {
        openPreviewBtn->setEnabled(false);
        openPreviewBtn->setToolTip(QStringLiteral("The widget preview is not part of this build."));
    }

    configureBackgroundControls();

    // The live preview: a black frame of the camera's aspect with the status below it.
    backgroundLivePreviewContainer->setFixedSize(kPreviewSize);
    backgroundLivePreviewContainer->setAlignment(Qt::AlignCenter);
    backgroundLivePreviewContainer->setStyleSheet(QStringLiteral("background: black; border-radius: 6px;"));
    backgroundLivePreviewStatusLabel->setWordWrap(true);
    // setStatus computes the height from the label's current width, so the width is fixed before
    // the first status is set.
    backgroundLivePreviewStatusLabel->setFixedWidth(460);
    backgroundLivePreviewStatusLabel->setForegroundRole(QPalette::PlaceholderText);

    // The onboarding banner.
    backgroundOnboardingBanner->setObjectName(QStringLiteral("backgroundOnboardingBanner"));
    // A plain QWidget does not paint a style sheet background without this attribute. The object
    // name in the selector below keeps the border and fill off the banner's own label and button.
    backgroundOnboardingBanner->setAttribute(Qt::WA_StyledBackground, true);
    backgroundOnboardingBanner->setStyleSheet(
        QStringLiteral("#backgroundOnboardingBanner { background: rgba(79, 143, 247, 26); "
                       "border: 1px solid rgba(79, 143, 247, 77); border-radius: 6px; }"));
    auto* bannerText = new QLabel(QStringLiteral(
        "✨ New: pick a background below to keep your room hidden during calls — blur or a gradient template, "
        "no extra meeting-app config needed."));
    bannerText->setWordWrap(true);
    bannerText->setFixedWidth(380);
    backgroundOnboardingDismissBtn = new QPushButton(QStringLiteral("Dismiss"));
    backgroundOnboardingDismissBtn->setAutoDefault(false);
    auto* bannerLayout = new QHBoxLayout(backgroundOnboardingBanner);
    bannerLayout->setContentsMargins(10, 8, 8, 8);
    bannerLayout->setSpacing(8);
    bannerLayout->addWidget(bannerText);
    bannerLayout->addWidget(backgroundOnboardingDismissBtn, 0, Qt::AlignVCenter);
    connect(backgroundOnboardingDismissBtn, &QPushButton::clicked, this, [this] {
        UserDefaults::standard().setValue(kOnboardingDismissed, true);
        refreshBackgroundUI();
    });

    backgroundBlurLevelRow =
        hbox({new QLabel(QStringLiteral("Blur strength:")), backgroundBlurSlider, backgroundBlurValueLabel});
    backgroundImageRow = hbox(
        {backgroundImageThumb, backgroundImagePickBtn, backgroundImageChangeBtn, backgroundImageRemoveBtn});

    std::vector<QWidget*> templates;
    // Drops pointers from an earlier build before the new buttons are collected.
    backgroundCuratedButtons.clear();
    for (const CuratedBackground& background : BackgroundCuratedLibrary::all()) {
        QPushButton* button = thumbnailButton(gradientThumbnail(background));
        button->setToolTip(background.name);
        // The object name carries the background's name to the click handler. The prefix
        // "bg.curated." has 11 characters, so mid(11) turns "bg.curated.Dusk" into "Dusk"; a
        // change to the prefix needs a new offset.
        button->setObjectName(QStringLiteral("bg.curated.") + background.name);
        connect(button, &QPushButton::clicked, this,
                [this, button] { curatedBackgroundClicked(button->objectName().mid(11)); });
        backgroundCuratedButtons.push_back(button);
        templates.push_back(button);
    }
    backgroundCuratedRow = hbox({caption(QStringLiteral("Templates:")), hbox(templates, 6)});
    // Starts without buttons; refreshRecentsStrip fills it when image mode is active.
    backgroundRecentsRow = hbox(std::vector<QWidget*>{});

    QWidget* modeRow = hbox({new QLabel(QStringLiteral("Background:")), backgroundModePopup});
    refreshBackgroundUI();

    return wrapSection({
        sectionHeading(QStringLiteral("Virtual Camera Output")),
        highResCheckbox,
        sectionHint(QStringLiteral("Default is 1280×720 (720p). Toggle on for 1920×1080 — sharper widget "
                                   "text on 1:1 calls; uses ~2× CPU "
                                   "during compositing. Restart your camera app (Zoom, Teams, etc.) after "
                                   "toggling so it picks up the "
                                   "new format.")),
        openPreviewBtn,
        sectionHint(QStringLiteral(
            "Opens a self-view window so you can see exactly what call participants see — your face + your "
            "composited public widgets. Closing the window turns the camera off again, unless a meeting "
            "is using it.")),
        sectionHeading(QStringLiteral("Background")),
        backgroundOnboardingBanner,
        backgroundLivePreviewContainer,
        backgroundLivePreviewStatusLabel,
        modeRow,
        backgroundBlurLevelRow,
        backgroundCuratedRow,
        backgroundRecentsRow,
        backgroundImageRow,
        sectionHint(QStringLiteral(
            "When on, kestrelon replaces your background in the outgoing video so widgets stay visible. Turn "
            "off "
            "your meeting app's blur or virtual background (Zoom, Teams, Meet) when this is on — running "
            "both "
            "stacks them and hides widgets again. Runs entirely on this computer; no video data leaves the "
            "device for this feature.")),
    });
}

// Brings the background controls in line with the stored mode and image. It changes no preference,
// so it can be called after any change, in whatever order the values were stored.
void SettingsWindowController::refreshBackgroundUI()
{
    using Mode = BackgroundPreference::Mode;
    const Mode mode = BackgroundPreference::mode();
    backgroundModePopup->setCurrentIndex(int(mode));
    // The banner is meant for users with no background: choosing a mode hides it, and going back
    // to none shows it again unless it was dismissed.
    backgroundOnboardingBanner->setVisible(mode == Mode::none &&
                                           !UserDefaults::standard().boolForKey(kOnboardingDismissed));
    if (backgroundBlurLevelRow)
        backgroundBlurLevelRow->setVisible(mode == Mode::blur);
    if (backgroundImageRow)
        backgroundImageRow->setVisible(mode == Mode::image);
    if (backgroundCuratedRow)
        backgroundCuratedRow->setVisible(mode == Mode::image);
    if (backgroundRecentsRow) {
        // Hidden first, because refreshRecentsStrip makes the row visible again only when there
        // are recent images.
        backgroundRecentsRow->setVisible(false);
        if (mode == Mode::image)
            refreshRecentsStrip();
    }
    // With no image the row shows just the pick button; with one it shows the thumbnail, change
    // and remove.
    const bool hasImage = BackgroundImageStore::hasCustomImage();
    backgroundImagePickBtn->setVisible(!hasImage);
    backgroundImageThumb->setVisible(hasImage);
    backgroundImageChangeBtn->setVisible(hasImage);
    backgroundImageRemoveBtn->setVisible(hasImage);
    QPixmap thumb;
    if (hasImage)
        if (const auto data = BackgroundImageStore::customImage())
            thumb.loadFromData(*data);
    // If the stored bytes are absent or can't be decoded, the null pixmap clears the old
    // thumbnail. Otherwise the image is fitted into 48×27: a 4:3 picture becomes 36×27.
    backgroundImageThumb->setPixmap(
        thumb.isNull() ? QPixmap() : thumb.scaled(48, 27, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // Showing or hiding rows changes the height the page needs. The window is refitted only while
    // the video section is registered and current, so a refresh can't resize it around another
    // page.
    if (m_window && m_sectionViews.count(Section::video) && m_currentSection == Section::video)
        fitWindowToSection();
}

// Rebuilds the strip from the stored list. An empty list hides the row and leaves its old
// contents, which are cleared the next time there is something to show.
void SettingsWindowController::refreshRecentsStrip()
{
    if (!backgroundRecentsRow)
        return;
    const QList<QByteArray> recents = BackgroundImageStore::recentJPEGs();
    if (recents.isEmpty()) {
        backgroundRecentsRow->setVisible(false);
        return;
    }
    backgroundRecentsRow->setVisible(true);
    QLayout* layout = backgroundRecentsRow->layout();
    // Taking items from the front until none is left also removes the trailing stretch, which has
    // no widget, so the first delete does nothing for it. The widgets are deleted separately
    // because a layout item does not own its widget.
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->addWidget(caption(QStringLiteral("Recent:")));
    for (int index = 0; index < recents.size(); ++index) {
        QPixmap pixmap;
        if (!pixmap.loadFromData(recents[index]))
            continue; // an undecodable entry gets no button; the others keep their indexes
        QPushButton* button = thumbnailButton(pixmap);
        button->setToolTip(QStringLiteral("Recent pick"));
        button->setProperty("recentIndex", index);
        connect(button, &QPushButton::clicked, this, [this, index] { recentBackgroundClicked(index); });
        layout->addWidget(button);
    }
    // The cast holds because hbox gives every row a QHBoxLayout. The stretch was removed with the
    // old items and has to be added again to keep the buttons to the left.
    static_cast<QHBoxLayout*>(layout)->addStretch(1);
}

// Finds the template by name, renders it at 1280×720 and stores it as the custom image. Names act
// as keys, so with duplicates the first match is used.
void SettingsWindowController::curatedBackgroundClicked(const QString& name)
{
    for (const CuratedBackground& background : BackgroundCuratedLibrary::all()) {
        if (background.name != name)
            continue;
        const auto bytes = BackgroundCuratedLibrary::jpegBytes(background, QSizeF(1280, 720));
        // Leaves the loop for the error log below, which an unknown name also reaches. The mode is
        // left unchanged in both cases.
        if (!bytes)
            break;
        BackgroundImageStore::importJPEGBytes(*bytes, QStringLiteral("curated.") + name);
        BackgroundPreference::setMode(BackgroundPreference::Mode::image);
        refreshBackgroundUI();
        settingsLogger().notice(QStringLiteral("Background curated → %1").arg(name));
        return;
    }
    settingsLogger().error(
        QStringLiteral("curatedBackgroundClicked: failed to render curated bg %1").arg(name));
}

// Makes an earlier image the current one again. The list is read afresh, so the index is checked
// against its present length and not the length when the button was made.
void SettingsWindowController::recentBackgroundClicked(int index)
{
    const QList<QByteArray> recents = BackgroundImageStore::recentJPEGs();
    if (index < 0 || index >= recents.size())
        return;
    // The mode changes only after a successful import, so a failure keeps the background in use.
    if (!BackgroundImageStore::importJPEGBytes(recents[index], QStringLiteral("recent.%1").arg(index)))
        return;
    BackgroundPreference::setMode(BackgroundPreference::Mode::image);
    refreshBackgroundUI();
}

// The live preview reads our own camera as one more consumer, on a reader thread; the frames
// are shown on the main thread. The self consumer is registered only around a real run, so the
// meeting-state monitor's count stays balanced however often start and stop are called.
void SettingsWindowController::backgroundLivePreviewStart()
{
    // A set client marks a running preview, so a repeated start does nothing.
    if (m_previewClient)
        return;
    std::optional<platform::CameraDeviceClient::DeviceInfo> camera;
    // The first device whose name contains the text, in upper or lower case, is taken.
    for (const auto& device : platform::CameraDeviceClient::devices(m_services.cameraDeviceDirectory,
                                                                    std::chrono::milliseconds(1000)))
        if (device.name.contains(QLatin1String("kestrelon"), Qt::CaseInsensitive)) {
            camera = device;
            break;
        }
    if (!camera) {
        setStatus(backgroundLivePreviewStatusLabel,
                  QStringLiteral(
                      "Live preview unavailable — kestrelon Virtual Camera is not running yet. It starts "
                      "with kestrelon; if it stays missing, run the diagnostics from the tray menu."),
                  QStringLiteral("#8a5300")); // a dark amber: 4.5:1 on a light window
        return;
    }
    QString error;
    std::unique_ptr<platform::CameraDeviceClient> client =
        platform::CameraDeviceClient::connect(camera->socketPath, &error);
    // On failure the local client is destroyed on return and m_previewClient stays null, so a
    // later start can try again.
    if (!client || !client->startStream(&error)) {
        setStatus(backgroundLivePreviewStatusLabel, QStringLiteral("Couldn't open live preview — ") + error,
                  QStringLiteral("#b42318"));
        return;
    }
    // The client moves into the member before the thread starts, because the reader takes a raw
    // pointer from it.
    m_previewClient = std::move(client);
    // Each run gets a flag of its own. Frames still queued from an earlier run hold that run's
    // flag, which stays false, so they can't show up in the new one.
    m_previewReading = std::make_shared<std::atomic<bool>>(true);
    std::weak_ptr<bool> alive = m_alive;
    m_previewReader = std::thread([this, reading = m_previewReading, client = m_previewClient.get(), alive] {
        while (reading->load()) {
            // The 100 ms limit lets the loop look at the flag again even when no frame arrives, so
            // stop does not wait long in join.
            auto frame = client->nextFrame(std::chrono::milliseconds(100));
            if (!frame || !reading->load())
                continue;
            // Scaling happens on the reader thread to spare the main one. Expanding covers the
            // whole container: a 640×480 frame becomes 360×270, and showPreviewFrame cuts off the
            // excess.
            QImage image =
                frame->image.scaled(kPreviewSize, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            // The reader is joined before the controller goes; alive guards frames still queued.
            QMetaObject::invokeMethod(
                qApp,
                [this, image = std::move(image), reading, alive] {
                    // Runs on the main thread, maybe after a stop. The alive test comes first, as
                    // this may be used only while the controller exists; the flag test keeps a
                    // late frame from painting over a cleared preview.
                    if (!alive.lock() || !reading->load())
                        return;
                    showPreviewFrame(image);
                },
                Qt::QueuedConnection);
        }
    });
    if (m_services.incrementSelfStreamConsumer)
        m_services.incrementSelfStreamConsumer();
    setStatus(
        backgroundLivePreviewStatusLabel,
        QStringLiteral("Live preview — what call participants see. Camera is on while this tab is open."));

    // Observes only while a preview is wanted: a meeting that enters the foreground phase ends it,
    // and stop drops the observer.
    if (!m_meetingObserver.isActive()) {
        m_meetingObserver = platform::NotificationCenter::defaultCenter().addObserver(
            QStringLiteral("kestrelonMeetingStateChanged"), [this](const platform::Notification& note) {
                if (note.userInfo.value(QStringLiteral("phase")).toString() == QLatin1String("foreground"))
                    backgroundLivePreviewStop();
            });
    }
}

void SettingsWindowController::showPreviewFrame(const QImage& frame)
{
    // Aspect fill: the centre of the frame, cropped to the container.
    const QRect crop(
        QPoint((frame.width() - kPreviewSize.width()) / 2, (frame.height() - kPreviewSize.height()) / 2),
        kPreviewSize);
    backgroundLivePreviewContainer->setPixmap(QPixmap::fromImage(frame.copy(crop)));
    ++m_previewFramesShown;
}

// Ends a run and clears the preview area. Without a run it still clears the picture, observer and
// status, which also removes a message left by a failed start.
void SettingsWindowController::backgroundLivePreviewStop()
{
    if (m_previewClient) {
        // The order matters: the flag ends the loop, join waits until the reader no longer uses
        // the client, and only then is the stream stopped and the client released. The reader
        // posts frames without waiting for the main thread, so joining from there can't deadlock.
        // Joining also leaves m_previewReader free for the next start, since assigning to a
        // joinable std::thread terminates the program.
        m_previewReading->store(false);
        if (m_previewReader.joinable())
            m_previewReader.join();
        m_previewClient->stopStream();
        m_previewClient->disconnect();
        m_previewClient.reset();
        if (m_services.decrementSelfStreamConsumer)
            m_services.decrementSelfStreamConsumer();
    }
    if (backgroundLivePreviewContainer)
        backgroundLivePreviewContainer->setPixmap(QPixmap());
    m_meetingObserver.reset();
    if (backgroundLivePreviewStatusLabel)
        setStatus(backgroundLivePreviewStatusLabel, QString());
}
