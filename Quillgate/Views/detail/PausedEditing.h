#pragma once

#include "QuillgateCore/model/Models.h"
#include "Views/detail/ResendEditing.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

namespace qg::PausedEditing {

// The rules of the paused exchange's editor, as pure functions tested as tables. A paused
// request is edited with the resend editor's fields (ResendEditing); a response has its own.
// Any thread.

// The request the fields describe, or why they describe none. As ResendEditing::request, but
// https stays allowed: the scheme must stay the held request's (its connection is set).
std::variant<CapturedRequest, QString> request(const ResendEditing::Fields& fields,
                                               const CapturedRequest& held);

struct ResponseFields
{
    QString status;
    QString headers;             // "Name: value" lines
    std::optional<QString> body; // the text; nothing keeps `bytes`
    Bytes bytes;                 // a binary body, sent as held
};

ResponseFields fieldsOf(const CapturedResponse& response);
// The response the fields describe (the reason phrase follows a changed status), or why they
// describe none.
std::variant<CapturedResponse, QString> response(const ResponseFields& fields,
                                                 const CapturedResponse& held);

// What the detail shows of a breakpoint once the exchange went on, one line each: the rule,
// what the edit changed (request and response), and the notes.
QStringList traceLines(const HTTPTransaction& transaction);

} // namespace qg::PausedEditing
