#pragma once

// The traffic section on the real application model: a scratch data folder, the proxy on a
// loopback port (allowed to reach loopback only) and the section shown offscreen.

#include "AppModelFixture.h"
#include "OriginServer.h"
#include "QuillgateCore/model/HostAllowList.h"
#include "QuillgateCore/proxy/ProxyServer.h"
#include "Views/traffic/TrafficContent.h"
#include "Views/traffic/TrafficView.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <memory>

namespace qgtest {

// An origin on loopback that answers every request with status 200 and this body.
inline qg::test::OriginServer::Options answering(const std::string& body,
                                                 const std::string& contentType)
{
    qg::test::OriginServer::Options options;
    options.answer = {qg::test::OriginServer::Step::send(
        qg::test::OriginServer::answer(200, body, "Content-Type: " + contentType + "\r\n"))};
    return options;
}

struct TrafficSection
{
    ModelSetup setup;
    std::unique_ptr<qg::AppModel> model;
    std::unique_ptr<qg::TrafficView> view;

    explicit TrafficSection(QSize size = {1100, 700})
    {
        model = setup.makeModel();
        // Set before the posted start runs: nothing this suite causes leaves the machine.
        if (model->server())
            model->server()->setHostAllowList(qg::HostAllowList({"127.0.0.1", "localhost"}));
        view = std::make_unique<qg::TrafficView>(*model);
        view->resize(size);
        view->show();
        (void)QTest::qWaitForWindowExposed(view.get());
    }

    qg::SessionStore& store() { return model->session(); }
    qg::TrafficList& list() { return model->trafficList(); }
    qg::TrafficContent& content() { return *view->content(); }
    QTableView& table() { return *content().table(); }
    qg::TrafficTableModel& rows() { return *content().tableModel(); }

    // The proxy's way in: posted from another thread, applied on the main thread.
    void post(qg::HTTPTransactionEvent event) { model->postEvent(std::move(event)); }

    qg::Uuid idAt(int row) { return rows().transactionAt(row)->id; }
    std::optional<qg::Uuid> selectedRowId()
    {
        const auto selected = table().selectionModel()->selectedRows();
        if (selected.size() != 1)
            return std::nullopt;
        return idAt(selected.first().row());
    }
    int firstVisibleRow() { return table().rowAt(0); }
};

} // namespace qgtest
