#include "Views/PlatformWords.h"

#include <array>
#include <utility>

namespace qg {

namespace {

#if defined(Q_OS_MACOS) || defined(__APPLE__)
constexpr bool kOnMac = true;
#else
constexpr bool kOnMac = false;
#endif

// Longest phrases first, so "macOS Proxy" is replaced before a bare "macOS" could be.
constexpr std::array<std::pair<const char*, const char*>, 10> kPhrases{{
    // The model's report after switching the system proxy on.
    {"macOS now sends", "The system now sends"},
    {"Enable macOS Proxy", "Enable System Proxy"},
    {"Disable macOS Proxy", "Disable System Proxy"},
    {"<this Mac's IP>", "<this computer's IP>"},
    {"macOS Proxy", "System Proxy"},
    {"macOS proxy", "system proxy"},
    {"this Mac", "this computer"},
    {"your Mac", "your computer"},
    // The setup card's heading: the apps of this desktop, beside the phone and emulator groups.
    {"Mac apps", "Desktop apps"},
    {"the Mac", "the computer"},
}};

} // namespace

QString platformWords(const QString& macText)
{
    if (kOnMac)
        return macText;
    for (const auto& [mac, here] : kPhrases) {
        if (macText == QLatin1String(mac))
            return QString::fromUtf8(here);
    }
    return withPlatformWords(macText);
}

QString withPlatformWords(const QString& text)
{
    if (kOnMac)
        return text;
    QString result = text;
    for (const auto& [mac, here] : kPhrases)
        result.replace(QLatin1String(mac), QString::fromUtf8(here));
    // A sentence that starts with the phrase keeps its capital letter.
    if (result.startsWith(QLatin1String("system proxy")))
        result[0] = QLatin1Char('S');
    return result;
}

} // namespace qg
