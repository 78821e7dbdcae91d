#pragma once

#include "QuillgateCore/model/Models.h"

#include <QString>
#include <optional>
#include <variant>

namespace qg::ResendEditing {

// The rules of the Edit and Resend editor, as pure functions tested as tables. Any thread.

// Whether the editor shows the body as text: UTF-8 without control bytes other than tab and
// line ends. Any other body is kept as bytes, with a note, unless replaced from a file.
bool isTextBody(const Bytes& body);

// The fields of the editor.
struct Fields
{
    QString method;
    QString url;
    QString headers;             // "Name: value" lines (MockEditing's format)
    std::optional<QString> body; // the text; nothing keeps `bytes`
    Bytes bytes;                 // the binary body kept or read from a file
};

// The editor's fields for a captured request.
Fields fieldsOf(const CapturedRequest& request);

// The request the fields describe, or the text that says why they describe none.
std::variant<CapturedRequest, QString> request(const Fields& fields);

} // namespace qg::ResendEditing
