#include "Views/detail/PausedEditor.h"

#include "App/AppModel.h"
#include "App/BreakpointControl.h"
#include "Views/common/DisplayText.h"
#include "Views/common/SectionStyle.h"
#include "Views/common/Theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qg {
namespace {

namespace style = sectionstyle;

constexpr int kPadding = 12;

QString qt(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

PausedEditor::PausedEditor(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model),
      title_(style::label(QString(), theme::title(font(), 1.15), ColorRole::purple, this)),
      rule_(style::label(QString(), theme::caption(font()), ColorRole::secondary, this, true)),
      requestLine_(new QWidget(this)), method_(new QComboBox(requestLine_)),
      url_(new QLineEdit(requestLine_)), statusLine_(new QWidget(this)),
      status_(new QLineEdit(statusLine_)), headers_(style::codeEditor(this)),
      body_(style::codeEditor(this)),
      binaryNote_(
          style::label(QString(), theme::caption(font()), ColorRole::secondary, this, true)),
      error_(style::label(QString(), theme::caption(font()), ColorRole::red, this, true)),
      continue_(new QPushButton(QStringLiteral("Continue"), this)),
      unchanged_(new QPushButton(QStringLiteral("Continue unchanged"), this)),
      abort_(new QPushButton(QStringLiteral("Abort"), this))
{
    setAccessibleName(QStringLiteral("Paused exchange"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(8);
    title_->setAccessibleName(QStringLiteral("Paused at"));
    rule_->setAccessibleName(QStringLiteral("Breakpoint"));
    column->addWidget(title_);
    column->addWidget(rule_);

    auto* requestRow = new QHBoxLayout(requestLine_);
    requestRow->setContentsMargins(0, 0, 0, 0);
    method_->setEditable(true);
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"})
        method_->addItem(QString::fromLatin1(m));
    method_->setAccessibleName(QStringLiteral("Method"));
    method_->setMinimumContentsLength(8);
    url_->setFont(theme::monospace());
    url_->setAccessibleName(QStringLiteral("URL"));
    requestRow->addWidget(method_);
    requestRow->addWidget(url_, 1);
    column->addWidget(requestLine_);

    auto* statusRow = new QHBoxLayout(statusLine_);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->addWidget(style::blockTitle(QStringLiteral("Status"), statusLine_));
    status_->setAccessibleName(QStringLiteral("Status"));
    status_->setMaximumWidth(90);
    statusRow->addWidget(status_);
    statusRow->addStretch(1);
    column->addWidget(statusLine_);

    column->addWidget(style::blockTitle(QStringLiteral("Headers"), this));
    headers_->setAccessibleName(QStringLiteral("Headers"));
    headers_->setPlaceholderText(QStringLiteral("Name: value, one per line"));
    column->addWidget(headers_, 2);
    column->addWidget(style::blockTitle(QStringLiteral("Body"), this));
    body_->setAccessibleName(QStringLiteral("Body"));
    column->addWidget(body_, 3);
    binaryNote_->setAccessibleName(QStringLiteral("Binary body"));
    column->addWidget(binaryNote_);
    error_->setAccessibleName(QStringLiteral("Why it cannot be sent"));
    error_->hide();
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(abort_);
    buttons->addStretch(1);
    buttons->addWidget(unchanged_);
    buttons->addWidget(continue_);
    continue_->setDefault(true);
    continue_->setAccessibleName(QStringLiteral("Continue"));
    continue_->setToolTip(QStringLiteral("Send the message as edited here"));
    unchanged_->setAccessibleName(QStringLiteral("Continue unchanged"));
    unchanged_->setToolTip(QStringLiteral("Send the message as it came"));
    abort_->setAccessibleName(QStringLiteral("Abort"));
    abort_->setToolTip(QStringLiteral("The client gets a 502 instead"));
    column->addLayout(buttons);

    connect(continue_, &QPushButton::clicked, this, &PausedEditor::continueEdited);
    connect(unchanged_, &QPushButton::clicked, this, &PausedEditor::continueUnchanged);
    connect(abort_, &QPushButton::clicked, this, &PausedEditor::abort);
}

void PausedEditor::setTransaction(const TransactionPtr& transaction)
{
    const auto stage = transaction ? BreakpointControl::pausedAt(*transaction) : std::nullopt;
    if (!stage)
        return;
    if (transaction_ && transaction_->id == transaction->id && stage_ == *stage) {
        transaction_ = transaction;
        return; // the same pause: what was typed stays
    }
    transaction_ = transaction;
    stage_ = *stage;
    error_->hide();
    const bool atRequest = stage_ == BreakpointTrace::Stage::request;
    title_->setText(BreakpointControl::pausedText(stage_));
    rule_->setText(QStringLiteral("Held by the breakpoint “%1”. Edit it and continue, or let it "
                                  "go as it came.")
                       .arg(qt(transaction->breakpoint->ruleName)));
    requestLine_->setVisible(atRequest);
    statusLine_->setVisible(!atRequest);
    std::optional<QString> body;
    std::size_t binaryBytes = 0;
    if (atRequest) {
        requestFields_ = ResendEditing::fieldsOf(transaction->request);
        method_->setCurrentText(requestFields_.method);
        url_->setText(requestFields_.url);
        headers_->setPlainText(requestFields_.headers);
        body = requestFields_.body;
        binaryBytes = requestFields_.bytes.size();
    } else {
        const CapturedResponse held = transaction->response.value_or(CapturedResponse{});
        responseFields_ = PausedEditing::fieldsOf(held);
        status_->setText(responseFields_.status);
        headers_->setPlainText(responseFields_.headers);
        body = responseFields_.body;
        binaryBytes = responseFields_.bytes.size();
    }
    body_->setVisible(body.has_value());
    body_->setPlainText(body.value_or(QString()));
    binaryNote_->setVisible(!body);
    binaryNote_->setText(QStringLiteral("The body is binary (%1): it is sent as held.")
                             .arg(ByteText::format(static_cast<std::int64_t>(binaryBytes))));
}

void PausedEditor::showError(const QString& text)
{
    error_->setText(text);
    error_->show();
}

void PausedEditor::continueEdited()
{
    if (!transaction_)
        return;
    BreakpointControl& control = model_.breakpoints();
    if (stage_ == BreakpointTrace::Stage::request) {
        ResendEditing::Fields fields = requestFields_;
        fields.method = method_->currentText();
        fields.url = url_->text();
        fields.headers = headers_->toPlainText();
        if (fields.body)
            fields.body = body_->toPlainText();
        auto made = PausedEditing::request(fields, transaction_->request);
        if (auto* why = std::get_if<QString>(&made))
            return showError(*why);
        control.continueWith(transaction_->id, std::get<CapturedRequest>(std::move(made)));
        return;
    }
    PausedEditing::ResponseFields fields = responseFields_;
    fields.status = status_->text();
    fields.headers = headers_->toPlainText();
    if (fields.body)
        fields.body = body_->toPlainText();
    auto made =
        PausedEditing::response(fields, transaction_->response.value_or(CapturedResponse{}));
    if (auto* why = std::get_if<QString>(&made))
        return showError(*why);
    control.continueWith(transaction_->id, std::get<CapturedResponse>(std::move(made)));
}

void PausedEditor::continueUnchanged()
{
    if (transaction_)
        model_.breakpoints().continueUnchanged(transaction_->id);
}

void PausedEditor::abort()
{
    if (transaction_)
        model_.breakpoints().abort(transaction_->id);
}

} // namespace qg
