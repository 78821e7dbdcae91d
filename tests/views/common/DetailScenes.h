#pragma once

// Sample transactions for the detail pane's tests, screenshots and bench: one per state the
// pane shows differently. Each call makes a new transaction (new id); the image scenes need a
// QGuiApplication (the PNG is drawn with Qt).

#include "QuillgateCore/model/Models.h"

#include <cstddef>
#include <string>

namespace qgtest::scenes {

// A JSON text of about the given size: an array of records, laid out on one line.
std::string compactJson(std::size_t approximateBytes);
// gzip of data at level 6.
std::string gzipped(const std::string& data);

// GET with a query, answered 200 by a gzip-compressed compact JSON body.
qg::HTTPTransaction jsonResponse(std::size_t approximateBytes = 1200);
// A mocked GET answered 200 with a PNG image.
qg::HTTPTransaction imageResponse();
// The same type with bytes that are not an image.
qg::HTTPTransaction damagedImageResponse();
// A POST whose response is octet-stream bytes with control characters.
qg::HTTPTransaction binaryResponse();
// A gRPC call over HTTP/2 whose answer is a stream of three gzip-compressed messages, its
// status in the trailers.
qg::HTTPTransaction grpcResponse();
// A completed tunnel to a host that is not focused.
qg::HTTPTransaction tunnel(const std::string& host = "api.example.com");
// A request that failed before any response arrived.
qg::HTTPTransaction failed();
// A request still waiting for its response.
qg::HTTPTransaction inFlight();
// A chat WebSocket, closed: text, JSON and binary messages both ways, a ping and the close.
// Its id is the same on every call, so a longer version is an update of a shorter one.
qg::HTTPTransaction webSocket(std::size_t messages = 9);

} // namespace qgtest::scenes
