#pragma once

#include "QuillgateCore/model/Models.h"

#include <QLocale>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace qg {

// The editing rules of the mocks section, as pure functions so they are tested as tables
// without a widget. Any thread.

namespace HTTPStatusText {
// The phrase shown beside the status field, or an empty text for a code outside its table.
QString reason(std::int64_t code);
} // namespace HTTPStatusText

namespace MockEditing {

// Digits with at most one leading "+" or "-", nothing else (no spaces): the whole text or
// nothing. Shared by the status field and the port field.
std::optional<std::int64_t> decimalInteger(const QString& text);

// One header per line, "Name: value"; lines without a usable name or value part are left out.
HeaderList parseHeaders(const QString& text);
// The headers as the editor shows them: "Name: value" joined by line feeds, none at the end.
QString headersText(const HeaderList& headers);

// The status code a typed status text sets, or nothing when it leaves the rule's code alone.
std::optional<std::int64_t> statusCode(const QString& text);

// The delay a committed delay text sets, read in the locale's integer format (grouping
// separators allowed), or nothing when it does not read.
std::optional<std::int64_t> delayMilliseconds(const QString& text, const QLocale& locale);
// The stored delay as the field shows it.
QString delayText(std::int64_t milliseconds, const QLocale& locale);

// The rule the "plus" and "New Mock" buttons add.
MockRule newRule();
// The copy "Duplicate" adds: a new id and " copy" after the name.
MockRule duplicate(const MockRule& rule);

// "{n} active": the enabled rules.
QString activeCountText(const std::vector<MockRule>& rules);

// What a list row shows where the rule leaves a field empty.
QString displayName(const MockRule& rule);
QString displayPattern(const MockRule& rule);

} // namespace MockEditing
} // namespace qg
