#include "Views/setup/SetupView.h"

#include "App/AppModel.h"
#include "QuillgateCore/proxy/CertificatePage.h"
#include "QuillgateCore/tls/CertificateAuthority.h"
#include "Support/NetworkInfo.h"
#include "Views/common/PlatformWords.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/SetupText.h"
#include "Views/common/Symbols.h"
#include "Views/setup/CommandRow.h"
#include "Views/setup/StepCard.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace qg {

namespace {

namespace style = sectionstyle;

QString portString(std::int64_t port)
{
    return QString::number(static_cast<qlonglong>(port));
}

QHBoxLayout* row(int spacing)
{
    auto* layout = new QHBoxLayout;
    layout->setSpacing(spacing);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// A horizontal rule with 4 points above and below.
QWidget* divider(QWidget* parent)
{
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 4, 0, 4);
    auto* line = new QFrame(holder);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    style::setTextRole(line, ColorRole::tertiary);
    layout->addWidget(line);
    return holder;
}

QLabel* subheading(const QString& text, QWidget* parent)
{
    return style::label(text, style::subheadline(parent), ColorRole::primary, parent);
}

QLabel* captionText(const QString& text, QWidget* parent)
{
    return style::label(text, style::caption(parent), ColorRole::secondary, parent, true);
}

QLabel* calloutText(const QString& text, QWidget* parent, bool rich = false)
{
    return style::label(text, style::callout(parent), ColorRole::secondary, parent, true, rich);
}

// The banner's rounded accent background.
class Banner final : public QWidget
{
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(shape, theme::color(ColorRole::accent, palette(), 0.12));
    }
};

void copyToClipboard(const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
}

} // namespace

SetupView::Hooks SetupView::Hooks::system()
{
    Hooks hooks;
    hooks.chooseExportPath = [](QWidget* parent, const QString& proposed) {
        return QFileDialog::getSaveFileName(
            parent, QString(), proposed, QStringLiteral("Certificate (*.pem *.cer)"));
    };
    hooks.localIPv4 = []() -> std::optional<QString> {
        if (auto ip = NetworkInfo::localIPv4())
            return QString::fromStdString(*ip);
        return std::nullopt;
    };
    hooks.openNetworkSettings = [] {
#if defined(__APPLE__)
        QDesktopServices::openUrl(
            QUrl(QStringLiteral("x-apple.systempreferences:com.apple.Network-Settings.extension")));
#else
        // The desktop's own network settings, where it has them.
        const QString settings = QStringLiteral("/usr/bin/gnome-control-center");
        if (QFileInfo(settings).isExecutable())
            QProcess::startDetached(settings, {QStringLiteral("network")});
#endif
    };
    return hooks;
}

SetupView::SetupView(AppModel& model, QWidget* parent) : SetupView(model, Hooks::system(), parent)
{
}

SetupView::SetupView(AppModel& model, Hooks hooks, QWidget* parent)
    : QWidget(parent), model_(model), hooks_(std::move(hooks))
{
    setWindowTitle(QStringLiteral("Setup"));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto* holder = new QWidget(scroll);
    auto* holderLayout = new QHBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(holder);
    page->setMaximumWidth(820);
    // At most 820 wide, leading-aligned: the spacer takes what the page cannot.
    holderLayout->addWidget(page, 1);
    holderLayout->addStretch(0);
    page_ = new QVBoxLayout(page);
    page_->setSpacing(18);
    page_->setContentsMargins(20, 20, 20, 20);
    page_->setAlignment(Qt::AlignTop);
    scroll->setWidget(holder);

    page_->addWidget(buildBanner());
    cards_[0] = buildProxyCard();
    cards_[1] = buildCertificateCard();
    cards_[2] = buildRoutingCard();
    cards_[3] = buildFlutterCard();
    cards_[4] = buildTipsCard();
    for (StepCard* card : cards_)
        page_->addWidget(card);

    // Every card follows the parts it shows.
    const auto follow = [this](auto* part, auto... changes) {
        (connect(part, changes, this, &SetupView::refresh), ...);
    };
    follow(&model_.proxy(), &ProxyController::isRunningChanged);
    follow(&model_.settings(), &Settings::configurationChanged);
    follow(&model_.system(),
           &SystemProxyState::certificateTrustedChanged,
           &SystemProxyState::enabledChanged);
    follow(&model_, &AppModel::lastActionMessageChanged);
    follow(&model_.devices(),
           &DeviceActions::iosSimulatorsChanged,
           &DeviceActions::androidDevicesChanged,
           &DeviceActions::adbAvailableChanged);
    follow(&model_.status(), &StatusPolling::refreshed);

    // On appearing: the field shows the current port, and the status is read afresh.
    portText_ = portString(model_.settings().configuration().port);
    port_->setText(portText_);
    refresh();
    model_.status().refresh();
}

SetupView::~SetupView() = default;

QWidget* SetupView::buildBanner()
{
    banner_ = new Banner(this);
    banner_->setObjectName(QStringLiteral("messageBanner"));
    auto* line = new QHBoxLayout(banner_);
    line->setContentsMargins(10, 10, 10, 10);
    line->setSpacing(8);
    auto* icon = new QLabel(banner_);
    icon->setPixmap(
        symbols::pixmap("info.circle", ColorRole::accent, palette(), 16, devicePixelRatioF()));
    line->addWidget(icon, 0, Qt::AlignTop);
    bannerText_ = style::label(QString(), font(), ColorRole::primary, banner_, true);
    bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->addWidget(bannerText_, 1);
    auto* close =
        style::iconButton("xmark", QStringLiteral("Close"), ColorRole::secondary, banner_);
    connect(
        close, &QToolButton::clicked, this, [this] { model_.setLastActionMessage(std::nullopt); });
    line->addWidget(close, 0, Qt::AlignTop);
    return banner_;
}

StepCard* SetupView::buildProxyCard()
{
    auto* card = new StepCard(1, QStringLiteral("Proxy"), this);
    auto* line = row(12);
    listening_ = style::label(QString(), font(), ColorRole::primary, card);
    port_ = new QLineEdit(card);
    port_->setObjectName(QStringLiteral("portField"));
    port_->setPlaceholderText(QStringLiteral("9090"));
    port_->setFixedWidth(80);
    port_->setAccessibleName(QStringLiteral("Port"));
    // The card is drawn in the text background colour, so the field needs its own outline to
    // read as a field in both schemes.
    port_->setStyleSheet(
        QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 5px; "
                       "padding: 2px 4px; background: %2; }")
            .arg(theme::color(ColorRole::secondary, palette(), 0.45).name(QColor::HexArgb),
                 palette().color(QPalette::Window).name()));
    connect(
        port_, &QLineEdit::textChanged, this, [this](const QString& text) { portText_ = text; });
    connect(port_, &QLineEdit::returnPressed, this, &SetupView::applyPort);
    startStop_ = new QPushButton(card);
    connect(startStop_, &QPushButton::clicked, this, [this] { model_.proxy().toggleRunning(); });
    verify_ = new QCheckBox(QStringLiteral("Verify server certificates"), card);
    verify_->setToolTip(QStringLiteral("Turn off only for servers with self-signed certificates"));
    connect(verify_, &QCheckBox::clicked, this, [this](bool on) {
        model_.settings().setVerifyUpstreamCertificates(on);
    });
    line->addWidget(listening_);
    line->addWidget(port_);
    line->addWidget(startStop_);
    line->addStretch(1);
    line->addWidget(verify_);
    card->content()->addLayout(line);
    card->content()->addWidget(
        captionText(platformText(PlatformText::Key::proxyCardCaption), card));
    return card;
}

StepCard* SetupView::buildCertificateCard()
{
    auto* card = new StepCard(2, platformText(PlatformText::Key::certificateCardTitle), this);
    card->content()->addWidget(
        calloutText(platformText(PlatformText::Key::certificateCardCallout), card));
    auto* line = row(8);
    auto* install = new QPushButton(platformText(PlatformText::Key::installAndTrust), card);
    connect(
        install, &QPushButton::clicked, this, [this] { model_.devices().installCertificate(); });
    auto* exportButton = new QPushButton(QStringLiteral("Export\u2026"), card);
    connect(exportButton, &QPushButton::clicked, this, &SetupView::exportCertificate);
    auto* recheck = new QPushButton(QStringLiteral("Re-check"), card);
    connect(recheck, &QPushButton::clicked, this, [this] { model_.status().refresh(); });
    expires_ = style::label(QString(), style::caption(card), ColorRole::secondary, card);
    line->addWidget(install);
    line->addWidget(exportButton);
    line->addWidget(recheck);
    line->addStretch(1);
    line->addWidget(expires_);
    card->content()->addLayout(line);
    storeTrustNote_ = captionText(
        QStringLiteral("App Store build: Keychain Access will open with the certificate. "
                       "Double-click \u201cQuillgate Root CA\u201d, expand Trust, choose Always "
                       "Trust."),
        card);
    card->content()->addWidget(storeTrustNote_);
    return card;
}

StepCard* SetupView::buildRoutingCard()
{
    auto* card = new StepCard(3, QStringLiteral("Route traffic through Quillgate"), this);
    QVBoxLayout* content = card->content();
    const bool simulator = SetupText::hasIOSSimulator();

    // 1. The system proxy, or the manual steps in the store build.
    content->addWidget(subheading(simulator ? QStringLiteral("Mac apps and the iOS Simulator")
                                            : QStringLiteral("Apps on this computer"),
                                  card));
    manualProxy_ = new QWidget(card);
    auto* manual = new QVBoxLayout(manualProxy_);
    manual->setContentsMargins(0, 0, 0, 0);
    manual->setSpacing(8);
    manualProxyText_ = calloutText(QString(), manualProxy_);
    manual->addWidget(manualProxyText_);
    auto* openSettings = new QPushButton(QStringLiteral("Open Network Settings"), manualProxy_);
    connect(openSettings, &QPushButton::clicked, this, [this] {
        if (hooks_.openNetworkSettings)
            hooks_.openNetworkSettings();
    });
    manual->addWidget(openSettings, 0, Qt::AlignLeft);
    content->addWidget(manualProxy_);
    systemProxyRow_ = new QWidget(card);
    auto* proxyLine = row(10);
    systemProxyRow_->setLayout(proxyLine);
    systemProxy_ = new QPushButton(systemProxyRow_);
    systemProxy_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(systemProxy_, &QPushButton::clicked, this, [this] { model_.system().toggle(); });
    systemProxyCaption_ = captionText(QString(), systemProxyRow_);
    proxyLine->addWidget(systemProxy_);
    proxyLine->addWidget(systemProxyCaption_, 1);
    proxyLine->addStretch(0); // keeps the button leading while there is no caption
    content->addWidget(systemProxyRow_);

    // 2. The iOS Simulator, only where its tools can exist.
    if (simulator) {
        content->addWidget(divider(card));
        content->addWidget(subheading(QStringLiteral("iOS Simulator"), card));
        auto* simLine = row(10);
        trustSimulators_ = new QPushButton(QStringLiteral("Trust Certificate in Simulator"), card);
        connect(trustSimulators_, &QPushButton::clicked, this, [this] {
            model_.devices().trustCertificateInSimulators();
        });
        booted_ = captionText(QString(), card);
        booted_->setMaximumHeight(QFontMetrics(booted_->font()).lineSpacing() * 2 + 2);
        simLine->addWidget(trustSimulators_);
        simLine->addWidget(booted_, 1);
        content->addLayout(simLine);
        simulatorCommand_ = new CommandRow(
            QStringLiteral(
                "xcrun simctl keychain booted add-root-cert ~/Downloads/quillgate-root-ca.pem"),
            QStringLiteral("Export the certificate, then run in Terminal:"),
            card);
        content->addWidget(simulatorCommand_);
    }

    // 3. Android.
    content->addWidget(divider(card));
    content->addWidget(subheading(QStringLiteral("Android emulator"), card));
    adbMissing_ = captionText(QStringLiteral("adb not found. Install Android platform-tools or set "
                                             "ANDROID_HOME, then re-check."),
                              card);
    noAndroid_ = captionText(QStringLiteral("No emulator or device is connected to adb."), card);
    androidRows_ = new QWidget(card);
    androidRowsLayout_ = new QVBoxLayout(androidRows_);
    androidRowsLayout_->setContentsMargins(0, 0, 0, 0);
    androidRowsLayout_->setSpacing(6);
    androidCaption_ = captionText(QString(), card);
    androidCommand_ = new CommandRow(
        QString(),
        QStringLiteral("Run in Terminal, then install the exported certificate via Settings \u203a "
                       "Security:"),
        card);
    for (QWidget* part : {static_cast<QWidget*>(adbMissing_),
                          static_cast<QWidget*>(noAndroid_),
                          androidRows_,
                          static_cast<QWidget*>(androidCaption_),
                          static_cast<QWidget*>(androidCommand_)})
        content->addWidget(part);

    // 4. Phones and tablets on the same network.
    content->addWidget(divider(card));
    content->addWidget(
        subheading(QStringLiteral("iPhone, iPad or Android on the same Wi-Fi"), card));
    auto* steps = new QVBoxLayout;
    steps->setSpacing(6);
    const auto step = [card](const QString& number) {
        auto* label = style::label(number, style::callout(card), ColorRole::secondary, card);
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        return label;
    };
    auto* line1 = row(6);
    wifiRow1_ = style::label(QString(), style::callout(card), ColorRole::primary, card, true, true);
    line1->addWidget(step(QStringLiteral("1.")));
    line1->addWidget(wifiRow1_, 1);
    steps->addLayout(line1);
    auto* line2 = row(6);
    line2->addWidget(step(QStringLiteral("2.")));
    line2->addWidget(
        style::label(QStringLiteral("Open"), style::callout(card), ColorRole::primary, card));
    wifiAddress_ = style::label(QString(), style::monospaceBody(card), ColorRole::primary, card);
    wifiAddress_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    line2->addWidget(wifiAddress_);
    line2->addWidget(
        style::label(
            QStringLiteral(
                "on the device and follow the steps to install and trust the certificate."),
            style::callout(card),
            ColorRole::primary,
            card,
            true),
        1);
    auto* copyAddress =
        style::iconButton("doc.on.doc", QStringLiteral("Copy"), ColorRole::secondary, card);
    copyAddress->setObjectName(QStringLiteral("copyCertificatePageAddress"));
    connect(copyAddress, &QToolButton::clicked, this, [this] { copyToClipboard(wifiCopyText_); });
    line2->addWidget(copyAddress);
    steps->addLayout(line2);
    auto* line3 = row(6);
    line3->addWidget(step(QStringLiteral("3.")));
    line3->addWidget(style::label(SetupText::boldMarkup(QStringLiteral(
                                      "Add the app's API host in **Focus** and use the app.")),
                                  style::callout(card),
                                  ColorRole::primary,
                                  card,
                                  true,
                                  true),
                     1);
    steps->addLayout(line3);
    content->addLayout(steps);
    return card;
}

StepCard* SetupView::buildFlutterCard()
{
    auto* card = new StepCard(4, QStringLiteral("Flutter and Dart apps"), this);
    card->content()->addWidget(calloutText(
        QStringLiteral("Dart's HttpClient ignores the system proxy on every platform, so Flutter "
                       "apps will not show up until you add a proxy override in debug builds."),
        card));
    flutter_ = new CommandRow(QString(), std::nullopt, card);
    card->content()->addWidget(flutter_);
    return card;
}

StepCard* SetupView::buildTipsCard()
{
    auto* card = new StepCard(5, QStringLiteral("Tips"), this);
    card->content()->setSpacing(6);
    for (const char* tip :
         {"\u2022 Keep Focus to the hosts you own. Apps that pin certificates (banking, Apple "
          "services) break when decrypted.",
          "\u2022 Right-click any request \u2192 **Mock this request** to turn a real response "
          "into "
          "an editable local one.",
          "\u2022 Android apps only trust user certificates when their network security config "
          "allows it (debug builds usually do)."})
        card->content()->addWidget(
            calloutText(SetupText::boldMarkup(QString::fromUtf8(tip)), card, true));
    return card;
}

StepCard* SetupView::card(int number) const
{
    return number >= 1 && number <= 5 ? cards_[number - 1] : nullptr;
}

QPushButton* SetupView::button(const QString& text) const
{
    for (QPushButton* b : findChildren<QPushButton*>()) {
        // "&&" shows one ampersand; a single one would mark a shortcut letter.
        if (b->text().replace(QStringLiteral("&&"), QStringLiteral("&")) == text)
            return b;
    }
    return nullptr;
}

QList<CommandRow*> SetupView::commandRows() const
{
    QList<CommandRow*> rows;
    for (CommandRow* r : findChildren<CommandRow*>()) {
        if (r->isVisibleTo(const_cast<SetupView*>(this)))
            rows << r;
    }
    return rows;
}

QStringList SetupView::visibleTexts() const
{
    QStringList texts;
    auto* self = const_cast<SetupView*>(this);
    for (QWidget* w : findChildren<QWidget*>()) {
        if (!w->isVisibleTo(self))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w); label && !label->text().isEmpty())
            texts << label->text();
        else if (auto* b = qobject_cast<QPushButton*>(w))
            texts << b->text().replace(QStringLiteral("&&"), QStringLiteral("&"));
    }
    return texts;
}

void SetupView::applyPort()
{
    if (const auto port = SetupText::portToApply(portText_)) {
        model_.settings().setPort(*port);
        return;
    }
    port_->setText(portString(model_.settings().configuration().port));
}

void SetupView::exportCertificate()
{
    if (!model_.certificateAuthority() || !hooks_.chooseExportPath)
        return;
    const QString path = hooks_.chooseExportPath(this, QStringLiteral("quillgate-root-ca.pem"));
    if (path.isEmpty())
        return;
    model_.devices().exportCertificate(path);
}

void SetupView::refresh()
{
    const bool sandboxed = model_.isSandboxed();
    const bool running = model_.proxy().isRunning();
    const QString port = portString(model_.settings().configuration().port);

    const auto& message = model_.lastActionMessage();
    banner_->setVisible(message.has_value());
    if (message)
        bannerText_->setText(*message);

    // 1. Proxy.
    cards_[0]->setDone(running);
    listening_->setText(running ? QStringLiteral("Listening on port")
                                : QStringLiteral("Stopped. Port"));
    startStop_->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    verify_->setChecked(model_.settings().configuration().verifyUpstreamCertificates);

    // 2. Certificate.
    cards_[1]->setDone(model_.system().certificateTrusted());
    const auto& ca = model_.certificateAuthority();
    expires_->setVisible(ca != nullptr);
    if (ca)
        expires_->setText(
            QStringLiteral("Expires %1")
                .arg(QString::fromStdString(CertificatePage::mediumDate(ca->rootNotValidAfter()))));
    storeTrustNote_->setVisible(sandboxed);

    // 3. Routing.
    const bool proxyOn = model_.system().enabled();
    cards_[2]->setDone(proxyOn);
    manualProxy_->setVisible(sandboxed);
    systemProxyRow_->setVisible(!sandboxed);
    manualProxyText_->setText(
        QStringLiteral("Open System Settings \u203a Network \u203a your connection \u203a Details "
                       "\u203a Proxies and set Web proxy (HTTP) and Secure web proxy (HTTPS) to "
                       "127.0.0.1 port %1.")
            .arg(port));
    systemProxy_->setText(platformText(proxyOn ? PlatformText::Key::disableSystemProxy
                                               : PlatformText::Key::enableSystemProxy));
    if (proxyOn)
        systemProxyCaption_->setText(
            QStringLiteral("On. Quillgate turns it off again when you quit."));
    else if (SetupText::hasIOSSimulator())
        systemProxyCaption_->setText(
            QStringLiteral("The iOS Simulator follows the Mac's proxy automatically."));
    else
        systemProxyCaption_->clear();
    systemProxyCaption_->setVisible(!systemProxyCaption_->text().isEmpty());

    if (trustSimulators_) {
        const DeviceList& simulators = model_.devices().iosSimulators();
        trustSimulators_->setEnabled(!simulators.empty() && !sandboxed);
        QStringList names;
        for (const Device& d : simulators)
            names << QString::fromStdString(d.name);
        booted_->setText(names.isEmpty()
                             ? QStringLiteral("No simulator is booted.")
                             : QStringLiteral("Booted: ") + names.join(QStringLiteral(", ")));
        simulatorCommand_->setVisible(sandboxed);
    }

    showAndroidDevices();
    androidCaption_->setText(
        QStringLiteral("Sets the emulator's proxy to 10.0.2.2:%1 and installs the certificate as a "
                       "user CA (automatic on Google APIs / AOSP images, one Settings step on Play "
                       "Store images). Chrome and debug builds trust user CAs; force-stop and "
                       "reopen the app you are testing.")
            .arg(port));
    androidCommand_->setCommand(
        QStringLiteral("adb shell settings put global http_proxy 10.0.2.2:%1").arg(port));
    androidCommand_->setVisible(sandboxed);

    // Phones on the same network.
    const auto ip = hooks_.localIPv4 ? hooks_.localIPv4() : std::nullopt;
    const QString address = SetupText::addressOrPlaceholder(ip);
    wifiRow1_->setText(SetupText::boldMarkup(
        QStringLiteral(
            "Wi-Fi settings \u203a Configure Proxy \u203a Manual: server **%1**, port **%2**")
            .arg(address, port)));
    wifiCopyText_ =
        SetupText::certificatePageAddress(address, model_.settings().configuration().port);
    wifiAddress_->setText(wifiCopyText_);

    // 4. Flutter.
    cards_[3]->setDone(std::nullopt);
    flutter_->setCommand(SetupText::flutterSnippet(model_.settings().configuration().port));
    cards_[4]->setDone(std::nullopt);
}

void SetupView::showAndroidDevices()
{
    const bool adb = model_.devices().adbAvailable();
    const DeviceList& devices = model_.devices().androidDevices();
    adbMissing_->setVisible(!adb);
    noAndroid_->setVisible(adb && devices.empty());
    const bool listed = adb && !devices.empty();
    androidRows_->setVisible(listed);
    androidCaption_->setVisible(listed);

    const bool sandboxed = model_.isSandboxed();
    if (androidShown_ && devices == shownAndroid_)
        return;
    androidShown_ = true;
    shownAndroid_ = devices;
    while (QLayoutItem* item = androidRowsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const Device& device : devices) {
        auto* line = new QWidget(androidRows_);
        auto* layout = row(10);
        line->setLayout(layout);
        auto* icon = new QLabel(line);
        icon->setPixmap(symbols::pixmap(
            "candybarphone", ColorRole::secondary, palette(), 16, devicePixelRatioF()));
        layout->addWidget(icon);
        layout->addWidget(
            style::label(QString::fromStdString(device.name), font(), ColorRole::primary, line));
        layout->addStretch(1);
        auto* configure = new QPushButton(QStringLiteral("Configure"), line);
        auto* reset = new QPushButton(QStringLiteral("Remove Proxy"), line);
        configure->setEnabled(!sandboxed);
        reset->setEnabled(!sandboxed);
        connect(configure, &QPushButton::clicked, this, [this, device] {
            model_.devices().configureAndroid(device);
        });
        connect(reset, &QPushButton::clicked, this, [this, device] {
            model_.devices().resetAndroid(device);
        });
        layout->addWidget(configure);
        layout->addWidget(reset);
        androidRowsLayout_->addWidget(line);
    }
}

} // namespace qg
