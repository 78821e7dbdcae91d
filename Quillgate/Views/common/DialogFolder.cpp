#include "Views/common/DialogFolder.h"

#include <QDir>
#include <QFileInfo>

namespace qg::dialogfolder {

namespace {

// For the process's life: one window, one user, and a folder that may be gone by the next run.
QString& last()
{
    static QString folder;
    return folder;
}

} // namespace

QString start()
{
    if (!last().isEmpty() && QFileInfo(last()).isDir())
        return last();
    return QDir::homePath();
}

QString proposed(const QString& name)
{
    return QDir(start()).filePath(name);
}

void remember(const QString& chosenPath)
{
    if (chosenPath.isEmpty())
        return;
    last() = QFileInfo(chosenPath).absolutePath();
}

void reset()
{
    last().clear();
}

} // namespace qg::dialogfolder
