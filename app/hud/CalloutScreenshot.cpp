#include "CalloutScreenshot.h"

#include "CalloutCommands.h"
#include "CalloutState.h"
#include "core/Logger.h"
#include "screen/RegionScreenshot.h"

namespace {

const platform::Logger logger(QStringLiteral("com.kestrelon.app"), QStringLiteral("CalloutCommands"));

CalloutScreenshot::BackendFactory& factory()
{
    static CalloutScreenshot::BackendFactory f;
    return f;
}

} // namespace

namespace CalloutScreenshot {

void setBackendFactory(BackendFactory f)
{
    factory() = std::move(f);
}

void capture(const std::optional<QString>& slotID)
{
    const QString slot = slotID.value_or(CalloutCommands::activeSlotID());
    std::shared_ptr<platform::ScreenBackend> backend =
        factory() ? factory()() : platform::openScreenBackend();
    // Without a capture of the screen the picker never opens and the completion runs at once.
    auto opened = std::make_shared<bool>(false);
    platform::RegionScreenshot* overlay = platform::RegionScreenshot::start(
        [slot, opened](std::optional<QImage> picture) {
            if (!picture) {
                if (*opened)
                    logger.notice(QStringLiteral("captureScreenshot: no region captured — user cancelled"));
                else
                    logger.error(QStringLiteral("captureScreenshot: the screen could not be captured"));
                return;
            }
            const auto data = CalloutCommands::encodeImage(*picture, 1024, 204800);
            if (!data) {
                logger.error(QStringLiteral("captureScreenshot: encode failed"));
                return;
            }
            logger.notice(
                QStringLiteral("captureScreenshot: promoted %1 bytes to %2").arg(data->size()).arg(slot));
            CalloutState::shared().promoteImage(*data, slot);
        },
        std::move(backend));
    if (overlay) {
        *opened = true;
        logger.notice(QStringLiteral("captureScreenshot: opened the region picker for slot %1").arg(slot));
    }
}

} // namespace CalloutScreenshot
