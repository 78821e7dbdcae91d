#include "Views/setup/SessionsCard.h"

#include "App/AppModel.h"
#include "App/SettingsSessions.h"
#include "Views/common/SectionStyle.h"
#include "Views/setup/SetupWidgets.h"
#include "Views/setup/StepCard.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace qg {

namespace style = sectionstyle;
using namespace setupwidgets;

namespace {

QLineEdit* field(const QString& accessibleName, const QString& placeholder, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(accessibleName);
    edit->setPlaceholderText(placeholder);
    edit->setFixedWidth(200);
    return edit;
}

} // namespace

QString SessionsCard::privacyNote()
{
    return QStringLiteral(
        "A session holds everything that crossed the wire, cookies and tokens included, like a "
        "packet capture's temporary file. Sessions are kept in a folder only you can read, within "
        "the limits below.");
}

SessionsCard::SessionsCard(AppModel& model, QWidget* host) : QObject(host), model_(model)
{
    card_ = new StepCard(6, QStringLiteral("Sessions"), host);
    keep_ = new QCheckBox(QStringLiteral("Keep captured traffic on disk"), card_);
    keep_->setObjectName(QStringLiteral("keepTrafficOnDisk"));
    keep_->setAccessibleName(QStringLiteral("Keep captured traffic on disk"));
    connect(keep_, &QCheckBox::clicked, this, [this](bool on) {
        model_.settings().setKeepTrafficOnDisk(on);
    });
    card_->content()->addWidget(keep_);
    privacy_ = captionText(privacyNote(), card_);
    privacy_->setWordWrap(true);
    privacy_->setAccessibleName(QStringLiteral("What a session holds"));
    card_->content()->addWidget(privacy_);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    maxBytes_ =
        field(QStringLiteral("Sessions folder size limit"), QStringLiteral("Automatic"), card_);
    maxAge_ = field(QStringLiteral("Days to keep sessions"), QStringLiteral("7"), card_);
    bodyLimit_ = field(QStringLiteral("Kept of each body"), QStringLiteral("10 MB"), card_);
    const struct
    {
        const char* label;
        QLineEdit* edit;
    } rows[] = {
        {"Sessions folder limit", maxBytes_},
        {"Keep sessions for (days)", maxAge_},
        {"Keep of each body", bodyLimit_},
    };
    int at = 0;
    for (const auto& r : rows) {
        auto* label =
            style::label(QString::fromUtf8(r.label), host->font(), ColorRole::primary, card_);
        label->setBuddy(r.edit);
        grid->addWidget(label, at, 0);
        grid->addWidget(r.edit, at, 1);
        ++at;
    }
    grid->addWidget(captionText(QStringLiteral("Empty: 20 GB or 10 % of the free space, whichever "
                                               "is smaller."),
                                card_),
                    0,
                    2);
    bodyCaption_ = captionText(QString(), card_);
    grid->addWidget(bodyCaption_, 2, 2);
    grid->setColumnStretch(2, 1);
    card_->content()->addLayout(grid);

    error_ = style::label(QString(), style::caption(host), ColorRole::red, card_, true);
    error_->setObjectName(QStringLiteral("sessionsError"));
    error_->setAccessibleName(QStringLiteral("Sessions setting refused"));
    error_->hide();
    card_->content()->addWidget(error_);

    connect(maxBytes_, &QLineEdit::editingFinished, this, &SessionsCard::applyMaxBytes);
    connect(maxAge_, &QLineEdit::editingFinished, this, &SessionsCard::applyMaxAge);
    connect(bodyLimit_, &QLineEdit::editingFinished, this, &SessionsCard::applyBodyLimit);
    refresh();
}

void SessionsCard::refuse(const QString& reason)
{
    error_->setText(reason);
    error_->show();
}

void SessionsCard::applyMaxBytes()
{
    const QString text = maxBytes_->text().trimmed();
    if (text.isEmpty()) {
        (void)model_.settings().setSessionsMaxBytes(std::nullopt);
        error_->hide();
        return;
    }
    auto bytes = sessionsettings::parseSize(text);
    Status set = bytes ? model_.settings().setSessionsMaxBytes(*bytes) : Status(bytes.error());
    if (!set)
        return refuse(QString::fromStdString(set.error().description()));
    error_->hide();
}

void SessionsCard::applyMaxAge()
{
    auto days = sessionsettings::parseDays(maxAge_->text());
    Status set = days ? model_.settings().setSessionsMaxAgeDays(*days) : Status(days.error());
    if (!set)
        return refuse(QString::fromStdString(set.error().description()));
    error_->hide();
}

void SessionsCard::applyBodyLimit()
{
    auto bytes = sessionsettings::parseSize(bodyLimit_->text());
    Status set =
        bytes ? model_.settings().setCheckedMaxCapturedBodyBytes(*bytes) : Status(bytes.error());
    if (!set)
        return refuse(QString::fromStdString(set.error().description()));
    error_->hide();
}

void SessionsCard::refresh()
{
    const ProxyConfiguration& c = model_.settings().configuration();
    keep_->setChecked(c.keepTrafficOnDisk);
    bodyCaption_->setText(c.keepTrafficOnDisk
                              ? QStringLiteral("Up to 4 GB while traffic is kept on disk.")
                              : QStringLiteral("Up to 10 MB while traffic stays in memory."));
    // A field being typed in keeps what is typed; so does one whose value was refused.
    auto show = [this](QLineEdit* edit, const QString& value) {
        if (!edit->hasFocus() && error_->isHidden())
            edit->setText(value);
    };
    show(maxBytes_,
         c.sessionsMaxBytes ? sessionsettings::sizeText(*c.sessionsMaxBytes) : QString());
    show(maxAge_, QString::number(c.sessionsMaxAgeDays));
    show(bodyLimit_, sessionsettings::sizeText(c.maxCapturedBodyBytes));
}

} // namespace qg
