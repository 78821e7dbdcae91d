#pragma once

#include <QString>

namespace qg {

// Texts that name the Mac are kept exactly as written for the macOS build and shown with this
// platform's own words elsewhere. Every such text passes through here; the table is the one
// place that knows them. A text that names nothing of the platform comes back unchanged.
QString platformWords(const QString& macText);

// Replaces every phrase of the table found inside a longer text (for texts built around a
// placeholder, such as the empty traffic hint).
QString withPlatformWords(const QString& text);

} // namespace qg
