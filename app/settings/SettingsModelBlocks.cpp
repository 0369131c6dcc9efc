/*
 * Builds the pickers for the local language model and the speech model and runs their status
 * queries, downloads and deletions. Both follow one path: a radio click stores the preference, a
 * background task asks the model process for the status, and the reply returns to the main thread,
 * where it sets the label, the button text and the action of the next click. Downloads take the
 * same route, with a monitor feeding the progress bar while the request is pending. Widgets are
 * touched on the main thread only, and the m_alive token drops results that arrive after the
 * controller is gone.
 */
#include "LocalModelProtocol.h"
#include "LocalModelStops.h"
#include "MLSupervisor.h"
#include "ModelDownloadProgressMonitor.h"
#include "SettingsLog.h"
#include "SettingsWindowController.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

namespace {

// Free bytes wanted on top of the language model's own download size. The speech model is checked
// against requiredDiskBytes instead.
constexpr qint64 kDiskMargin = 200000000;

// Returns a widget without a parent, which the caller must place. Adding the views makes them its
// children, so they live and die with it, and parentWidget() of a view then gives this widget,
// which refitPrivacySection relies on.
QWidget* stack(Qt::Orientation orientation, const std::vector<QWidget*>& views, int spacing,
               int leftInset = 0)
{
    auto* widget = new QWidget;
    QBoxLayout* layout = orientation == Qt::Vertical ? static_cast<QBoxLayout*>(new QVBoxLayout(widget))
                                                     : static_cast<QBoxLayout*>(new QHBoxLayout(widget));
    layout->setContentsMargins(leftInset, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* view : views)
        layout->addWidget(view, 0, orientation == Qt::Vertical ? Qt::AlignLeft : Qt::AlignVCenter);
    // Without the stretch, a row wider than its views would spread them apart.
    if (orientation == Qt::Horizontal)
        layout->addStretch(1);
    return widget;
}

void smallerFont(QWidget* widget, double factor)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    widget->setFont(font);
}

// Runs a request to a model process and returns its reply, or the error's description.
template <typename Reply, typename Request>
std::optional<Reply> request(MLSupervisor& supervisor, const QString& kind, const Request& payload,
                             double timeout, QString* error)
{
    // ensureRunning sits inside the try so that a process that fails to start is reported like a
    // failed request. The calling thread waits for the reply, which is why the callers here go
    // through runInBackground.
    try {
        supervisor.ensureRunning();
        return supervisor.sendRequest<Reply>(kind, payload, timeout);
    } catch (const MLSupervisorError& e) {
        *error = e.errorDescription();
    } catch (const MLDecodingError& e) {
        *error = e.localizedDescription();
    } catch (const MLEncodingError& e) {
        *error = e.localizedDescription();
    }
    // Reached only from one of the handlers, so an empty result comes with *error filled in.
    // Exceptions of other types pass through to the caller.
    return std::nullopt;
}

// Runs fn on the main thread unless the controller is gone by then.
void onMain(std::weak_ptr<bool> alive, std::function<void()> fn)
{
    // The context object is qApp because the controller may be gone when the event is delivered.
    // The token is tested at that moment rather than on posting, and the weak pointer does not
    // itself keep the token alive. Being queued, fn never runs inside this call, even when it is
    // made on the main thread.
    QMetaObject::invokeMethod(
        qApp,
        [alive = std::move(alive), fn = std::move(fn)] {
            if (alive.lock())
                fn();
        },
        Qt::QueuedConnection);
}

// Counts decimal gigabytes: 4370000000 bytes become "4.37 GB". The format must hold exactly one
// conversion, for a double.
QString gigabytes(qint64 bytes, const char* format = "%.2f GB")
{
    return QString::asprintf(format, double(bytes) / 1e9);
}

// The bar counts in thousandths, so its range has to be 0 to 1000. The bar truncates while the
// label rounds: 0.4567 sets the bar to 456 and the label to "46%".
void applyProgress(QProgressBar* bar, QLabel* percent, double fraction)
{
    bar->setValue(int(fraction * 1000));
    percent->setText(QString::asprintf("%.0f%%", fraction * 100));
}

// The stop of a model the local model process kept dying on, if any.
std::optional<LocalModelStops::Stop> stopOf(const std::optional<QString>& modelPath)
{
    // A model without an expected path cannot be looked up and counts as not stopped.
    return modelPath ? LocalModelStops::shared().stopFor(*modelPath) : std::nullopt;
}

} // namespace

// Turns the raw error into a sentence for the status label by searching for known phrases. It uses
// no widgets or members, which lets the download tasks call it off the main thread. The first
// matching group wins, so a text with both "sha256" and "timeout" is reported as a verification
// failure.
QString SettingsWindowController::classifyDownloadError(const QString& localizedDescription)
{
    // The text is lowercased once, so the phrases below must be written in lower case. "No space
    // left on device" then matches the first group.
    const QString text = localizedDescription.toLower();
    const auto has = [&](const char* a, const char* b) {
        return text.contains(QLatin1String(a)) || text.contains(QLatin1String(b));
    };
    if (has("no space left", "disk full"))
        return QStringLiteral("Download failed: not enough free disk space.");
    if (has("sha256", "size mismatch"))
        return QStringLiteral(
            "Download failed: file verification failed. Try again — this is usually transient.");
    if (has("unexpected eof", "connection reset"))
        return QStringLiteral(
            "Download failed: connection dropped. The download will retry from where it left off "
            "when you click Download again.");
    if (has("timeout", "deadline exceeded"))
        return QStringLiteral("Download failed: timed out. Try again on a faster connection.");

    // An unrecognised error is shown in its own words, in the original case.
    QString description = localizedDescription.trimmed();
    // Cut at 140 user-perceived characters, never inside one.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, description);
    int characters = 0;
    qsizetype position = 0;
    while (characters < 140 && finder.toNextBoundary() != -1) {
        position = finder.position();
        ++characters;
    }
    // The second test spares a text of exactly 140 characters, where the position has reached the
    // end. With 141 characters the position falls short of the size, so the text is cut and gets
    // the ellipsis. An empty text ends the loop at once and leaves only the prefix.
    if (characters == 140 && position < description.size())
        description = description.left(position) + QStringLiteral("…");
    return QStringLiteral("Download failed: ") + description;
}

// The progress rows come and go: the window follows while the page is shown.
void SettingsWindowController::refitPrivacySection()
{
    // A row whose bar is hidden takes no room at all.
    if (QWidget* row = localAIDownloadProgressBar->parentWidget())
        row->setVisible(!localAIDownloadProgressBar->isHidden());
    // isHidden() reports the bar's own hidden flag. isVisible() would also be false because the
    // row is hidden, so a row once hidden would never come back.
    if (QWidget* row = whisperDownloadProgressBar->parentWidget())
        row->setVisible(!whisperDownloadProgressBar->isHidden());
    // Resizing for this page while another one is shown would fit the window to the wrong content.
    if (m_currentSection == Section::privacy && sectionView(Section::privacy))
        fitWindowToSection();
}

// ----- The local language model -----

QWidget* SettingsWindowController::buildLocalAIModelPicker()
{
    // The memory size only chooses the recommendation badge; it does not disable any model.
    const qint64 memory = m_services.installedRAMmib();
    // Emptied first so that a refresh cannot reach widgets of an earlier build.
    localAIModelMetadataLabels.clear();
    localAIModelDeleteButtons.clear();
    localAIModelRadios.clear();
    m_localAIRadioGroup = new QButtonGroup(this);
    m_localAIRadioGroup->setExclusive(true);
    std::vector<QWidget*> rows;
    // The button id is the model's index in allCases, which the click handler uses to find the
    // model again. The loop must therefore keep the order of allCases.
    int index = 0;
    for (LocalAIModelPreference::Case model : LocalAIModelPreference::allCases) {
        const QString badge = LocalAIModelPreference::recommendationBadge(model, memory);
        QString title = LocalAIModelPreference::displayName(model) + QStringLiteral(" — ") +
                        LocalAIModelPreference::sizeLabel(model) + QStringLiteral("  ·  ") +
                        LocalAIModelPreference::tagline(model);
        if (!badge.isEmpty())
            title += QStringLiteral("  ·  ") + badge;
        auto* radio = new QRadioButton(title);
        radio->setChecked(model == LocalAIModelPreference::current());
        m_localAIRadioGroup->addButton(radio, index++);
        localAIModelRadios.push_back(radio);
        rows.push_back(radio);
        rows.push_back(buildLocalAIModelMetadataRow(model));
    }
    // idClicked reports clicks, not setChecked, so marking the current model above stores nothing.
    // The guard admits ids 0 to 2: a model at index 3 would get a radio button whose clicks are
    // dropped here.
    connect(m_localAIRadioGroup, &QButtonGroup::idClicked, this, [this](int tag) {
        if (tag < 0 || tag > 2)
            return;
        const auto model = LocalAIModelPreference::allCases[std::size_t(tag)];
        // Stored before the refreshes, because both of them read current().
        LocalAIModelPreference::setCurrent(model);
        settingsLogger().notice(
            QStringLiteral("Local AI model set to %1").arg(LocalAIModelPreference::rawValue(model)));
        refreshLocalAIStatus();
        refreshLocalAIModelMetadata();
    });
    localAIDownloadBtn->setAutoDefault(false);
    smallerFont(localAIDownloadPercentLabel, 0.85);
    localAIDownloadPercentLabel->setForegroundRole(QPalette::PlaceholderText);

    QWidget* block = stack(
        Qt::Vertical,
        {stack(Qt::Vertical, rows, 2), stack(Qt::Horizontal, {localAIStatusLabel, localAIDownloadBtn}, 12),
         stack(Qt::Horizontal, {localAIDownloadProgressBar, localAIDownloadPercentLabel}, 8)},
        8);
    // Has to come after the stack calls, which make the row the parent of the bar. Called earlier,
    // it would not find the row to hide.
    refitPrivacySection();
    // The status arrives later from the background, while the metadata rows are filled before this
    // method returns.
    refreshLocalAIStatus();
    refreshLocalAIModelMetadata();
    // A model stopped for crashing its process, or let go again, shows in its row and status.
    m_modelStopsObserver = platform::NotificationCenter::defaultCenter().addObserver(
        kestrelonLocalModelStopsChanged, [this](const platform::Notification&) {
            // The notification's content is not looked at, so a change to either kind of model
            // refreshes both pickers.
            refreshLocalAIModelMetadata();
            refreshLocalAIStatus();
            refreshWhisperModelStatus();
        });
    return block;
}

// Makes the small line under a radio button, indented by 22 pixels. The label starts empty; both
// widgets are registered under the model's raw value so that refreshLocalAIModelMetadata can fill
// them in later.
QWidget* SettingsWindowController::buildLocalAIModelMetadataRow(LocalAIModelPreference::Case model)
{
    const QString id = LocalAIModelPreference::rawValue(model);
    auto* label = new QLabel;
    smallerFont(label, 0.85);
    label->setForegroundRole(QPalette::PlaceholderText);
    auto* remove = new QPushButton(QStringLiteral("Delete"));
    remove->setObjectName(id);
    remove->setAutoDefault(false);
    // Hidden explicitly so that showing the row does not show the button too. It appears once the
    // model takes up disk space.
    remove->hide();
    // The id is captured by value because the click comes long after this method has returned.
    connect(remove, &QPushButton::clicked, this, [this, id] { localAIModelDeleteClicked(id); });
    localAIModelMetadataLabels.insert(id, label);
    localAIModelDeleteButtons.insert(id, remove);
    return stack(Qt::Horizontal, {label, remove}, 8, 22);
}

// Brings each row in line with the disk usage, the recorded stops and the current choice, without
// asking the model process. An id with no registered widget yields a null pointer, hence the
// checks on label and remove.
void SettingsWindowController::refreshLocalAIModelMetadata()
{
    for (LocalAIModelPreference::Case model : LocalAIModelPreference::allCases) {
        const QString id = LocalAIModelPreference::rawValue(model);
        const qint64 bytes = LocalAIModelPreference::diskUsageBytes(model);
        QLabel* label = localAIModelMetadataLabels.value(id);
        QPushButton* remove = localAIModelDeleteButtons.value(id);
        if (label) {
            // 4370000000 bytes read "4.37 GB on disk". A leftover of 3000000 bytes reads "0.00 GB
            // on disk" but still counts as present, so it can be deleted below.
            QString text = bytes < 1 ? QStringLiteral("Not downloaded") : gigabytes(bytes, "%.2f GB on disk");
            const auto stop = stopOf(LocalAIModelPreference::expectedPath(model));
            if (stop)
                text += QStringLiteral("  ·  Stopped: ") + stop->brief();
            label->setText(text);
            label->setToolTip(stop ? stop->reason() : QString());
        }
        if (!remove)
            continue;
        remove->setVisible(bytes >= 1);
        const bool isCurrent = model == LocalAIModelPreference::current();
        // The current model keeps its button visible but disabled, so that the tooltip can say
        // what to do first.
        remove->setEnabled(!isCurrent);
        remove->setToolTip(isCurrent ? QStringLiteral("Switch to a different model first to delete this one")
                                     : QString());
    }
}

// Asks the model process whether the current model is available. The model, the supervisor and the
// token are taken here, before the work moves to the background; the model travels with the reply
// so that applyLocalAIStatus can tell whether it is still the chosen one. The supervisor is held
// by plain pointer and must outlive the task.
void SettingsWindowController::refreshLocalAIStatus()
{
    const LocalAIModelPreference::Case model = LocalAIModelPreference::current();
    MLSupervisor* supervisor = &llama();
    std::weak_ptr<bool> alive = m_alive;
    runInBackground([this, supervisor, model, alive] {
        QString error;
        auto reply = request<MLModelStatusResponse>(
            *supervisor, QStringLiteral("model_status"),
            MLModelStatusRequest{LocalAIModelPreference::rawValue(model)}, 15, &error);
        if (!reply)
            settingsLogger().notice(QStringLiteral("Local AI status query failed: %1").arg(error));
        // Posted even without a reply: applyLocalAIStatus turns an empty one into "Retry" and
        // enables the button that the click had disabled.
        onMain(alive, [this, reply, model] { applyLocalAIStatus(reply, model); });
    });
}

// Shows one of five states. Each branch sets the label, the button text and m_localAIButtonAction
// together, so that a click does what the button says; a new branch must set all three.
void SettingsWindowController::applyLocalAIStatus(const std::optional<MLModelStatusResponse>& reply,
                                                  LocalAIModelPreference::Case pref)
{
    // A late reply for a model the user has left would describe the wrong model.
    if (pref != LocalAIModelPreference::current())
        return;
    const QString name = LocalAIModelPreference::displayName(pref);
    const QString size = LocalAIModelPreference::sizeLabel(pref);
    const std::optional<qint64> free = m_services.availableDiskBytes();
    // Only the stopped state has a tooltip, so that of an earlier state is cleared first.
    localAIStatusLabel->setToolTip(QString());
    // Tested first because the branches below read through reply.
    if (!reply) {
        localAIStatusLabel->setText(QStringLiteral("Model status unknown — check network."));
        localAIDownloadBtn->setText(QStringLiteral("Retry"));
        m_localAIButtonAction = ModelButtonAction::statusQuery;
    } else if (const auto stop = stopOf(LocalAIModelPreference::expectedPath(pref));
               reply->available && stop) {
        // Takes precedence over "ready", since a stopped model is still reported as available. If
        // a model with a recorded stop is not available, the download branches apply instead.
        localAIStatusLabel->setText(name + QStringLiteral(" stopped after %1 crashes.").arg(stop->crashes));
        localAIStatusLabel->setToolTip(stop->reason());
        localAIDownloadBtn->setText(QStringLiteral("Re-check"));
        m_localAIButtonAction = ModelButtonAction::statusQuery;
    } else if (reply->available) {
        localAIStatusLabel->setText(name + QStringLiteral(" is downloaded and ready."));
        localAIDownloadBtn->setText(QStringLiteral("Re-check"));
        m_localAIButtonAction = ModelButtonAction::statusQuery;
    } else if (free && *free < LocalAIModelPreference::downloadBytes(pref) + kDiskMargin) {
        // With a download of 4000000000 bytes the limit is 4200000000, so 4100000000 free bytes
        // lead here and show "only 4.1 GB free". This is a warning, not a bar: the button still
        // starts the download. When the free space is unknown, the plain download offer below is
        // shown.
        localAIStatusLabel->setText(
            QStringLiteral("Not enough free disk for %1 (%2 needed, only %3 GB free).")
                .arg(name, size, QString::asprintf("%.1f", double(*free) / 1e9)));
        localAIDownloadBtn->setText(QStringLiteral("Download anyway"));
        m_localAIButtonAction = ModelButtonAction::download;
    } else {
        localAIStatusLabel->setText(name + QStringLiteral(" not downloaded yet."));
        localAIDownloadBtn->setText(QStringLiteral("Download (%1)").arg(size));
        m_localAIButtonAction = ModelButtonAction::download;
    }
    localAIDownloadBtn->setEnabled(true);
}

void SettingsWindowController::localAIDownloadClicked()
{
    // "Retry" and "Re-check" ask again; only a Download button fetches gigabytes.
    if (m_localAIButtonAction == ModelButtonAction::statusQuery) {
        // Blocks further clicks until a reply is applied. If the user switches models meanwhile,
        // this reply is dropped, but the query started by the radio click enables the button
        // again.
        localAIDownloadBtn->setEnabled(false);
        refreshLocalAIStatus();
        return;
    }
    startLocalAIDownload();
}

// Shows the progress row, starts a monitor and sends a single download request from the
// background. The model is fixed here, so choosing another one during the transfer does not change
// what is fetched. Both outcomes come back through onMain to stop the monitor and hide the row.
void SettingsWindowController::startLocalAIDownload()
{
    const LocalAIModelPreference::Case model = LocalAIModelPreference::current();
    const QString id = LocalAIModelPreference::rawValue(model);
    localAIDownloadBtn->setEnabled(false);
    localAIStatusLabel->setText(
        QStringLiteral("Downloading %1 (%2)…")
            .arg(LocalAIModelPreference::displayName(model), LocalAIModelPreference::sizeLabel(model)));
    // Reset before showing, or the bar would open with the last value of an earlier download.
    applyProgress(localAIDownloadProgressBar, localAIDownloadPercentLabel, 0);
    localAIDownloadProgressBar->show();
    localAIDownloadPercentLabel->show();
    refitPrivacySection();
    // Without an expected path there is nothing to monitor: the download still runs, but the bar
    // stays at 0%.
    if (const auto path = LocalAIModelPreference::expectedPath(model)) {
        // QPointer turns null when its widget is destroyed, so a late progress call finds nothing
        // to update.
        QPointer<QProgressBar> bar = localAIDownloadProgressBar;
        QPointer<QLabel> percent = localAIDownloadPercentLabel;
        // An earlier monitor still running would write to the same bar as the new one.
        if (m_localAIDownloadMonitor)
            m_localAIDownloadMonitor->stop();
        // The request answers only once, at the end, so progress in between comes from this
        // monitor, which gets the path of the partial file and the expected size.
        m_localAIDownloadMonitor = ModelDownloadProgressMonitor::create(
            *path + QStringLiteral(".partial"), LocalAIModelPreference::downloadBytes(model),
            [bar, percent](double fraction) {
                if (bar && percent)
                    applyProgress(bar, percent, fraction);
            },
            *m_services.clock);
        m_localAIDownloadMonitor->start();
    }
    MLSupervisor* supervisor = &llama();
    std::weak_ptr<bool> alive = m_alive;
    runInBackground([this, supervisor, id, alive] {
        QString error;
        // The limit is 5400 against 15 for a status query, because this one request spans the
        // whole transfer.
        const auto reply = request<MLModelDownloadResponse>(*supervisor, QStringLiteral("model_download"),
                                                            MLModelDownloadRequest{id}, 5400, &error);
        if (!reply) {
            settingsLogger().error(QStringLiteral("Local AI model %1 download failed: %2").arg(id, error));
            const QString message = classifyDownloadError(error);
            onMain(alive, [this, message] {
                // The monitor is null when the model had no expected path.
                if (m_localAIDownloadMonitor)
                    m_localAIDownloadMonitor->stop();
                m_localAIDownloadMonitor.reset();
                localAIDownloadProgressBar->hide();
                localAIDownloadPercentLabel->hide();
                refitPrivacySection();
                // The message is set directly. A status refresh here would soon replace the reason
                // for the failure with "not downloaded yet".
                localAIStatusLabel->setText(message);
                // No status query follows a failure, so the button must be enabled here. Its
                // action is left alone, so a click normally tries the download again.
                localAIDownloadBtn->setEnabled(true);
            });
            return;
        }
        settingsLogger().notice(QStringLiteral("Local AI model %1 downloaded: %2 bytes in %3ms")
                                    .arg(id)
                                    .arg(reply->bytes_downloaded)
                                    .arg(reply->elapsed_ms));
        onMain(alive, [this] {
            if (m_localAIDownloadMonitor)
                m_localAIDownloadMonitor->stop();
            m_localAIDownloadMonitor.reset();
            localAIDownloadProgressBar->hide();
            localAIDownloadPercentLabel->hide();
            refitPrivacySection();
            // The button is still disabled at this point; the status reply enables it and changes
            // it to "Re-check". The metadata refresh then shows the size on disk.
            refreshLocalAIStatus();
            refreshLocalAIModelMetadata();
        });
    });
}

// Deletes a model after the user confirms. An unknown id and the model in use are turned away here
// as well, so the rule does not depend on the button being disabled.
void SettingsWindowController::localAIModelDeleteClicked(const QString& modelID)
{
    const auto model = LocalAIModelPreference::fromRawValue(modelID);
    if (!model || *model == LocalAIModelPreference::current())
        return;
    const qint64 bytes = LocalAIModelPreference::diskUsageBytes(*model);
    const int answer = m_services.presentAlert(
        {SettingsAlert::Style::warning,
         QStringLiteral("Delete %1?").arg(LocalAIModelPreference::displayName(*model)),
         QStringLiteral("Frees %1 of disk space. You can re-download anytime from this picker.")
             .arg(bytes < 1 ? QString() : gigabytes(bytes)),
         {QStringLiteral("Delete"), QStringLiteral("Cancel")},
         true});
    // The answer is the index of the chosen button in the list above, where 0 is "Delete". Any
    // other value leaves the files alone, so the order of that list matters.
    if (answer != 0)
        return;
    const bool removed = LocalAIModelPreference::deleteFromDisk(*model);
    settingsLogger().notice(QStringLiteral("Local AI model delete %1: %2").arg(modelID, boolText(removed)));
    // Refreshed whether or not the deletion worked, so the rows show what is really on disk. The
    // current model's status is asked for again too, because the freed space may now be enough to
    // download it.
    refreshLocalAIStatus();
    refreshLocalAIModelMetadata();
}

// ----- The speech model -----

QWidget* SettingsWindowController::buildWhisperModelPicker()
{
    whisperModelRadios.clear();
    m_whisperRadioGroup = new QButtonGroup(this);
    m_whisperRadioGroup->setExclusive(true);
    std::vector<QWidget*> radios;
    // As in the language picker, the id is the index in allCases and leads the click handler back
    // to the model.
    int index = 0;
    for (WhisperModelPreference::Case model : WhisperModelPreference::allCases) {
        auto* radio = new QRadioButton(WhisperModelPreference::displayName(model) + QStringLiteral(" — ") +
                                       WhisperModelPreference::sizeLabel(model) + QStringLiteral("  ·  ") +
                                       WhisperModelPreference::tagline(model));
        radio->setChecked(model == WhisperModelPreference::current());
        m_whisperRadioGroup->addButton(radio, index++);
        whisperModelRadios.push_back(radio);
        radios.push_back(radio);
    }
    connect(m_whisperRadioGroup, &QButtonGroup::idClicked, this, [this](int tag) {
        if (tag < 0 || tag > 2)
            return;
        const auto model = WhisperModelPreference::allCases[std::size_t(tag)];
        // Must come before the refresh, which queries whichever model is current.
        WhisperModelPreference::setCurrent(model);
        settingsLogger().notice(QStringLiteral("Whisper model preference set to %1")
                                    .arg(WhisperModelPreference::rawValue(model)));
        refreshWhisperModelStatus();
    });
    smallerFont(whisperModelStatusLabel, 0.9);
    whisperModelStatusLabel->setForegroundRole(QPalette::PlaceholderText);
    smallerFont(whisperDownloadPercentLabel, 0.85);
    whisperDownloadPercentLabel->setForegroundRole(QPalette::PlaceholderText);
    whisperModelDownloadBtn->setAutoDefault(false);
    // The button is a member that this method did not create, so building the picker again with
    // the same button would make each click count twice.
    connect(whisperModelDownloadBtn, &QPushButton::clicked, this,
            &SettingsWindowController::whisperModelDownloadClicked);

    QWidget* block =
        stack(Qt::Vertical,
              {stack(Qt::Vertical, radios, 4),
               stack(Qt::Horizontal, {whisperModelStatusLabel, whisperModelDownloadBtn}, 12),
               stack(Qt::Horizontal, {whisperDownloadProgressBar, whisperDownloadPercentLabel}, 8)},
              8);
    // Needs the row made by stack just above, since it hides the row through the bar's parent.
    refitPrivacySection();
    refreshWhisperModelStatus();
    return block;
}

// Same route as refreshLocalAIStatus, but through the supervisor of the speech process. Besides
// the picker and its button, a finished download and a change in the recorded stops lead here.
void SettingsWindowController::refreshWhisperModelStatus()
{
    const WhisperModelPreference::Case model = WhisperModelPreference::current();
    MLSupervisor* supervisor = &whisper();
    std::weak_ptr<bool> alive = m_alive;
    runInBackground([this, supervisor, model, alive] {
        QString error;
        auto reply = request<MLModelStatusResponse>(
            *supervisor, QStringLiteral("model_status"),
            MLModelStatusRequest{WhisperModelPreference::rawValue(model)}, 15, &error);
        if (!reply)
            settingsLogger().notice(QStringLiteral("Whisper status query failed: %1").arg(error));
        onMain(alive, [this, reply, model] { applyWhisperModelStatus(reply, model); });
    });
}

// Mirrors applyLocalAIStatus and also records the result in m_speechModelState for the
// transcription warning.
void SettingsWindowController::applyWhisperModelStatus(const std::optional<MLModelStatusResponse>& reply,
                                                       WhisperModelPreference::Case pref)
{
    // Drops a late reply about a model that is no longer chosen, before it can alter the recorded
    // state.
    if (pref != WhisperModelPreference::current())
        return;
    const QString word = WhisperModelPreference::displayName(pref);
    const QString size = WhisperModelPreference::sizeLabel(pref);
    const std::optional<qint64> free = m_services.availableDiskBytes();
    whisperModelStatusLabel->setToolTip(QString());
    // A failed query gives "unchecked", not "missing", since it says nothing about the files. A
    // model stopped after crashes still counts as ready here, because only availability is
    // considered.
    m_speechModelState = !reply             ? SpeechModelState::unchecked
                         : reply->available ? SpeechModelState::ready
                                            : SpeechModelState::missing;
    // Called once the new state is stored, so the warning is not refreshed on the old one.
    refreshTranscriptionModelWarning();
    if (!reply) {
        whisperModelStatusLabel->setText(QStringLiteral("Model status unknown — check network."));
        whisperModelDownloadBtn->setText(QStringLiteral("Retry"));
        m_whisperButtonAction = ModelButtonAction::statusQuery;
    } else if (const auto stop = stopOf(WhisperModelPreference::expectedPath(pref));
               reply->available && stop) {
        whisperModelStatusLabel->setText(
            word + QStringLiteral(" model stopped after %1 crashes.").arg(stop->crashes));
        whisperModelStatusLabel->setToolTip(stop->reason());
        whisperModelDownloadBtn->setText(QStringLiteral("Re-check"));
        m_whisperButtonAction = ModelButtonAction::statusQuery;
    } else if (reply->available) {
        whisperModelStatusLabel->setText(word + QStringLiteral(" model is downloaded and ready."));
        whisperModelDownloadBtn->setText(QStringLiteral("Re-check"));
        m_whisperButtonAction = ModelButtonAction::statusQuery;
    } else if (free && *free < WhisperModelPreference::requiredDiskBytes(pref)) {
        // The required size is compared as it is, without kDiskMargin: if 3000000000 bytes are
        // required and 2500000000 are free, the text says "only 2.5 GB free". The download can
        // still be started.
        whisperModelStatusLabel->setText(
            QStringLiteral("Not enough free disk for %1 (%2 needed, only %3 GB free).")
                .arg(word, size, QString::asprintf("%.1f", double(*free) / 1e9)));
        whisperModelDownloadBtn->setText(QStringLiteral("Download anyway"));
        m_whisperButtonAction = ModelButtonAction::download;
    } else {
        whisperModelStatusLabel->setText(word + QStringLiteral(" model not downloaded yet."));
        whisperModelDownloadBtn->setText(QStringLiteral("Download (%1)").arg(size));
        m_whisperButtonAction = ModelButtonAction::download;
    }
    whisperModelDownloadBtn->setEnabled(true);
}

void SettingsWindowController::whisperModelDownloadClicked()
{
    // The stored action decides, not the button's text, so rewording a button cannot turn a status
    // check into a download.
    if (m_whisperButtonAction == ModelButtonAction::statusQuery) {
        whisperModelDownloadBtn->setEnabled(false);
        refreshWhisperModelStatus();
        return;
    }
    startWhisperDownload();
}

// Follows the same steps as startLocalAIDownload with its own monitor, bar and supervisor, so the
// two downloads do not share progress widgets.
void SettingsWindowController::startWhisperDownload()
{
    const WhisperModelPreference::Case model = WhisperModelPreference::current();
    const QString id = WhisperModelPreference::rawValue(model);
    whisperModelDownloadBtn->setEnabled(false);
    whisperModelStatusLabel->setText(
        QStringLiteral("Downloading %1 (%2)…")
            .arg(WhisperModelPreference::displayName(model), WhisperModelPreference::sizeLabel(model)));
    applyProgress(whisperDownloadProgressBar, whisperDownloadPercentLabel, 0);
    whisperDownloadProgressBar->show();
    whisperDownloadPercentLabel->show();
    refitPrivacySection();
    if (const auto path = WhisperModelPreference::expectedPath(model)) {
        QPointer<QProgressBar> bar = whisperDownloadProgressBar;
        QPointer<QLabel> percent = whisperDownloadPercentLabel;
        // Stopped before it is replaced, so that a single monitor drives the bar.
        if (m_whisperDownloadMonitor)
            m_whisperDownloadMonitor->stop();
        m_whisperDownloadMonitor = ModelDownloadProgressMonitor::create(
            *path + QStringLiteral(".partial"), WhisperModelPreference::downloadBytes(model),
            [bar, percent](double fraction) {
                if (bar && percent)
                    applyProgress(bar, percent, fraction);
            },
            *m_services.clock);
        m_whisperDownloadMonitor->start();
    }
    MLSupervisor* supervisor = &whisper();
    std::weak_ptr<bool> alive = m_alive;
    runInBackground([this, supervisor, id, alive] {
        QString error;
        const auto reply = request<MLModelDownloadResponse>(*supervisor, QStringLiteral("model_download"),
                                                            MLModelDownloadRequest{id}, 3600, &error);
        if (!reply) {
            settingsLogger().error(QStringLiteral("Whisper model %1 download failed: %2").arg(id, error));
            // Worked out in the background, since it needs only the error text; the widgets are
            // changed in the posted function.
            const QString message = classifyDownloadError(error);
            onMain(alive, [this, message] {
                if (m_whisperDownloadMonitor)
                    m_whisperDownloadMonitor->stop();
                m_whisperDownloadMonitor.reset();
                whisperDownloadProgressBar->hide();
                whisperDownloadPercentLabel->hide();
                refitPrivacySection();
                // Comes after the row is hidden and stays until the next status reply or download
                // replaces it.
                whisperModelStatusLabel->setText(message);
                whisperModelDownloadBtn->setEnabled(true);
            });
            return;
        }
        settingsLogger().notice(QStringLiteral("Whisper model %1 downloaded: %2 bytes in %3ms")
                                    .arg(id)
                                    .arg(reply->bytes_downloaded)
                                    .arg(reply->elapsed_ms));
        onMain(alive, [this] {
            if (m_whisperDownloadMonitor)
                m_whisperDownloadMonitor->stop();
            m_whisperDownloadMonitor.reset();
            whisperDownloadProgressBar->hide();
            whisperDownloadPercentLabel->hide();
            refitPrivacySection();
            // Leaves it to the reply to enable the button and update the transcription warning.
            // Speech models have no size rows here, so there is no metadata to refresh.
            refreshWhisperModelStatus();
        });
    });
}
