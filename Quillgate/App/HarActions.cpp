#include "App/HarActions.h"

#include "QuillgateCore/inspect/Har.h"

#include <QFileInfo>

namespace qg {

namespace {

#ifndef QG_VERSION
#define QG_VERSION "0.0.0"
#endif

QString requestCount(std::size_t n)
{
    return n == 1 ? QStringLiteral("1 request") : QStringLiteral("%1 requests").arg(n);
}

} // namespace

QString HarActions::exportHar(const QString& path, const std::vector<TransactionPtr>& transactions)
{
    std::vector<const HTTPTransaction*> oldestFirst;
    oldestFirst.reserve(transactions.size());
    for (auto it = transactions.rbegin(); it != transactions.rend(); ++it)
        oldestFirst.push_back(it->get());
    const QString name = QFileInfo(path).fileName();
    auto written = Har::writeFile(path.toStdString(), oldestFirst, QG_VERSION);
    if (!written)
        return QStringLiteral("Could not export %1: %2")
            .arg(name, QString::fromStdString(written.error().description()));
    QString message = QStringLiteral("Exported %1 to %2").arg(requestCount(written.value()), name);
    if (const std::size_t left = transactions.size() - written.value())
        message += QStringLiteral(" (%1 in flight left out)").arg(left);
    return message;
}

QStringList HarActions::importHar(const QString& path, SessionStore& store)
{
    const QString name = QFileInfo(path).fileName();
    auto read = Har::readFile(path.toStdString());
    QStringList lines;
    if (!read) {
        lines << QStringLiteral("Could not open %1: %2")
                     .arg(name, QString::fromStdString(read.error().description()));
        return lines;
    }
    HarImport& imported = read.value();
    const std::size_t refused = imported.refused.size();
    const std::size_t stored = store.importTransactions(std::move(imported.transactions));
    QString summary = QStringLiteral("Opened %1 from %2").arg(requestCount(stored), name);
    if (refused)
        summary +=
            QStringLiteral("; %1 of %2 entries refused").arg(refused).arg(imported.entryCount);
    lines << summary;
    for (const HarRefusal& r : imported.refused)
        lines << QString::fromStdString(r.description());
    return lines;
}

} // namespace qg
