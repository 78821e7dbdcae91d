#pragma once

#include "Model/SessionStore.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace qg {

// Reading and writing HAR files, worded for the user. Any thread for exportHar; importHar
// adds to the store, so it runs on the store's thread.
struct HarActions
{
    // Writes the transactions, given in the store's order (newest first), oldest first;
    // in-flight ones are left out. "Exported …" or "Could not export …".
    static QString exportHar(const QString& path, const std::vector<TransactionPtr>& transactions);
    // Adds the file's entries to store as imported history, in the file's order. The first
    // line sums up; one more line names each refused entry, its field and why.
    static QStringList importHar(const QString& path, SessionStore& store);
};

} // namespace qg
