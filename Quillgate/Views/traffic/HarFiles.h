#pragma once

#include "Model/SessionStore.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QWidget;

namespace qg {

class AppModel;

// The window's way to HAR files: the platform's file dialog, then the model's work() import or
// export. A failure (or entries the import refused) is shown in an alert over `parent`; a
// success only sets the model's lastActionMessage, which the traffic header shows for a while.
// Main thread.
namespace harfiles {

enum class Dialog {
    open,
    save,
};

// Returns the chosen path, or an empty text when the user cancelled. `suggestedName` is the
// save dialog's proposed file name.
using Chooser =
    std::function<QString(QWidget* parent, Dialog dialog, const QString& suggestedName)>;

// Replaces the platform dialogs (tests); an empty function restores them.
void setChooser(Chooser chooser);

// Asks where to write and exports the transactions (newest first, as the store lists them).
// The file is written in the background; a failure's alert comes when it is done (over parent,
// if it is still there). Nothing while an export runs.
void exportTransactions(AppModel& model,
                        std::vector<TransactionPtr> transactions,
                        const QString& suggestedName,
                        QWidget* parent);

// Asks for a file and imports it; the model's lines, or none when cancelled.
QStringList importFile(AppModel& model, QWidget* parent);

} // namespace harfiles

} // namespace qg
