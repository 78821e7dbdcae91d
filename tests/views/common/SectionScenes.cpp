#include "SectionScenes.h"

#include "QuillgateCore/proxy/ProxyServer.h"
#include "Views/common/MockEditing.h"
#include "Views/common/Theme.h"
#include "Views/focus/FocusView.h"
#include "Views/mocks/MocksView.h"
#include "Views/setup/SetupView.h"

#include <QApplication>
#include <QDir>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <chrono>

namespace qgtest::scenes {

using namespace qg;

HTTPTransaction transaction(const std::string& host, bool tunnel, std::int64_t status)
{
    CapturedRequest request;
    request.method = tunnel ? "CONNECT" : "GET";
    request.scheme = tunnel ? "https" : "https";
    request.host = host;
    request.port = 443;
    request.path = tunnel ? "" : "/v1/items";
    HTTPTransaction t(Uuid::random(),
                      std::chrono::system_clock::now(),
                      request,
                      tunnel ? HTTPTransactionKind::tunnel() : HTTPTransactionKind::live(),
                      "127.0.0.1",
                      false);
    if (!tunnel) {
        CapturedResponse response;
        response.statusCode = status;
        response.reasonPhrase = "OK";
        t.response = response;
    }
    t.completedAt = t.startedAt;
    t.state = HTTPTransactionState::completed();
    return t;
}

void addSeenTraffic(AppModel& model)
{
    const struct
    {
        const char* host;
        int decrypted;
        int tunnels;
    } hosts[] = {
        {"api.shop.example", 42, 0},
        {"img.shop.example", 17, 0},
        {"telemetry.vendor-analytics.example.net", 0, 9},
        {"auth.shop.example", 6, 1},
        {"fonts.cdn.example.org", 0, 3},
        {"a-very-long-host-name-for-a-regional-edge.cache.example.com", 0, 1},
    };
    for (const auto& h : hosts) {
        for (int i = 0; i < h.decrypted; ++i)
            model.session().apply(HTTPTransactionEvent::started(transaction(h.host, false)));
        for (int i = 0; i < h.tunnels; ++i)
            model.session().apply(HTTPTransactionEvent::started(transaction(h.host, true)));
    }
}

std::vector<MockRule> sampleRules()
{
    MockRule users = MockEditing::newRule();
    users.name = "GET api.shop.example/v1/users";
    users.method = "GET";
    users.urlPattern = "https://api.shop.example/v1/users/*";
    users.body = "{\"users\":[{\"id\":1,\"name\":\"Ada\"},{\"id\":2,\"name\":\"Grace\"}]}";
    MockRule outage = MockEditing::newRule();
    outage.name = "Checkout outage";
    outage.method = "POST";
    outage.urlPattern = "*/v1/checkout";
    outage.statusCode = 503;
    outage.isEnabled = false;
    outage.delayMilliseconds = 1500;
    outage.body = "Service temporarily unavailable";
    outage.headers = HeaderList{{"Content-Type", "text/plain"}, {"Retry-After", "30"}};
    MockRule unnamed = MockEditing::newRule();
    unnamed.name.clear();
    return {users, outage, unnamed};
}

namespace {

SetupView::Hooks quietHooks(std::optional<QString> ip)
{
    SetupView::Hooks hooks;
    hooks.chooseExportPath = [](QWidget*, const QString&) { return QString(); };
    hooks.localIPv4 = [ip] { return ip; };
    hooks.openNetworkSettings = [] {};
    return hooks;
}

std::unique_ptr<QWidget> setupView(AppModel& model, std::optional<QString> ip)
{
    return std::make_unique<SetupView>(model, quietHooks(std::move(ip)));
}

const Device kPixel{"emulator-5554", "Pixel 8 API 35", SimulatorSupport::Platform::android};
const Device kPhone{"R5CT1234", "Galaxy S23", SimulatorSupport::Platform::android};
const Device kSimulator{"0D4E-SIM", "iPhone 16 Pro", SimulatorSupport::Platform::ios};

// Tall enough for the whole setup page in every scene.
constexpr QSize kWholePage(1060, 1900);

} // namespace

std::vector<Scene> focusScenes()
{
    const auto build = [](AppModel& model) -> std::unique_ptr<QWidget> {
        return std::make_unique<FocusView>(model);
    };
    return {
        {QStringLiteral("focus-empty"), nullptr, nullptr, build},
        {QStringLiteral("focus-hosts"),
         nullptr,
         [](AppModel& model) {
             model.settings().addFocusHost(QStringLiteral("shop.example"));
             model.settings().addFocusHost(QStringLiteral("*.payments.example.com"));
             addSeenTraffic(model);
         },
         build},
        // Clients that refused the certificate: one host with traffic besides, one with none.
        {QStringLiteral("focus-refused-certificate"),
         nullptr,
         [](AppModel& model) {
             model.settings().addFocusHost(QStringLiteral("*.shop.example"));
             addSeenTraffic(model);
             auto counts = model.server()->refusedCertificates();
             for (int i = 0; i < 3; ++i)
                 counts->record("pay.shop.example");
             counts->record("auth.shop.example");
         },
         build},
        {QStringLiteral("focus-all-hosts"),
         nullptr,
         [](AppModel& model) {
             model.settings().addFocusHost(QStringLiteral("shop.example"));
             model.settings().setInterceptScope(QuillgateScope::allHosts);
             addSeenTraffic(model);
         },
         build},
    };
}

std::vector<Scene> mocksScenes()
{
    const auto build = [](AppModel& model) -> std::unique_ptr<QWidget> {
        return std::make_unique<MocksView>(model);
    };
    return {
        {QStringLiteral("mocks-empty"), nullptr, nullptr, build},
        {QStringLiteral("mocks-editor"),
         nullptr,
         [](AppModel& model) {
             model.mocks().setMockRules(sampleRules());
             model.mocks().setSelectedMockID(model.mocks().mockRules().front().id);
         },
         build},
        {QStringLiteral("mocks-disabled-selected"),
         nullptr,
         [](AppModel& model) {
             model.mocks().setMockRules(sampleRules());
             model.mocks().setSelectedMockID(model.mocks().mockRules()[1].id);
         },
         build},
    };
}

std::vector<Scene> setupScenes()
{
    const auto withDevices = [](ModelSetup& setup) {
        setup.setup->change([](FakeSetupActions::Answers& a) {
            a.adb = "/opt/android/platform-tools/adb";
            a.android = {kPixel, kPhone};
            a.simulators = {kSimulator};
            a.trusted = true;
            a.proxyEnabled = true;
        });
    };
    return {
        {QStringLiteral("setup-no-devices"),
         nullptr,
         nullptr,
         [](AppModel& model) { return setupView(model, QStringLiteral("192.168.1.23")); },
         kWholePage},
        {QStringLiteral("setup-devices"),
         withDevices,
         nullptr,
         [](AppModel& model) { return setupView(model, QStringLiteral("192.168.1.23")); },
         kWholePage},
        {QStringLiteral("setup-banner"),
         [](ModelSetup& setup) {
             setup.setup->change([](FakeSetupActions::Answers& a) { a.adb = "/usr/bin/adb"; });
         },
         [](AppModel& model) {
             model.setLastActionMessage(QStringLiteral(
                 "Certificate saved to /srv/shared/certificates/quillgate-root-ca.pem."));
         },
         [](AppModel& model) { return setupView(model, std::nullopt); },
         kWholePage},
        {QStringLiteral("setup-app-store"),
         [withDevices](ModelSetup& setup) {
             withDevices(setup);
             setup.sandboxed = true;
         },
         nullptr,
         [](AppModel& model) { return setupView(model, QStringLiteral("10.0.0.7")); },
         kWholePage},
    };
}

void useScheme(bool dark)
{
    theme::applyScheme(dark);
}

QImage render(QWidget& widget, QSize size)
{
    widget.resize(size);
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.show();
    // Queued model work (the first start, refresh results, coalesced list updates) lands first.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(10);
    }
    return widget.grab().toImage();
}

QString screenshotDirectory()
{
    return qEnvironmentVariable("QG_SCREENSHOT_DIR");
}

bool refreshStatus(AppModel& model)
{
    QSignalSpy refreshed(&model.status(), &StatusPolling::refreshed);
    model.status().refresh();
    return refreshed.wait(5000);
}

QImage shoot(const Scene& scene, bool dark)
{
    useScheme(dark);
    ModelSetup setup;
    if (scene.prepare)
        scene.prepare(setup);
    auto model = setup.makeModel();
    // A picture of a model that never started or never read its status shows nothing real.
    if (!refreshStatus(*model) ||
        !QTest::qWaitFor([&] { return model->proxy().isRunning(); }, 5000))
        return {};
    if (scene.populate)
        scene.populate(*model);
    std::unique_ptr<QWidget> widget = scene.build(*model);
    if (!refreshStatus(*model))
        return {};
    const QImage image = render(*widget, scene.size);
    if (const QString dir = screenshotDirectory(); !dir.isEmpty()) {
        QDir().mkpath(dir);
        image.save(QDir(dir).filePath(
            QStringLiteral("%1-%2.png")
                .arg(scene.name, dark ? QStringLiteral("dark") : QStringLiteral("light"))));
    }
    widget.reset();
    return image;
}

void addRows(const std::vector<Scene>& all)
{
    QTest::addColumn<int>("scene");
    QTest::addColumn<bool>("dark");
    for (int i = 0; i < int(all.size()); ++i) {
        for (bool dark : {false, true})
            QTest::newRow(qPrintable(all[std::size_t(i)].name + (dark ? "-dark" : "-light")))
                << i << dark;
    }
}

void shootRow(const std::vector<Scene>& all)
{
    QFETCH(int, scene);
    QFETCH(bool, dark);
    const Scene& chosen = all[std::size_t(scene)];
    const QImage image = shoot(chosen, dark);
    useScheme(false);
    QCOMPARE(image.size(), chosen.size);
    QVERIFY(colourCount(image) > 20);
}

int colourCount(const QImage& image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3) {
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    }
    return static_cast<int>(colours.size());
}

} // namespace qgtest::scenes
