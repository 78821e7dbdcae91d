#pragma once

#include <QString>

// Where the window's file dialogs open: the folder a file was last chosen in during this run,
// while it still exists, else the user's home; never the process's working folder, which for an
// application started from the desktop is wherever the launcher ran. Main thread only.
namespace qg::dialogfolder {

QString start();
// name (a bare file name a save dialog proposes) in the start folder.
QString proposed(const QString& name);
// Remembers the folder of a path a dialog returned; an empty path (cancelled) changes nothing.
void remember(const QString& chosenPath);
// Forgets the remembered folder (tests).
void reset();

} // namespace qg::dialogfolder
