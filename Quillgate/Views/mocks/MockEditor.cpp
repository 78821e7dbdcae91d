#include "Views/mocks/MockEditor.h"

#include "App/Mocks.h"
#include "QuillgateCore/inspect/JSONPretty.h"
#include "Views/common/MockEditing.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/SetupText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace qg {

namespace {

namespace style = sectionstyle;

constexpr std::string_view kIndent = "  ";

void setTextKeepingCursor(QLineEdit* field, const QString& text)
{
    if (field->text() != text)
        field->setText(text);
}

} // namespace

HeaderList MockEditor::parseHeaders(const QString& text)
{
    return MockEditing::parseHeaders(text);
}

MockEditor::MockEditor(Mocks& mocks, const Uuid& ruleId, QWidget* parent)
    : QWidget(parent), mocks_(mocks), ruleId_(ruleId)
{
    setMinimumWidth(420);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    auto* page = new QWidget(scroll);
    auto* blocks = new QVBoxLayout(page);
    blocks->setSpacing(14);
    blocks->setContentsMargins(16, 16, 16, 16);
    scroll->setWidget(page);

    // Block 1: the grid.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    const auto rowLabel = [page](const QString& text) {
        auto* label = style::label(text, page->font(), ColorRole::secondary, page);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return label;
    };
    // Each field is linked to the label beside it, which names it for a screen reader.
    name_ = new QLineEdit(page);
    name_->setPlaceholderText(QStringLiteral("Name"));
    QLabel* nameLabel = rowLabel(QStringLiteral("Name"));
    nameLabel->setBuddy(name_);
    grid->addWidget(nameLabel, 0, 0);
    grid->addWidget(name_, 0, 1);

    auto* match = new QHBoxLayout;
    method_ = new QComboBox(page);
    method_->setFixedWidth(90);
    method_->setAccessibleName(QStringLiteral("Method"));
    // This platform reads a picker by its value and names it by a linked label only; the row's
    // visible label belongs to the URL field, so the picker's is one only a reader meets.
    auto* methodLabel = new QLabel(QStringLiteral("Method"), page);
    methodLabel->setBuddy(method_);
    methodLabel->hide();
    for (std::string_view m : MockRule::methods)
        method_->addItem(QString::fromLatin1(m.data(), qsizetype(m.size())));
    pattern_ = new QLineEdit(page);
    pattern_->setPlaceholderText(QStringLiteral("https://api.example.com/v1/users/*"));
    pattern_->setFont(style::monospaceBody(page));
    match->addWidget(method_);
    match->addWidget(pattern_, 1);
    QLabel* matchLabel = rowLabel(QStringLiteral("Match"));
    matchLabel->setBuddy(pattern_);
    grid->addWidget(matchLabel, 1, 0);
    grid->addLayout(match, 1, 1);

    grid->addWidget(style::label(SetupText::inlineCodeMarkup(QStringLiteral(
                                     "Glob against the URL without query string. `*` matches "
                                     "anything, `?` one character. The scheme is optional.")),
                                 style::caption(page),
                                 ColorRole::secondary,
                                 page,
                                 true,
                                 true),
                    2,
                    1);

    auto* respond = new QHBoxLayout;
    respond->setSpacing(12);
    status_ = new QLineEdit(page);
    status_->setPlaceholderText(QStringLiteral("200"));
    status_->setFixedWidth(70);
    status_->setFont(style::monospaceBody(page));
    status_->setAccessibleName(QStringLiteral("Status"));
    reason_ = style::label(QString(), page->font(), ColorRole::secondary, page);
    delay_ = new QLineEdit(page);
    delay_->setPlaceholderText(QStringLiteral("0"));
    delay_->setFixedWidth(70);
    delay_->setAccessibleName(QStringLiteral("Delay"));
    enabled_ = new QCheckBox(QStringLiteral("Enabled"), page);
    respond->addWidget(status_);
    respond->addWidget(reason_);
    respond->addStretch(1);
    respond->addWidget(
        style::label(QStringLiteral("Delay"), page->font(), ColorRole::secondary, page));
    respond->addWidget(delay_);
    respond->addWidget(
        style::label(QStringLiteral("ms"), page->font(), ColorRole::secondary, page));
    respond->addWidget(enabled_);
    grid->addWidget(rowLabel(QStringLiteral("Respond")), 3, 0);
    grid->addLayout(respond, 3, 1);
    grid->setColumnStretch(1, 1);
    blocks->addLayout(grid);

    // Block 2: response headers.
    auto* headerBlock = new QVBoxLayout;
    headerBlock->setSpacing(4);
    headerBlock->addWidget(style::blockTitle(QStringLiteral("Response headers"), page));
    headers_ = style::codeEditor(page);
    headers_->setFixedHeight(70);
    headers_->setAccessibleName(QStringLiteral("Response headers"));
    headerBlock->addWidget(headers_);
    headerBlock->addWidget(
        style::label(SetupText::inlineCodeMarkup(QStringLiteral(
                         "One per line, `Name: value`. Content-Length is set automatically.")),
                     style::caption(page),
                     ColorRole::secondary,
                     page,
                     true,
                     true));
    blocks->addLayout(headerBlock);

    // Block 3: response body.
    auto* bodyBlock = new QVBoxLayout;
    bodyBlock->setSpacing(4);
    auto* bodyTitle = new QHBoxLayout;
    bodyTitle->addWidget(style::blockTitle(QStringLiteral("Response body"), page));
    bodyTitle->addStretch(1);
    formatJson_ = new QPushButton(QStringLiteral("Format JSON"), page);
    QFont small = style::caption(page);
    formatJson_->setFont(small);
    bodyTitle->addWidget(formatJson_);
    bodyBlock->addLayout(bodyTitle);
    body_ = style::codeEditor(page);
    body_->setMinimumHeight(260);
    body_->setAccessibleName(QStringLiteral("Response body"));
    bodyBlock->addWidget(body_, 1);
    blocks->addLayout(bodyBlock, 1);

    // Text fields write on every keystroke.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([&](MockRule& r) { r.name = text.toStdString(); });
    });
    connect(method_, &QComboBox::activated, this, [this](int index) {
        const std::string_view chosen = MockRule::methods[static_cast<std::size_t>(index)];
        edit([&](MockRule& r) { r.method = std::string(chosen); });
    });
    connect(pattern_, &QLineEdit::textEdited, this, [this](const QString& text) {
        edit([&](MockRule& r) { r.urlPattern = text.toStdString(); });
    });
    connect(status_, &QLineEdit::textChanged, this, [this](const QString& text) {
        statusText_ = text;
        if (const auto code = MockEditing::statusCode(text))
            edit([&](MockRule& r) { r.statusCode = *code; });
    });
    connect(delay_, &QLineEdit::editingFinished, this, &MockEditor::commitDelay);
    connect(enabled_, &QCheckBox::clicked, this, [this](bool on) {
        edit([&](MockRule& r) { r.isEnabled = on; });
    });
    connect(headers_, &QPlainTextEdit::textChanged, this, [this] {
        headersText_ = headers_->toPlainText();
        const HeaderList parsed = parseHeaders(headersText_);
        edit([&](MockRule& r) { r.headers = parsed; });
    });
    connect(body_, &QPlainTextEdit::textChanged, this, [this] {
        const std::string text = body_->toPlainText().toStdString();
        edit([&](MockRule& r) { r.body = text; });
        formatJson_->setEnabled(JSONPretty::format(text, kIndent).has_value());
    });
    connect(formatJson_, &QPushButton::clicked, this, &MockEditor::formatBody);
    connect(&mocks_, &Mocks::mockRulesChanged, this, &MockEditor::showRule);

    showRule();
    fill();
}

MockEditor::~MockEditor() = default;

std::optional<MockRule> MockEditor::rule() const
{
    for (const MockRule& r : mocks_.mockRules()) {
        if (r.id == ruleId_)
            return r;
    }
    return std::nullopt;
}

void MockEditor::edit(const std::function<void(MockRule&)>& change)
{
    MockRuleList rules = mocks_.mockRules();
    // The first rule with the id, as the section chose it.
    auto it = std::find_if(
        rules.begin(), rules.end(), [this](const MockRule& r) { return r.id == ruleId_; });
    if (it == rules.end())
        return;
    const MockRule before = *it;
    change(*it);
    if (*it == before)
        return;
    mocks_.setMockRules(rules);
}

void MockEditor::fill()
{
    const auto current = rule();
    if (!current)
        return;
    // Filling runs each conversion once, as a keystroke would: an empty header list leaves the
    // text empty and so is not parsed; any other list is normalised by the round trip.
    headersText_ = MockEditing::headersText(current->headers);
    {
        const QSignalBlocker quiet(headers_);
        headers_->setPlainText(headersText_);
    }
    if (!current->headers.empty()) {
        const HeaderList parsed = parseHeaders(headersText_);
        edit([&](MockRule& r) { r.headers = parsed; });
    }
    status_->setText(QString::number(static_cast<qlonglong>(current->statusCode)));
}

void MockEditor::showRule()
{
    const auto current = rule();
    if (!current)
        return;
    setTextKeepingCursor(name_, QString::fromStdString(current->name));
    const int methodIndex = method_->findText(QString::fromStdString(current->method),
                                              Qt::MatchFixedString | Qt::MatchCaseSensitive);
    method_->setCurrentIndex(methodIndex);
    setTextKeepingCursor(pattern_, QString::fromStdString(current->urlPattern));
    reason_->setText(HTTPStatusText::reason(current->statusCode));
    if (!delay_->hasFocus() || !delay_->isModified())
        setTextKeepingCursor(delay_, MockEditing::delayText(current->delayMilliseconds, QLocale()));
    enabled_->setChecked(current->isEnabled);
    const QString body = QString::fromStdString(current->body);
    if (body_->toPlainText() != body) {
        const QSignalBlocker quiet(body_);
        body_->setPlainText(body);
    }
    formatJson_->setEnabled(JSONPretty::format(current->body, kIndent).has_value());
}

void MockEditor::commitDelay()
{
    const auto current = rule();
    if (!current)
        return;
    if (const auto delay = MockEditing::delayMilliseconds(delay_->text(), QLocale()))
        edit([&](MockRule& r) { r.delayMilliseconds = *delay; });
    // Shows the stored value again, in the locale's format (or the old one after bad text).
    delay_->setModified(false);
    if (const auto stored = rule())
        delay_->setText(MockEditing::delayText(stored->delayMilliseconds, QLocale()));
}

void MockEditor::formatBody()
{
    const auto current = rule();
    if (!current)
        return;
    if (auto formatted = JSONPretty::format(current->body, kIndent))
        edit([&](MockRule& r) { r.body = std::move(*formatted); });
}

} // namespace qg
