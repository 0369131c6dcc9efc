#pragma once

#include <QString>
#include <QUrl>

// Where the Microsoft identity platform and Microsoft Graph live, and the application's client
// id. The bundle information may replace each ("KestrelonMSAuthorityURL", "KestrelonMSGraphURL",
// "KestrelonMSClientID"); tests point them at loopback peers.
struct MSGraphConfiguration
{
    QUrl authority; // origin only, e.g. https://login.microsoftonline.com
    QUrl graph;     // origin only, e.g. https://graph.microsoft.com
    QString clientID;

    QUrl authorizeURL() const;
    QUrl tokenURL() const;
    QUrl profileURL() const;
    QString graphBase() const; // graph origin + "/v1.0"
    // A build without a client id cannot sign anyone in.
    bool signInAvailable() const { return !clientID.isEmpty(); }

    static MSGraphConfiguration current();
    static inline const QString redirectURI = QStringLiteral("kestrelon://oauth/microsoft");
    static inline const QString scope = QStringLiteral("Calendars.Read User.Read offline_access");
};
