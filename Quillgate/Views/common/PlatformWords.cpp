#include "Views/common/PlatformWords.h"

namespace qg {

QString platformText(PlatformText::Key key)
{
    const std::string_view text = PlatformText::get(key);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace qg
