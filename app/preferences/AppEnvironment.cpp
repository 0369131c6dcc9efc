/*
 * Chooses the backend address and turns a version string into a release label. The backendURL
 * without arguments only fetches the bundle value and hands it to the other overload, which
 * decides between that value and the default. No state is kept between calls.
 */
#include "AppEnvironment.h"

#include "core/BundleInfo.h"

const QString AppEnvironment::defaultBackendURL = QStringLiteral("https://app.kestrelon.com");

namespace {

// Blanks of every kind, line breaks included: a stray newline from a build setting would
// otherwise end up inside every request line.
bool isTrimmed(QChar c)
{
    return c.isSpace() || c.category() == QChar::Separator_Space;
}

} // namespace

QString AppEnvironment::backendURL(const QVariant& configured)
{
    if (configured.typeId() != QMetaType::QString)
        return defaultBackendURL;
    const QString text = configured.toString();
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(text.at(end - 1)))
        --end;
    const QString trimmed = text.mid(begin, end - begin);
    // A value still beginning with "$(" is a build variable that was not substituted, so it counts
    // as unset.
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1String("$(")))
        return defaultBackendURL;
    return trimmed;
}

QString AppEnvironment::backendURL()
{
    return backendURL(platform::BundleInfo::main().value(QStringLiteral("KestrelonBackendURL")));
}

std::optional<QString> AppEnvironment::releasePhase(const QString& shortVersion)
{
    QList<qint64> numbers;
    // Pieces that are not whole numbers are skipped: "0.2.1" gives 0, 2, 1 and so "Public Beta",
    // while "1.2.0" has no leading 0 and gives none.
    for (const QString& piece : shortVersion.split(u'.', Qt::SkipEmptyParts)) {
        bool ok = false;
        const qint64 value = piece.toLongLong(&ok, 10);
        if (ok)
            numbers << value;
    }
    if (numbers.size() < 2 || numbers.at(0) != 0)
        return std::nullopt;
    switch (numbers.at(1)) {
    case 1:
        return QStringLiteral("Private Beta");
    case 2:
        return QStringLiteral("Public Beta");
    case 9:
        return QStringLiteral("Release Candidate");
    default:
        return QStringLiteral("Beta");
    }
}
