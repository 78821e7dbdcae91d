#pragma once

#include "Model/SessionStore.h"

#include <QAbstractListModel>
#include <QTimer>
#include <cstdint>
#include <vector>

namespace qg {

class AppModel;

// The focus section's hosts seen in this run: one row per SessionStore::seenHosts() entry, in
// its order (largest count first), with whether the focus list covers the host, and how many
// connections to it refused our certificate (AppModel::certificateRefusals). A host whose
// connections all refused it has no transaction: it gets a row of its own, before the others
// (most refusals first), since it is the one the user came to find.
//
// Recomputed from the store and the configuration once per event-loop turn after any change of
// either, so a burst of traffic costs one walk of the store. Counts and checkmarks that change
// without moving a host are data changes; a new order resets the rows (no selection to keep).
// Main thread only.
class SeenHostsModel final : public QAbstractListModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SeenHostsModel)

  public:
    enum Role {
        CountRole = Qt::UserRole + 1, // decimal digits
        EncryptedRole,                // bool: some connection was tunnelled undecrypted
        FocusedRole,                  // bool: isFocused(host:) holds
        RefusedNoteRole,              // the refused-certificate note, empty when none refused
    };

    // "{n} connections refused Quillgate's certificate: ..." ("1 connection" for one).
    static QString refusedNote(std::uint64_t count);

    explicit SeenHostsModel(AppModel& model, QObject* parent = nullptr);
    ~SeenHostsModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Applies a pending recomputation now (tests, and before painting the first time).
    void refresh();

  private:
    struct Row
    {
        SeenHost seen;
        bool focused = false;
        std::uint64_t refused = 0;
        friend bool operator==(const Row&, const Row&) = default;
    };

    AppModel& model_;
    std::vector<Row> rows_;
    QTimer coalesce_;
};

} // namespace qg
