#pragma once

#include "Support/PlatformText.h"

#include <QString>

namespace qg {

// The platform's text for key, as the views show it.
QString platformText(PlatformText::Key key);

} // namespace qg
