#pragma once

#include "QuillgateCore/model/Models.h"
#include "QuillgateCore/session/BodySource.h"

#include <QWidget>
#include <optional>
#include <string>

class QScrollArea;
class QSplitter;

namespace qg {

class BodyView;
class KeyValueSection;

// One side of a transaction: its query items (requests only) and headers above, its body
// below, the two parts resizable against each other. Main thread only.
class MessageView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageView)

  public:
    explicit MessageView(QWidget* parent = nullptr);
    ~MessageView() override;

    // queryPath: the request path whose query items are listed; none for a response.
    // releasedBytes: the body's bytes were let go (BodyView::setBody). bodySource: where the
    // body is read from when the message does not hold it (a session's stored body), in place
    // of body. trailers: a response's, listed below its headers when there are some.
    void setMessage(const HeaderList& headers,
                    const Bytes& body,
                    const std::optional<std::string>& queryPath,
                    bool truncated,
                    std::optional<std::size_t> releasedBytes = std::nullopt,
                    BodySourcePtr bodySource = nullptr,
                    const HeaderList& trailers = {});

    KeyValueSection* querySection() const noexcept { return query_; }
    KeyValueSection* headersSection() const noexcept { return headers_; }
    KeyValueSection* trailersSection() const noexcept { return trailers_; }
    BodyView* bodyView() const noexcept { return body_; }
    bool showsQuery() const;

  private:
    QSplitter* splitter_;
    QScrollArea* scroll_;
    KeyValueSection* query_;
    KeyValueSection* headers_;
    KeyValueSection* trailers_;
    BodyView* body_;
};

} // namespace qg
