#include "Views/detail/MessageView.h"

#include "Views/detail/BodyView.h"
#include "Views/detail/DetailText.h"
#include "Views/detail/KeyValueSection.h"

#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

namespace qg {

namespace {
constexpr int kHeadersMinimumHeight = 80;
constexpr int kHeadersIdealHeight = 160;
constexpr int kBodyMinimumHeight = 120;
} // namespace

MessageView::MessageView(QWidget* parent)
    : QWidget(parent), splitter_(new QSplitter(Qt::Vertical, this)), scroll_(new QScrollArea),
      query_(new KeyValueSection), headers_(new KeyValueSection), trailers_(new KeyValueSection),
      body_(new BodyView)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(splitter_);

    auto* sections = new QWidget;
    auto* stack = new QVBoxLayout(sections);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(10);
    stack->addWidget(query_);
    stack->addWidget(headers_);
    stack->addWidget(trailers_);
    stack->addStretch(1);
    scroll_->setWidget(sections);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setMinimumHeight(kHeadersMinimumHeight);
    body_->setMinimumHeight(kBodyMinimumHeight);

    splitter_->addWidget(scroll_);
    splitter_->addWidget(body_);
    splitter_->setChildrenCollapsible(false);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({kHeadersIdealHeight, 4 * kHeadersIdealHeight});
    query_->hide();
    trailers_->hide();
    headers_->setCopyPairText(QStringLiteral("Copy Header"));
    trailers_->setCopyPairText(QStringLiteral("Copy Trailer"));
}

MessageView::~MessageView() = default;

void MessageView::setMessage(const HeaderList& headers,
                             const Bytes& body,
                             const std::optional<std::string>& queryPath,
                             bool truncated,
                             std::optional<std::size_t> releasedBytes,
                             BodySourcePtr bodySource,
                             const HeaderList& trailers)
{
    const KeyValuePairs items = queryPath ? queryItems(*queryPath) : KeyValuePairs();
    query_->setContent(QStringLiteral("Query"), items);
    query_->setVisible(!items.empty());

    auto pairsOf = [](const HeaderList& list) {
        KeyValuePairs pairs;
        pairs.reserve(list.size());
        for (const HTTPHeader& header : list)
            pairs.emplace_back(QString::fromStdString(header.name),
                               QString::fromStdString(header.value));
        return pairs;
    };
    headers_->setContent(QStringLiteral("Headers (%1)").arg(headers.size()), pairsOf(headers));
    trailers_->setContent(QStringLiteral("Trailers (%1)").arg(trailers.size()), pairsOf(trailers));
    trailers_->setVisible(!trailers.empty());

    if (bodySource)
        body_->setSource(std::move(bodySource), headers, truncated, trailers);
    else
        body_->setBody(body, headers, truncated, releasedBytes, trailers);
}

bool MessageView::showsQuery() const
{
    return !query_->isHidden();
}

} // namespace qg
