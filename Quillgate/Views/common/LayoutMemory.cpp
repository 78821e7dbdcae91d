#include "Views/common/LayoutMemory.h"

#include <QSettings>

namespace qg::layoutmemory {

namespace {

// INI on every platform, so the file is the same plain text wherever a user looks for it and a
// test can redirect it with QSettings::setPath.
QSettings settings()
{
    return QSettings(QSettings::IniFormat,
                     QSettings::UserScope,
                     QStringLiteral("Quillgate"),
                     QStringLiteral("Layout"));
}

} // namespace

QByteArray recall(const QString& key)
{
    return settings().value(key).toByteArray();
}

void remember(const QString& key, const QByteArray& value)
{
    settings().setValue(key, value);
}

} // namespace qg::layoutmemory
