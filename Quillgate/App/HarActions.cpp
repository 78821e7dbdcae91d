#include "App/HarActions.h"

#include "Model/ReleasedBodies.h"
#include "QuillgateCore/base/AtomicFile.h"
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

using Json = nlohmann::ordered_json;

// A released body has no bytes to write: its text is left out and a comment says why, so the
// file does not pass off an empty body as the one that crossed the wire.
void markReleased(Json& entry, const HTTPTransaction& t, const ReleasedBodies& released)
{
    entry["comment"] = kReleasedBodyText;
    if (released.requestBytes > 0) {
        Json& request = entry["request"];
        request["bodySize"] = released.requestBytes;
        request["postData"] =
            Json{{"mimeType", t.request.headers.first("Content-Type").value_or("")},
                 {"comment", kReleasedBodyText}};
    }
    if (released.responseBytes > 0) {
        Json& response = entry["response"];
        response["bodySize"] = released.responseBytes;
        Json& content = response["content"];
        content.erase("text");
        content.erase("encoding");
        content.erase("compression");
        content["comment"] = kReleasedBodyText;
    }
}

// Har::document() with the released entries marked.
std::string harDocument(const std::vector<TransactionPtr>& oldestFirst, std::size_t& count)
{
    Json entries = Json::array();
    for (const TransactionPtr& t : oldestFirst) {
        auto entry = Har::entry(*t);
        if (!entry)
            continue;
        if (auto released = releasedBodies(t))
            markReleased(*entry, *t, *released);
        entries.push_back(std::move(*entry));
    }
    count = entries.size();
    Json har{{"log",
              Json{{"version", "1.2"},
                   {"creator", Json{{"name", Har::kCreatorName}, {"version", QG_VERSION}}},
                   {"entries", std::move(entries)}}}};
    return har.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace

QString HarActions::exportHar(const QString& path, const std::vector<TransactionPtr>& transactions)
{
    const std::vector<TransactionPtr> oldestFirst(transactions.rbegin(), transactions.rend());
    const QString name = QFileInfo(path).fileName();
    std::size_t count = 0;
    const Status written = writeFileAtomically(path.toStdString(), harDocument(oldestFirst, count));
    if (!written)
        return QStringLiteral("Could not export %1: %2")
            .arg(name, QString::fromStdString(written.error().description()));
    QString message = QStringLiteral("Exported %1 to %2").arg(requestCount(count), name);
    if (const std::size_t left = transactions.size() - count)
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
