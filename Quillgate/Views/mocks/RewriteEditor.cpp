#include "Views/mocks/RewriteEditor.h"

#include "App/Rewrites.h"
#include "QuillgateCore/model/MockRule.h"
#include "Views/common/SectionStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <array>

namespace qg {

namespace {

namespace style = sectionstyle;
using Kind = RewriteAction::Kind;

constexpr std::array<Kind, 8> kKinds{Kind::mapRemote,
                                     Kind::setRequestHeader,
                                     Kind::removeRequestHeader,
                                     Kind::replaceRequestBody,
                                     Kind::setResponseHeader,
                                     Kind::removeResponseHeader,
                                     Kind::replaceResponseBody,
                                     Kind::setStatus};

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// What each of a row's fields means for a kind: its placeholder (and accessible name), or
// nothing when the kind has no such field.
struct Fields
{
    QString first, second, third;
    bool regex = false;
};

Fields fieldsOf(Kind kind)
{
    switch (kind) {
    case Kind::mapRemote:
        return {QStringLiteral("Scheme"), QStringLiteral("Host"), QStringLiteral("Port"), false};
    case Kind::setRequestHeader:
    case Kind::setResponseHeader:
        return {QStringLiteral("Header name"), QStringLiteral("Value"), {}, false};
    case Kind::removeRequestHeader:
    case Kind::removeResponseHeader:
        return {QStringLiteral("Header name"), {}, {}, false};
    case Kind::replaceRequestBody:
    case Kind::replaceResponseBody:
        return {QStringLiteral("Find"), QStringLiteral("Replace with"), {}, true};
    case Kind::setStatus:
        return {QStringLiteral("Status"), {}, {}, false};
    }
    return {};
}

} // namespace

RewriteEditor::RewriteEditor(Rewrites& rewrites, const RewriteRule& rule, QWidget* parent)
    : QWidget(parent), rewrites_(rewrites), rule_(rule)
{
    setMinimumWidth(420);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    auto* blocks = new QVBoxLayout(page);
    blocks->setSpacing(14);
    blocks->setContentsMargins(16, 16, 16, 16);
    scroll->setWidget(page);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    const auto rowLabel = [page](const QString& text) {
        auto* label = style::label(text, page->font(), ColorRole::secondary, page);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return label;
    };
    name_ = new QLineEdit(qs(rule_.name), page);
    name_->setPlaceholderText(QStringLiteral("Name"));
    enabled_ = new QCheckBox(QStringLiteral("Enabled"), page);
    enabled_->setChecked(rule_.isEnabled);
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(name_, 1);
    nameRow->addWidget(enabled_);
    QLabel* nameLabel = rowLabel(QStringLiteral("Name"));
    nameLabel->setBuddy(name_);
    grid->addWidget(nameLabel, 0, 0);
    grid->addLayout(nameRow, 0, 1);

    method_ = new QComboBox(page);
    method_->setFixedWidth(90);
    method_->setAccessibleName(QStringLiteral("Method"));
    for (std::string_view m : MockRule::methods)
        method_->addItem(QString::fromLatin1(m.data(), qsizetype(m.size())));
    method_->setCurrentText(qs(rule_.method));
    pattern_ = new QLineEdit(qs(rule_.urlPattern), page);
    pattern_->setPlaceholderText(QStringLiteral("https://api.example.com/v1/*"));
    pattern_->setFont(style::monospaceBody(page));
    auto* match = new QHBoxLayout;
    match->addWidget(method_);
    match->addWidget(pattern_, 1);
    QLabel* matchLabel = rowLabel(QStringLiteral("Match"));
    matchLabel->setBuddy(pattern_);
    grid->addWidget(matchLabel, 1, 0);
    grid->addLayout(match, 1, 1);
    grid->addWidget(style::label(QStringLiteral("Matched against the request as the app sent it, "
                                                "as a mock rule is; the actions run in order."),
                                 style::caption(page),
                                 ColorRole::secondary,
                                 page,
                                 true),
                    2,
                    1);
    grid->setColumnStretch(1, 1);
    blocks->addLayout(grid);

    auto* actionsTitle = new QHBoxLayout;
    actionsTitle->addWidget(style::blockTitle(QStringLiteral("Actions"), page));
    actionsTitle->addStretch(1);
    addAction_ = new QPushButton(QStringLiteral("Add Action"), page);
    addAction_->setFont(style::caption(page));
    actionsTitle->addWidget(addAction_);
    blocks->addLayout(actionsTitle);
    actionsPane_ = new QWidget(page);
    actionsLayout_ = new QVBoxLayout(actionsPane_);
    actionsLayout_->setContentsMargins(0, 0, 0, 0);
    actionsLayout_->setSpacing(8);
    blocks->addWidget(actionsPane_);
    error_ = style::label(QString(), style::caption(page), ColorRole::red, page, true);
    error_->setAccessibleName(QStringLiteral("Rewrite error"));
    error_->hide();
    blocks->addWidget(error_);
    blocks->addWidget(style::label(
        QStringLiteral("Body replaces work on bodies up to 8 MiB; a gzip or deflate body is "
                       "inflated and sent uncompressed. Regular expressions are RE2's: "
                       "\\1 in the replacement is the first group."),
        style::caption(page),
        ColorRole::secondary,
        page,
        true));
    blocks->addStretch(1);
    buildActions();

    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        rule_.name = text.toStdString();
        commit();
    });
    connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
        rule_.isEnabled = on;
        commit();
    });
    connect(method_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        rule_.method = text.toStdString();
        commit();
    });
    connect(pattern_, &QLineEdit::textEdited, this, [this](const QString& text) {
        rule_.urlPattern = text.toStdString();
        commit();
    });
    connect(addAction_, &QPushButton::clicked, this, [this] {
        RewriteAction action;
        action.kind = Kind::setResponseHeader;
        rule_.actions.push_back(action);
        buildActions();
        commit();
    });
}

void RewriteEditor::buildActions()
{
    for (ActionRow& row : rows_)
        row.kind->parentWidget()->deleteLater();
    rows_.clear();
    for (std::size_t i = 0; i < rule_.actions.size(); ++i) {
        const RewriteAction& action = rule_.actions[i];
        auto* line = new QWidget(actionsPane_);
        auto* layout = new QHBoxLayout(line);
        layout->setContentsMargins(0, 0, 0, 0);
        ActionRow row;
        row.kind = new QComboBox(line);
        row.kind->setAccessibleName(QStringLiteral("Action %1").arg(i + 1));
        for (Kind kind : kKinds)
            row.kind->addItem(Rewrites::kindLabel(kind), static_cast<int>(kind));
        row.kind->setCurrentIndex(row.kind->findData(static_cast<int>(action.kind)));
        row.first = new QLineEdit(line);
        row.second = new QLineEdit(line);
        row.third = new QLineEdit(line);
        row.regex = new QCheckBox(QStringLiteral("Regex"), line);
        row.remove = new QPushButton(QStringLiteral("Remove"), line);
        row.remove->setAccessibleName(QStringLiteral("Remove action %1").arg(i + 1));
        row.remove->setFont(style::caption(line));
        const Fields fields = fieldsOf(action.kind);
        const auto setUp = [](QLineEdit* field, const QString& meaning, const QString& text) {
            field->setVisible(!meaning.isEmpty());
            field->setPlaceholderText(meaning);
            field->setAccessibleName(meaning);
            field->setText(text);
        };
        switch (action.kind) {
        case Kind::mapRemote:
            setUp(row.first, fields.first, qs(action.scheme));
            setUp(row.second, fields.second, qs(action.host));
            setUp(row.third, fields.third, action.port ? QString::number(action.port) : QString());
            row.first->setFixedWidth(70);
            row.third->setFixedWidth(70);
            break;
        case Kind::replaceRequestBody:
        case Kind::replaceResponseBody:
            setUp(row.first, fields.first, qs(action.find));
            setUp(row.second, fields.second, qs(action.replacement));
            setUp(row.third, {}, {});
            break;
        case Kind::setStatus:
            setUp(row.first, fields.first, QString::number(action.status));
            row.first->setFixedWidth(70);
            setUp(row.second, {}, {});
            setUp(row.third, {}, {});
            break;
        default:
            setUp(row.first, fields.first, qs(action.name));
            setUp(row.second, fields.second, qs(action.value));
            setUp(row.third, {}, {});
            break;
        }
        row.regex->setVisible(fields.regex);
        row.regex->setChecked(action.isRegex);
        for (QLineEdit* field : {row.first, row.second, row.third})
            field->setFont(style::monospaceBody(line));
        layout->addWidget(row.kind);
        layout->addWidget(row.first, 1);
        layout->addWidget(row.second, 1);
        layout->addWidget(row.third);
        layout->addWidget(row.regex);
        layout->addWidget(row.remove);
        actionsLayout_->addWidget(line);
        line->show(); // at once, not on the layout's next turn: a rebuilt row never blinks

        connect(row.kind, &QComboBox::activated, this, [this, i, kind = row.kind] {
            RewriteAction fresh;
            fresh.kind = static_cast<Kind>(kind->currentData().toInt());
            rule_.actions[i] = fresh;
            buildActions();
            commit();
        });
        const auto edited = [this, i](int which, const QString& text) {
            RewriteAction& a = rule_.actions[i];
            const std::string value = text.toStdString();
            switch (a.kind) {
            case Kind::mapRemote:
                if (which == 0)
                    a.scheme = value;
                else if (which == 1)
                    a.host = value;
                else
                    a.port = text.toLongLong();
                break;
            case Kind::replaceRequestBody:
            case Kind::replaceResponseBody:
                (which == 0 ? a.find : a.replacement) = value;
                break;
            case Kind::setStatus:
                a.status = text.toLongLong();
                break;
            default:
                (which == 0 ? a.name : a.value) = value;
                break;
            }
            commit();
        };
        connect(
            row.first, &QLineEdit::textEdited, this, [edited](const QString& t) { edited(0, t); });
        connect(
            row.second, &QLineEdit::textEdited, this, [edited](const QString& t) { edited(1, t); });
        connect(
            row.third, &QLineEdit::textEdited, this, [edited](const QString& t) { edited(2, t); });
        connect(row.regex, &QCheckBox::toggled, this, [this, i](bool on) {
            rule_.actions[i].isRegex = on;
            commit();
        });
        connect(row.remove, &QPushButton::clicked, this, [this, i] {
            rule_.actions.erase(rule_.actions.begin() + static_cast<std::ptrdiff_t>(i));
            buildActions();
            commit();
        });
        rows_.push_back(row);
    }
}

void RewriteEditor::commit()
{
    // The editor's own check first, for a text that names the action as the user sees it.
    QString problem;
    for (std::size_t i = 0; i < rule_.actions.size() && problem.isEmpty(); ++i) {
        if (auto error = Rewrites::actionError(rule_.actions[i]))
            problem = QStringLiteral("Action %1: %2").arg(i + 1).arg(*error);
    }
    if (problem.isEmpty()) {
        if (auto refused = rewrites_.updateRule(rule_))
            problem = *refused;
    }
    error_->setText(problem);
    error_->setVisible(!problem.isEmpty());
}

} // namespace qg
