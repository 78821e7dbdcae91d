#pragma once

#include "QuillgateCore/model/Models.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The JSON form of transaction events for scripts (the headless proxy's --jsonl stream): one
// object per event, keys in the documented order, bodies in base64, times in ISO 8601 UTC with
// milliseconds. Texts that are not valid UTF-8 (header bytes from the wire) are written with
// U+FFFD in place of each bad byte, so a line is always valid JSON. Pure functions; any thread.
namespace qg {

// "2026-12-18T10:56:53.123Z"; the time is cut (not rounded) to the millisecond.
std::string isoTimestamp(TimePoint time);
// The time of such a text, or of any ISO 8601 date and time in extended form with seconds, an
// optional fraction (up to nanoseconds) and "Z" or an offset ("+02:00", "-0530"); nothing for
// any other text.
std::optional<TimePoint> parseIsoTimestamp(std::string_view text);
// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// The bytes of standard base64; white space is skipped and the padding may be left out. Nothing
// for any other character or a length that no encoding has.
std::optional<std::string> base64Decode(std::string_view text);

// "live", "mocked" or "tunnel".
std::string_view kindText(HTTPTransactionKind::Type type) noexcept;
// [{"name", "value"}, …] in wire order.
nlohmann::ordered_json toJson(const HeaderList& headers);
nlohmann::ordered_json toJson(const CapturedRequest& request);
nlohmann::ordered_json toJson(const CapturedResponse& response);
nlohmann::ordered_json toJson(const WebSocketMessage& message);
nlohmann::ordered_json toJson(const WebSocketTrace& trace);
nlohmann::ordered_json toJson(const HTTPTransaction& transaction);
nlohmann::ordered_json toJson(const HTTPTransactionEvent& event);

// The event as one line of compact JSON, without the line feed.
std::string jsonLine(const HTTPTransactionEvent& event);

} // namespace qg
