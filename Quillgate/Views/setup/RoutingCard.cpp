#include "Views/setup/RoutingCard.h"

#include "App/AppModel.h"
#include "Views/common/PlatformWords.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/SetupText.h"
#include "Views/common/Symbols.h"
#include "Views/setup/CommandRow.h"
#include "Views/setup/SetupWidgets.h"
#include "Views/setup/StepCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

namespace style = sectionstyle;
using namespace setupwidgets;

RoutingCard::RoutingCard(AppModel& model, SetupHooks hooks, QWidget* host)
    : QObject(host), model_(model), hooks_(std::move(hooks)), host_(host)
{
    card_ = new StepCard(3, QStringLiteral("Route traffic through Quillgate"), host);
    buildSystemProxy();
    if (SetupText::hasIOSSimulator())
        buildSimulator();
    buildAndroid();
    buildSameNetwork();
}

// 1. The system proxy, or the manual steps in the store build.
void RoutingCard::buildSystemProxy()
{
    QVBoxLayout* content = card_->content();
    content->addWidget(subheading(SetupText::hasIOSSimulator()
                                      ? QStringLiteral("Mac apps and the iOS Simulator")
                                      : QStringLiteral("Apps on this computer"),
                                  card_));
    manualProxy_ = new QWidget(card_);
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
    systemProxyRow_ = new QWidget(card_);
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
}

// 2. The iOS Simulator, only where its tools can exist.
void RoutingCard::buildSimulator()
{
    QVBoxLayout* content = card_->content();
    content->addWidget(divider(card_));
    content->addWidget(subheading(QStringLiteral("iOS Simulator"), card_));
    auto* simLine = row(10);
    trustSimulators_ = new QPushButton(QStringLiteral("Trust Certificate in Simulator"), card_);
    connect(trustSimulators_, &QPushButton::clicked, this, [this] {
        model_.devices().trustCertificateInSimulators();
    });
    booted_ = captionText(QString(), card_);
    booted_->setMaximumHeight(QFontMetrics(booted_->font()).lineSpacing() * 2 + 2);
    simLine->addWidget(trustSimulators_);
    simLine->addWidget(booted_, 1);
    content->addLayout(simLine);
    simulatorCommand_ = new CommandRow(
        QStringLiteral(
            "xcrun simctl keychain booted add-root-cert ~/Downloads/quillgate-root-ca.pem"),
        QStringLiteral("Export the certificate, then run in Terminal:"),
        card_);
    simulatorCommand_->copyButton()->setAccessibleName(QStringLiteral("Copy simulator command"));
    content->addWidget(simulatorCommand_);
}

// 3. Android.
void RoutingCard::buildAndroid()
{
    QVBoxLayout* content = card_->content();
    content->addWidget(divider(card_));
    content->addWidget(subheading(QStringLiteral("Android emulator"), card_));
    adbMissing_ = captionText(QStringLiteral("adb not found. Install Android platform-tools or set "
                                             "ANDROID_HOME, then re-check."),
                              card_);
    noAndroid_ = captionText(QStringLiteral("No emulator or device is connected to adb."), card_);
    androidRows_ = new QWidget(card_);
    androidRowsLayout_ = new QVBoxLayout(androidRows_);
    androidRowsLayout_->setContentsMargins(0, 0, 0, 0);
    androidRowsLayout_->setSpacing(6);
    androidCaption_ = captionText(QString(), card_);
    androidCommand_ = new CommandRow(
        QString(),
        QStringLiteral("Run in Terminal, then install the exported certificate via Settings \u203a "
                       "Security:"),
        card_);
    androidCommand_->copyButton()->setAccessibleName(QStringLiteral("Copy Android command"));
    for (QWidget* part : {static_cast<QWidget*>(adbMissing_),
                          static_cast<QWidget*>(noAndroid_),
                          androidRows_,
                          static_cast<QWidget*>(androidCaption_),
                          static_cast<QWidget*>(androidCommand_)})
        content->addWidget(part);
}

// 4. Phones and tablets on the same network.
void RoutingCard::buildSameNetwork()
{
    QVBoxLayout* content = card_->content();
    StepCard* card = card_;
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
    copyAddress->setAccessibleName(QStringLiteral("Copy certificate page address"));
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
}

void RoutingCard::refresh()
{
    const bool sandboxed = model_.isSandboxed();
    const QString port = portString(model_.settings().configuration().port);

    const bool proxyOn = model_.system().enabled();
    card_->setDone(proxyOn);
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
}

void RoutingCard::showAndroidDevices()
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
        icon->setPixmap(symbols::pixmap("candybarphone",
                                        ColorRole::secondary,
                                        host_->palette(),
                                        16,
                                        host_->devicePixelRatioF()));
        layout->addWidget(icon);
        layout->addWidget(style::label(
            QString::fromStdString(device.name), host_->font(), ColorRole::primary, line));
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
