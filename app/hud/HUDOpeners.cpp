#include "HUDOpeners.h"

#include "AppEnvironment.h"
#include "LinkOpening.h"

#include <QApplication>
#include <QUrl>

HUDOpeners& HUDOpeners::shared()
{
    static HUDOpeners openers;
    return openers;
}

bool HUDOpeners::openDashboard()
{
    const QUrl url(AppEnvironment::backendURL(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")))
        return false;
    return openLinkOrSaySo(url, QApplication::activeWindow());
}
