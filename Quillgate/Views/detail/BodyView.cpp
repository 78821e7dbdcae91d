/*
 * Decodes a message body and shows it on one of several stacked pages, such as text, image, hex or
 * a notice. setBody() and setSource() first drop a repeat of what is already shown, then either
 * page through a large body or run prepareBody(), at once or on the pool, and hand the result to
 * present(), which picks the page. setContent() makes the switch and releases the picture, bytes
 * or source of pages left behind. Late results are recognised by generation_: new work raises it,
 * and a callback holding an older number does nothing. Copy and save read prepared_ or source_,
 * not the widgets.
 */
#include "Views/detail/BodyView.h"

#include "Model/ReleasedBodies.h"
#include "QuillgateCore/inspect/GrpcMessages.h"
#include "Views/common/DialogFolder.h"
#include "Views/common/DisplayText.h"
#include "Views/common/Symbols.h"
#include "Views/common/Theme.h"
#include "Views/detail/DetailText.h"
#include "Views/detail/DetailWidgets.h"
#include "Views/detail/HexView.h"
#include "Views/detail/PagedHexView.h"
#include "Views/detail/PoolJob.h"
#include "Views/detail/ReadOnlyTextView.h"

#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace qg {

namespace {
constexpr int kPrettyControlWidth = 130;
const char* const kProposedName = "body.bin";

// Absent text becomes a null QString, so callers need no check of their own.
QString shown(const std::optional<std::string>& text)
{
    return text ? shownBodyText(*text) : QString();
}
} // namespace

// Runs on the main thread for small bodies and on the pool for others, so it must not touch
// widgets. The costly steps are done here once per body: decoding, pretty printing, syntax tokens
// and the picture.
PreparedBody prepareBody(const Bytes& data, const HeaderList& headers, const HeaderList& trailers)
{
    PreparedBody prepared;
    prepared.decoded = BodyDecoder::decode(data, headers);
    if (GrpcMessages::isGrpc(headers) && !prepared.decoded.data.empty()) {
        // Shown as its messages, field by field; the bytes stay as they are for saving. The
        // status is in the trailers, or in these headers for a trailers-only answer.
        const GrpcMessages::Body grpc =
            GrpcMessages::decode(prepared.decoded.data.view(), headers, trailers);
        prepared.decoded.text = GrpcMessages::render(grpc);
        // Setting the kind to text keeps the rendering out of the JSON and image branches below.
        prepared.decoded.kind = ContentKind::text;
        prepared.summaryNote = QString::fromStdString(GrpcMessages::summary(grpc));
    }
    const DecodedBody& decoded = prepared.decoded;
    if (decoded.kind == ContentKind::json) {
        prepared.pretty = decoded.prettyText();
        // When both are the same, the shown string is shared rather than made twice, and the raw
        // view may use the pretty tokens.
        prepared.prettyIsRaw = prepared.pretty == decoded.text;
        prepared.shownText = shown(decoded.text);
        prepared.shownPretty = prepared.prettyIsRaw ? prepared.shownText : shown(prepared.pretty);
        QStringView tokenized(prepared.shownPretty);
        const QString cut = QString::fromUtf8(kTruncationLine.data(),
                                              static_cast<qsizetype>(kTruncationLine.size()));
        // The truncation line is no JSON, so it is kept from the tokenizer. Chopping at the end
        // leaves the token positions valid for the whole shown string.
        if (tokenized.endsWith(cut))
            tokenized.chop(cut.size());
        prepared.prettyTokens =
            std::make_shared<const std::vector<JSONSyntax::Token>>(JSONSyntax::tokens(
                std::u16string_view(reinterpret_cast<const char16_t*>(tokenized.utf16()),
                                    static_cast<std::size_t>(tokenized.size()))));
    } else {
        // prettyText() is the text itself for every other kind: no second copy.
        prepared.pretty = decoded.text;
        prepared.shownText = shown(decoded.text);
        prepared.shownPretty = prepared.shownText;
    }
    // A QImage, unlike a QPixmap, may be made off the main thread. Data that cannot be read gives
    // a null image, which present() tests for.
    if (decoded.kind == ContentKind::image && !decoded.data.empty())
        prepared.image = QImage::fromData(reinterpret_cast<const uchar*>(decoded.data.data()),
                                          static_cast<int>(decoded.data.size()));
    return prepared;
}

// Some members take pages_ or a page widget as their parent, so the class has to declare those
// parents first: initialisation follows declaration order, not the order of this list.
BodyView::BodyView(QWidget* parent)
    : QWidget(parent), summary_(new ElidedLabel(this)),
      prettyControl_(new SegmentedControl({QStringLiteral("Pretty"), QStringLiteral("Raw")}, this)),
      copyButton_(new QToolButton(this)), pages_(new QStackedWidget(this)),
      busyPage_(new QWidget(pages_)),
      busyIndicator_(new Placeholder("hourglass", QStringLiteral("Decoding body…"), busyPage_)),
      busyTimer_(new QTimer(this)), emptyPage_(new QLabel(QStringLiteral("Empty body"), pages_)),
      imagePage_(new QScrollArea(pages_)), imageLabel_(new QLabel),
      binaryPage_(new QWidget(pages_)),
      saveButton_(new QPushButton(QStringLiteral("Save…"), binaryPage_)),
      hexView_(new HexView(binaryPage_)), textView_(new ReadOnlyTextView(pages_)),
      pagedPage_(new QWidget(pages_)),
      pagedTitle_(new SymbolLabel("doc.zipper", ColorRole::secondary, pagedPage_)),
      pagedHex_(new PagedHexView(pagedPage_)),
      pagedSaveButton_(new QPushButton(QStringLiteral("Save…"), pagedPage_)),
      tooLargePage_(new Placeholder("doc.zipper", QStringLiteral("Too large to decode"), pages_)),
      showRawButton_(new QPushButton(QStringLiteral("Show Raw Bytes"), tooLargePage_))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(10);
    QLabel* title = makeSectionTitle(QStringLiteral("Body"), bar);
    textView_->editor()->setAccessibleName(title->text());
    summary_->setFont(theme::caption(font()));
    setTextRole(summary_, ColorRole::tertiary);
    prettyControl_->setFixedWidth(kPrettyControlWidth);
    prettyControl_->hide();
    copyButton_->setIcon(symbols::icon("doc.on.doc", ColorRole::secondary, copyButton_));
    copyButton_->setAutoRaise(true);
    copyButton_->setToolTip(QStringLiteral("Copy body"));
    copyButton_->setAccessibleName(QStringLiteral("Copy body"));
    copyButton_->hide();
    row->addWidget(title);
    row->addWidget(summary_, 1);
    row->addWidget(prettyControl_);
    row->addWidget(copyButton_);
    column->addWidget(bar);
    column->addWidget(makeDivider(this));

    auto* busyColumn = new QVBoxLayout(busyPage_);
    busyColumn->addWidget(busyIndicator_);
    busyIndicator_->setPlainTitle(ColorRole::secondary);
    busyIndicator_->hide();
    // The indicator appears only if the work outlasts the delay, so a quick decode does not flash
    // it.
    busyTimer_->setSingleShot(true);
    busyTimer_->setInterval(kBusyIndicatorDelayMs);
    connect(busyTimer_, &QTimer::timeout, busyIndicator_, &QWidget::show);
    emptyPage_->setAlignment(Qt::AlignCenter);
    setTextRole(emptyPage_, ColorRole::tertiary);
    imageLabel_->setMargin(16);
    // The label was made without a parent; the scroll area takes ownership of it here.
    imagePage_->setWidget(imageLabel_);
    imagePage_->setAlignment(Qt::AlignCenter);
    imagePage_->setFrameShape(QFrame::NoFrame);
    auto* binaryColumn = new QVBoxLayout(binaryPage_);
    binaryColumn->setContentsMargins(0, 0, 0, 0);
    binaryColumn->setSpacing(0);
    auto* binaryBar = new QHBoxLayout;
    binaryBar->setContentsMargins(10, 6, 10, 6);
    auto* binaryTitle = new SymbolLabel("doc.zipper", ColorRole::secondary, binaryPage_);
    binaryTitle->setText(QStringLiteral("Binary content"));
    binaryBar->addWidget(binaryTitle, 1);
    binaryBar->addWidget(saveButton_);
    binaryColumn->addLayout(binaryBar);
    binaryColumn->addWidget(makeDivider(binaryPage_));
    binaryColumn->addWidget(hexView_, 1);
    auto* pagedColumn = new QVBoxLayout(pagedPage_);
    pagedColumn->setContentsMargins(0, 0, 0, 0);
    pagedColumn->setSpacing(0);
    auto* pagedBar = new QHBoxLayout;
    pagedBar->setContentsMargins(10, 6, 10, 6);
    pagedBar->addWidget(pagedTitle_, 1);
    pagedBar->addWidget(pagedSaveButton_);
    pagedColumn->addLayout(pagedBar);
    pagedColumn->addWidget(makeDivider(pagedPage_));
    pagedColumn->addWidget(pagedHex_, 1);
    showRawButton_->setAccessibleName(showRawButton_->text());
    tooLargePage_->addWidget(showRawButton_);
    for (QWidget* page : std::initializer_list<QWidget*>{
             busyPage_, emptyPage_, imagePage_, binaryPage_, textView_, pagedPage_, tooLargePage_})
        pages_->addWidget(page);
    column->addWidget(pages_, 1);
    // Needs the pages in the stack and the image and hex views in place, because it switches to
    // one page and clears the others.
    setContent(Content::empty);

    connect(prettyControl_, &SegmentedControl::chosen, this, [this](int index) {
        setPretty(index == 0);
    });
    connect(copyButton_, &QToolButton::clicked, this, &BodyView::copyBody);
    connect(saveButton_, &QPushButton::clicked, this, &BodyView::saveBody);
    connect(pagedSaveButton_, &QPushButton::clicked, this, &BodyView::saveBody);
    // Shows the bytes that showPaged() declined to decode. awaitingWindow_ stays false, as
    // bodyShown() already went out with the notice.
    connect(showRawButton_, &QPushButton::clicked, this, [this] {
        if (!source_)
            return;
        pagedTitle_->setText(QStringLiteral("Raw bytes, not decoded"));
        pagedHex_->setSource(source_);
        setContent(Content::paged);
    });
    // The first window after showPaged() reports the body as shown; later ones find the flag
    // cleared.
    connect(pagedHex_, &PagedHexView::windowShown, this, [this] {
        if (!awaitingWindow_)
            return;
        awaitingWindow_ = false;
        Q_EMIT bodyShown();
    });
}

BodyView::~BodyView() = default;

// Takes one of three ways: a large body is paged from memory, a small plain one is prepared at
// once, and the rest goes to the pool. A body with releasedBytes is not paged, whatever the size
// of data.
void BodyView::setBody(const Bytes& data,
                       const HeaderList& headers,
                       bool truncated,
                       std::optional<std::size_t> releasedBytes,
                       const HeaderList& trailers)
{
    // An update of the same transaction usually carries the same body: keep what is shown
    // (and the reader's scroll position) instead of decoding it again.
    const bool sameSource = source_ ? data.size() > kWholeBodyLimit && source_->inMemory() &&
                                          *source_->inMemory() == data
                                    : data == data_;
    // A paged body leaves data_ empty, so it is compared through source_, and the size test comes
    // first to spare comparing contents that cannot match. hasBody_ lets the very first call
    // through, even when it carries no bytes.
    if (hasBody_ && sameSource && headers == headers_ && trailers == trailers_ &&
        truncated == truncated_ && releasedBytes == releasedBytes_)
        return;
    hasBody_ = true;
    headers_ = headers;
    trailers_ = trailers;
    truncated_ = truncated;
    releasedBytes_ = releasedBytes;
    if (data.size() > kWholeBodyLimit && !releasedBytes) {
        data_ = Bytes();
        source_ = memoryBodySource(data);
        showPaged();
        return;
    }
    data_ = data;
    source_.reset();
    // Raised even when the body is presented at once, so that a job still running for the previous
    // body cannot replace it.
    const std::uint64_t generation = ++generation_;

    // No bytes (also a released body) have nothing to inflate, whatever the heads say.
    // Compressed gRPC messages may inflate to any size too.
    if (data.empty() || (data.size() <= kSynchronousLimit && !headers.first("Content-Encoding") &&
                         !headers.first("grpc-encoding"))) {
        // An encoding header sends even a tiny body with data to the pool, including one that says
        // identity.
        present(std::make_shared<const PreparedBody>(prepareBody(data, headers, trailers)));
        return;
    }
    // From here until present() there is nothing to copy or save; the old body must not be taken
    // for the new one.
    prepared_.reset();
    summary_->setFullText(QString());
    prettyControl_->hide();
    copyButton_->hide();
    setContent(Content::busy);
    // The work holds copies and does not touch the view; that is left to the callback.
    runThenLater(
        this,
        [data, headers, trailers] {
            return std::make_shared<const PreparedBody>(prepareBody(data, headers, trailers));
        },
        [this, generation](std::shared_ptr<const PreparedBody> prepared) {
            if (generation == generation_)
                present(std::move(prepared));
        });
}

// Hands the simple cases to setBody(): no source means an empty body, and a source already in
// memory gives its bytes. What remains has to be read, which is left to the pool or the paged
// view.
void BodyView::setSource(BodySourcePtr source,
                         const HeaderList& headers,
                         bool truncated,
                         const HeaderList& trailers)
{
    if (!source) {
        setBody(Bytes(), headers, truncated, std::nullopt, trailers);
        return;
    }
    if (const Bytes* bytes = source->inMemory()) {
        setBody(*bytes, headers, truncated, std::nullopt, trailers);
        return;
    }
    // sameBody() decides without this view loading the bytes for a comparison. A body last shown
    // as released does not count as a repeat.
    if (hasBody_ && source_ && source_->sameBody(*source) && headers == headers_ &&
        trailers == trailers_ && truncated == truncated_ && !releasedBytes_)
        return;
    hasBody_ = true;
    data_ = Bytes();
    source_ = std::move(source);
    headers_ = headers;
    trailers_ = trailers;
    truncated_ = truncated;
    releasedBytes_.reset();
    // source_ stays set on both ways, unlike in setBody(), where a body handled whole leaves it
    // empty. A size of exactly kWholeBodyLimit is still read whole.
    if (source_->size() > kWholeBodyLimit) {
        showPaged();
        return;
    }
    // Small enough to show whole: read it on the pool with its preparation.
    const std::uint64_t generation = ++generation_;
    prepared_.reset();
    summary_->setFullText(QString());
    prettyControl_->hide();
    copyButton_->hide();
    setContent(Content::busy);
    using Outcome = std::pair<std::shared_ptr<const PreparedBody>, QString>;
    // The outcome holds either a prepared body or a null pointer with the reason the read failed.
    runThenLater(
        this,
        [source = source_, headers, trailers]() -> Outcome {
            auto bytes = source->read(0, source->size());
            if (!bytes)
                return {nullptr, QString::fromStdString(bytes.error().description())};
            return {std::make_shared<const PreparedBody>(prepareBody(*bytes, headers, trailers)),
                    {}};
        },
        [this, generation](Outcome outcome) {
            if (generation != generation_)
                return;
            if (outcome.first) {
                present(std::move(outcome.first));
                return;
            }
            // The empty page doubles as the error page; present() sets its text anew whenever it
            // uses the page.
            emptyPage_->setText(QStringLiteral("Could not read the body: %1").arg(outcome.second));
            setContent(Content::empty);
            Q_EMIT bodyShown();
        });
}

// Needs source_, headers_ and truncated_ set by the caller. The summary comes from the size and
// the headers, so no body bytes are needed for it.
void BodyView::showPaged()
{
    ++generation_; // a preparation still running for the body before is stale
    prepared_.reset();
    const std::uint64_t size = source_->size();
    const std::optional<std::string> encoding = headers_.first("Content-Encoding");
    // A missing or empty value and the exact word identity mean plain bytes. With gzip, for
    // example, the notice is shown first instead of a hex view of compressed data.
    const bool encoded = encoding && !encoding->empty() && *encoding != "identity";
    summary_->setFullText(bodySummary(
        static_cast<std::int64_t>(size), headers_.first("Content-Type"), false, truncated_));
    prettyControl_->hide();
    copyButton_->hide();
    if (encoded) {
        tooLargePage_->setDescription(
            QStringLiteral("This body is %1 of %2 data, more than the %3 decoded for display.")
                .arg(ByteText::format(static_cast<std::int64_t>(size)),
                     QString::fromStdString(*encoding),
                     ByteText::format(static_cast<std::int64_t>(kWholeBodyLimit))));
        // Clears the paged view but leaves source_, which the Show Raw Bytes button needs.
        setContent(Content::tooLarge);
        Q_EMIT bodyShown();
        return;
    }
    // The bytes are not read whole, so only the type decides; one that names no kind counts
    // as binary (the one byte given is what binary bytes look like).
    const ContentKind kind =
        BodyDecoder::classify(headers_.first("Content-Type"), std::string_view("\0", 1));
    pagedTitle_->setText(kind == ContentKind::binary || kind == ContentKind::image
                             ? QStringLiteral("Binary content")
                             : QStringLiteral("Too large to show as text"));
    // Set before the source, so a window shown during setSource() already counts.
    awaitingWindow_ = true;
    setContent(Content::paged);
    pagedHex_->setSource(source_);
}

// The order of the page tests matters: no data, then a readable picture, then no text, then text.
// An image that failed to load and has no text therefore ends up in the hex view.
void BodyView::present(std::shared_ptr<const PreparedBody> prepared)
{
    prepared_ = std::move(prepared);
    const DecodedBody& decoded = prepared_->decoded;
    // The size shown is the recorded count, since the data at hand no longer tells it.
    if (releasedBytes_) {
        summary_->setFullText(bodySummary(static_cast<std::int64_t>(*releasedBytes_),
                                          headers_.first("Content-Type"),
                                          false,
                                          truncated_) +
                              QStringLiteral(" · released"));
    } else {
        QString summary = bodySummary(decoded, truncated_);
        if (!prepared_->summaryNote.isEmpty())
            summary += QStringLiteral(" · ") + prepared_->summaryNote;
        summary_->setFullText(summary);
    }
    // Hidden for JSON that already looks as pretty printing would make it, as both choices would
    // show the same.
    prettyControl_->setVisible(decoded.kind == ContentKind::json && decoded.text &&
                               prepared_->pretty != decoded.text);
    prettyControl_->setCurrent(pretty_ ? 0 : 1);
    copyButton_->setVisible(decoded.text.has_value() && !releasedBytes_);

    if (decoded.data.empty()) {
        emptyPage_->setText(releasedBytes_ ? QString::fromLatin1(kReleasedBodyText)
                                           : QStringLiteral("Empty body"));
        setContent(Content::empty);
    } else if (decoded.kind == ContentKind::image && !prepared_->image.isNull()) {
        imageLabel_->setPixmap(QPixmap::fromImage(prepared_->image));
        imageLabel_->adjustSize();
        setContent(Content::image);
    } else if (!decoded.text) {
        hexView_->setBytes(decoded.data);
        setContent(Content::binary);
    } else {
        // showText() emits bodyShown() itself, perhaps later, so this must not fall through to the
        // signal below.
        showText();
        return;
    }
    Q_EMIT bodyShown();
}

// Shows short text, or text already in the view, at once. Longer text comes in two steps: a first
// screen now, then the whole document built on the pool, with bodyShown() held back until that is
// in.
void BodyView::showText()
{
    if (!prepared_ || !prepared_->decoded.text)
        return;
    const QString text = pretty_ ? prepared_->shownPretty : prepared_->shownText;
    // The tokens hold positions in the pretty text, so raw text gets them only when the two are
    // identical.
    const ReadOnlyTextView::Syntax syntax =
        pretty_ || prepared_->prettyIsRaw ? prepared_->prettyTokens : nullptr;
    if (text.size() <= kSynchronousTextLength || text == textView_->text()) {
        textView_->setText(text, syntax);
        setContent(Content::text);
        Q_EMIT bodyShown();
        return;
    }
    // A new body or another Pretty/Raw choice before this document is ready makes it stale.
    const std::uint64_t generation = ++generation_;
    // Moves the cut past one line break per turn: if the text starts with two lines of two
    // characters, it goes from 0 to 3 to 6. A break that is missing or lies at or beyond
    // kFirstScreenLength puts the cut at that length, so one huge line stays bounded.
    qsizetype firstScreen = 0;
    for (qsizetype line = 0; line < kFirstScreenLines; ++line) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), firstScreen);
        if (end < 0 || end >= kFirstScreenLength) {
            firstScreen = kFirstScreenLength;
            break;
        }
        firstScreen = end + 1;
    }
    // The cut keeps the start of the text, so tokens made for the whole still match by position.
    // left() gives the full text when the cut lies past its end.
    textView_->setText(text.left(firstScreen), syntax);
    setContent(Content::text);
    Q_EMIT firstScreenShown();
    struct Made
    {
        ReadOnlyTextView::PreparedDocument prepared;
    };
    // Font and thread are read here, before the work starts, since the pool must not ask the
    // widget for them.
    runThenLater(
        this,
        [text, font = textView_->textFont(), owner = thread()] {
            return std::make_shared<Made>(Made{ReadOnlyTextView::makeDocument(text, font, owner)});
        },
        [this, generation, text, syntax](std::shared_ptr<Made> made) {
            if (generation != generation_)
                return;
            textView_->setText(text, std::move(made->prepared), true, syntax);
            Q_EMIT bodyShown();
        });
}

// The one place that switches pages, so the timer, the flag and the held data stay in step with
// what is visible. The target page's own content is left alone, so callers may fill it before or
// after the call.
void BodyView::setContent(Content content)
{
    content_ = content;
    if (content == Content::busy) {
        // Each wait starts hidden, since the indicator may still be showing from the one before.
        busyIndicator_->hide();
        busyTimer_->start();
    } else {
        busyTimer_->stop();
    }
    switch (content) {
    case Content::busy:
        pages_->setCurrentWidget(busyPage_);
        break;
    case Content::empty:
        pages_->setCurrentWidget(emptyPage_);
        break;
    case Content::image:
        pages_->setCurrentWidget(imagePage_);
        break;
    case Content::binary:
        pages_->setCurrentWidget(binaryPage_);
        break;
    case Content::text:
        pages_->setCurrentWidget(textView_);
        break;
    case Content::paged:
        pages_->setCurrentWidget(pagedPage_);
        break;
    case Content::tooLarge:
        pages_->setCurrentWidget(tooLargePage_);
        break;
    }
    // Nor the reader of a body no longer paged.
    if (content != Content::paged) {
        // A window still reported for the old source then no longer counts as the current body
        // being shown.
        awaitingWindow_ = false;
        pagedHex_->setSource(nullptr);
    }
    // The previous body's picture or bytes are not kept alive behind another page.
    if (content != Content::image)
        imageLabel_->clear();
    if (content != Content::binary)
        hexView_->setBytes(Bytes());
}

// The choice outlives the body: it carries over to the next one, and while work is still running
// present() picks it up at the end.
void BodyView::setPretty(bool pretty)
{
    if (pretty == pretty_)
        return;
    pretty_ = pretty;
    prettyControl_->setCurrent(pretty ? 0 : 1);
    // An empty body has its own page, which showText() would replace with the text view.
    if (prepared_ && prepared_->decoded.text && !prepared_->decoded.data.empty())
        showText();
}

// Takes the place of the file dialog in saveBody(); an empty function brings the dialog back.
void BodyView::setSaveFileChooser(SaveFileChooser chooser)
{
    chooseSaveFile_ = std::move(chooser);
}

QString BodyView::summaryText() const
{
    return summary_->fullText();
}

// isHidden() tells whether the control itself was hidden, while isVisible() would also be false as
// long as the window is not shown.
bool BodyView::hasPrettyControl() const
{
    return !prettyControl_->isHidden();
}

bool BodyView::hasCopyButton() const
{
    return !copyButton_->isHidden();
}

// Takes the decoded text and not the shown string, which may end in a truncation line. The pretty
// form is used when it is chosen and present.
QString BodyView::textToCopy() const
{
    if (!prepared_ || !prepared_->decoded.text)
        return {};
    const std::string& text =
        pretty_ && prepared_->pretty ? *prepared_->pretty : *prepared_->decoded.text;
    return QString::fromStdString(text);
}

void BodyView::copyBody()
{
    if (!prepared_ || !prepared_->decoded.text)
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(textToCopy());
}

// A prepared body is written decoded, from memory; a paged one is copied from its source as it
// stands, still encoded if it was. During decoding and after a failed read there is nothing to
// save.
void BodyView::saveBody()
{
    const bool paged = !prepared_ && source_ && content_ == Content::paged;
    if (!prepared_ && !paged)
        return;
    const QString proposed = QString::fromLatin1(kProposedName);
    const QString path =
        chooseSaveFile_
            ? chooseSaveFile_(this, proposed)
            : QFileDialog::getSaveFileName(this, QString(), dialogfolder::proposed(proposed));
    // An empty path means the user cancelled.
    if (path.isEmpty())
        return;
    dialogfolder::remember(path);
    if (paged) {
        saveSource(path);
        return;
    }
    const Bytes& data = prepared_->decoded.data;
    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed write
    // leaves an existing file intact.
    QSaveFile file(path);
    bool written = file.open(QIODevice::WriteOnly);
    // A short write counts as a failure, and then commit() is skipped.
    if (written)
        written = file.write(data.data(), static_cast<qint64>(data.size())) ==
                  static_cast<qint64>(data.size());
    if (written)
        written = file.commit();
    if (!written)
        alertSaveFailed(path, file.errorString());
}

// The work holds its own reference to the source, so the view may move to another body meanwhile.
// The button is disabled until the callback to keep a second copy from starting.
void BodyView::saveSource(const QString& path)
{
    // One window at a time: the copy holds 4 MiB of the body, whatever its size.
    constexpr std::uint64_t kChunk = std::uint64_t(4) << 20;
    pagedSaveButton_->setEnabled(false);
    runThenLater(
        this,
        [source = source_, path]() -> QString {
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly))
                return file.errorString();
            // A body of 10 MiB is read at 0, 4 and 8 MiB; the last request reaches past the end.
            for (std::uint64_t at = 0; at < source->size(); at += kChunk) {
                auto bytes = source->read(at, kChunk);
                // Leaving before commit() discards the temporary file.
                if (!bytes)
                    return QString::fromStdString(bytes.error().description());
                // The offset is below the stated size, so an empty read means missing data and
                // must not be committed as a complete file.
                if (bytes->empty())
                    return QStringLiteral("The body ended early.");
                if (file.write(bytes->data(), qint64(bytes->size())) != qint64(bytes->size()))
                    return file.errorString();
            }
            // An empty text stands for success.
            return file.commit() ? QString() : file.errorString();
        },
        [this, path](QString failure) {
            pagedSaveButton_->setEnabled(true);
            if (!failure.isEmpty())
                alertSaveFailed(path, failure);
            // Sent after a failure too, so a listener can take it as the end of the attempt but
            // not as success.
            Q_EMIT saveFinished();
        });
}

// Returns at once: open() does not wait for the answer, and the box deletes itself when closed.
// The main message gives the file name without its folder.
void BodyView::alertSaveFailed(const QString& path, const QString& reason)
{
    // A body the user believes saved but is not is lost data: say so, with the reason.
    auto* alert = new QMessageBox(
        QMessageBox::Warning,
        QStringLiteral("Save Body"),
        QStringLiteral("Could not save the body to “%1”.").arg(QFileInfo(path).fileName()),
        QMessageBox::Ok,
        this);
    alert->setInformativeText(reason);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    alert->open();
}

} // namespace qg
