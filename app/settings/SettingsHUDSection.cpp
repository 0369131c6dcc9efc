/*
 * Fills the HUD page of the settings window and ties its opacity control to the stored preference.
 * configureHUDControls maps the stored number to a segment index and, from then on, each activated
 * segment back to a number in MeetingPreference. buildHUDSection lays out controls that are
 * already members and creates only the demo button itself. The segmented control must therefore
 * exist before either method runs.
 */
#include "SettingsLog.h"
#include "SettingsWindowController.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <cmath>

namespace {

// The position in this array is the segment index, so its order must match the segments. The
// literal bounds 5 and 4 in configureHUDControls have to change with its length.
constexpr double kOpacityChoices[] = {1.0, 0.92, 0.75, 0.6, 0.4};

// The layout makes the label and the control children of the row, so they are destroyed with it.
// The closing stretch takes the spare width and keeps the control next to its label.
QWidget* labelledRow(const QString& text, QWidget* control)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* label = new QLabel(text);
    label->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(label);
    layout->addWidget(control);
    layout->addStretch(1);
    return row;
}

} // namespace

// The opacity control opens on the choice nearest the stored value; on equal distance the
// lower index wins.
void SettingsWindowController::configureHUDControls()
{
    const double stored = MeetingPreference::cockpitOpacity();
    int nearest = 0;
    // A stored 0.9 lies 0.10 from 1.0, 0.02 from 0.92 and 0.15 from 0.75, so index 1 is chosen.
    // The 1e-9 margin keeps rounding noise from deciding a tie: 0.5 lies midway between 0.6 and
    // 0.4 and stays at index 3.
    for (int i = 1; i < 5; ++i)
        if (std::abs(kOpacityChoices[i] - stored) < std::abs(kOpacityChoices[nearest] - stored) - 1e-9)
            nearest = i;
    cockpitOpacitySegmented->setSelectedSegment(nearest);
    // Connected after the initial selection, so showing the nearest choice cannot write it back: a
    // stored 0.9 stays 0.9 until the user picks a segment.
    connect(cockpitOpacitySegmented, &SegmentedControl::activated, this, [](int index) {
        if (index < 0 || index > 4)
            return;
        MeetingPreference::setCockpitOpacity(kOpacityChoices[index]);
        settingsLogger().notice(QStringLiteral("Cockpit opacity set to %1").arg(kOpacityChoices[index]));
    });
}

QWidget* SettingsWindowController::buildHUDSection()
{
    openHUDDemoBtn = new QPushButton(QStringLiteral("Try HUD Demo…"));
    // An auto-default button in a dialog can be pressed by the Enter key, which would start the
    // demo by accident.
    openHUDDemoBtn->setAutoDefault(false);
    if (m_services.openHUDIntro)
        connect(openHUDDemoBtn, &QPushButton::clicked, this, [this] { m_services.openHUDIntro(); });
    else {
        openHUDDemoBtn->setEnabled(false);
        openHUDDemoBtn->setToolTip(QStringLiteral("The HUD tour is not part of this build."));
    }
    return wrapSection({
        sectionHeading(QStringLiteral("HUD")),
        autoShowHUDCheckbox,
        sectionHint(QStringLiteral(
            "When on, the HUD appears automatically when Zoom, Teams, Meet, or any other app opens kestrelon "
            "Virtual Camera, and hides when they hang up. Turn off to keep the HUD visible regardless of "
            "meeting "
            "state.")),
        labelledRow(QStringLiteral("Container opacity:"), cockpitOpacitySegmented),
        sectionHint(QStringLiteral(
            "Background opacity of the Cockpit window (the floating panel that holds Action Items + AI "
            "Assistant). Dial it down for a more transparent overlay, or keep it at 90% for the default "
            "solid "
            "feel. Same control is available via right-click on the container's header.")),
        openHUDDemoBtn,
        sectionHint(
            QStringLiteral("Opens a tour explaining what each HUD widget does. Useful before configuring "
                           "widgets in the dashboard for the first time.")),
        labelledRow(QStringLiteral("Auto-archive completed action items:"), actionItemArchivePopup),
        sectionHint(QStringLiteral("Completed action items disappear from the HUD widget after the chosen "
                                   "interval. They stay on disk "
                                   "and can be restored from the wrap-up window. Pick \"Never\" to keep "
                                   "every completed item visible "
                                   "forever (legacy behavior).")),
    });
}
