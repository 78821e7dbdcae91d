#include "App/SettingsSessions.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <system_error>

namespace qg::sessionsettings {

namespace {

struct Unit
{
    const char* name;
    std::int64_t bytes;
};
// Binary, as every size text of the window is ("1.00 MB" is 1,048,576 bytes).
constexpr Unit kUnits[] = {
    {"TB", std::int64_t{1} << 40},
    {"GB", std::int64_t{1} << 30},
    {"MB", std::int64_t{1} << 20},
    {"KB", std::int64_t{1} << 10},
    {"B", 1},
};

Error sizeError()
{
    return Error{"Enter a size such as 20 GB or 500 MB.", ErrorKind::configuration};
}

} // namespace

std::int64_t maxCapturedBodyBytes(bool keepTrafficOnDisk) noexcept
{
    return keepTrafficOnDisk ? kMaxCapturedBodyBytesOnDisk : kMaxCapturedBodyBytesInMemory;
}

SessionLimits limits(const ProxyConfiguration& configuration, std::uint64_t freeBytes)
{
    SessionLimits limits;
    limits.maxBytes = configuration.sessionsMaxBytes
                          ? static_cast<std::uint64_t>(*configuration.sessionsMaxBytes)
                          : std::min<std::uint64_t>(kAutomaticMaxBytes, freeBytes / 10);
    limits.maxAge = std::chrono::hours(24) * configuration.sessionsMaxAgeDays;
    return limits;
}

std::optional<std::uint64_t> freeBytes(const std::filesystem::path& folder)
{
    std::filesystem::path at = folder;
    std::error_code error;
    while (!at.empty() && !std::filesystem::exists(at, error))
        at = at.has_parent_path() && at.parent_path() != at ? at.parent_path()
                                                            : std::filesystem::path();
    if (at.empty())
        return std::nullopt;
    const auto space = std::filesystem::space(at, error);
    if (error)
        return std::nullopt;
    return space.available;
}

Result<std::int64_t> parseSize(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)\\s*([KMGT]?B)?\\s*$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return sizeError();
    const double number = match.captured(1).toDouble();
    std::int64_t unit = std::int64_t{1} << 20;
    const QString name = match.captured(2).toUpper();
    for (const Unit& u : kUnits)
        if (name == QLatin1String(u.name))
            unit = u.bytes;
    const double bytes = std::round(number * static_cast<double>(unit));
    // Past 9e18 the number no longer fits; no disk holds that anyway.
    if (!(bytes >= 1) || bytes > 9e18)
        return sizeError();
    return static_cast<std::int64_t>(bytes);
}

QString sizeText(std::int64_t bytes)
{
    for (const Unit& u : kUnits) {
        if (bytes < u.bytes && u.bytes != 1)
            continue;
        if (bytes % u.bytes == 0)
            return QStringLiteral("%1 %2").arg(bytes / u.bytes).arg(QLatin1String(u.name));
        return QStringLiteral("%1 %2")
            .arg(static_cast<double>(bytes) / static_cast<double>(u.bytes), 0, 'f', 2)
            .arg(QLatin1String(u.name));
    }
    return QStringLiteral("%1 B").arg(bytes);
}

Result<std::int64_t> parseDays(const QString& text)
{
    bool ok = false;
    const qlonglong days = text.trimmed().toLongLong(&ok);
    if (!ok || checkSessionsMaxAgeDays(days).ok() == false)
        return Error{"Enter a number of days from 1 to 3650.", ErrorKind::configuration};
    return static_cast<std::int64_t>(days);
}

Status checkSessionsMaxBytes(std::int64_t bytes)
{
    if (bytes <= 0)
        return Error{"The sessions folder needs a limit above 0 bytes.", ErrorKind::configuration};
    return Ok{};
}

Status checkSessionsMaxAgeDays(std::int64_t days)
{
    if (days < 1 || days > ProxyConfiguration::kMaxSessionsMaxAgeDays)
        return Error{"Enter a number of days from 1 to 3650.", ErrorKind::configuration};
    return Ok{};
}

Status checkMaxCapturedBodyBytes(std::int64_t bytes, bool keepTrafficOnDisk)
{
    const std::int64_t most = maxCapturedBodyBytes(keepTrafficOnDisk);
    if (bytes < 0 || bytes > most)
        return Error{keepTrafficOnDisk
                         ? "Keep at most 4 GB of each body."
                         : "Keep at most 10 MB of each body while traffic stays in memory; keep "
                           "captured traffic on disk for up to 4 GB.",
                     ErrorKind::configuration};
    return Ok{};
}

} // namespace qg::sessionsettings
