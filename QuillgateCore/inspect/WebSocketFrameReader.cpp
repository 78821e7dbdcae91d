/*
 * Turns one direction's WebSocket bytes into messages without altering them. feed runs a two-state
 * loop: while payloadLeft_ is zero it gathers a header for startFrame to decode and check,
 * otherwise it hands payload to takePayload, which unmasks it and stores or inflates it. endFrame
 * closes the frame and finishMessage appends the completed message to the caller's list. A data
 * message lives in message_ and payload_ across its fragments, while control frames use control_
 * and controlPayload_, so one can arrive in between. A framing error goes through fail, which sets
 * broken_ and stops the loop for good.
 */
#include "QuillgateCore/inspect/WebSocketFrameReader.h"

#include <algorithm>
#include <zlib.h>

namespace qg {

namespace {

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kRsv1 = 0x40;
constexpr unsigned char kRsv2And3 = 0x30;
constexpr unsigned char kMask = 0x80;
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::size_t kMaxControlPayload = 125;

bool isControl(std::uint8_t opcode)
{
    return (opcode & 0x8) != 0;
}

bool isKnown(std::uint8_t opcode)
{
    return opcode <= WebSocketMessage::kBinary ||
           (opcode >= WebSocketMessage::kClose && opcode <= WebSocketMessage::kPong);
}

// The header's size once its first two bytes are known.
std::size_t headerSizeFor(unsigned char second)
{
    // A 7-bit length of 126 or 127 announces 2 or 8 further length bytes, and a set mask bit adds
    // a 4-byte key: a second byte of 0xFE gives 2 + 2 + 4 = 8.
    const unsigned length = second & 0x7F;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    return 2 + extended + ((second & kMask) ? 4 : 0);
}

} // namespace

// One raw-deflate stream per direction: with context takeover (the default) each message may
// refer back to the ones before, so the stream lives as long as the connection. A peer that
// agreed on no takeover simply never refers back, which the same stream reads as well.
struct WebSocketFrameReader::Inflater
{
    z_stream stream{};
    bool ready = false;

    // Negative window bits make zlib read raw deflate, with no zlib header or checksum, and the
    // largest window also reads streams made with a smaller one.
    Inflater() { ready = inflateInit2(&stream, -MAX_WBITS) == Z_OK; }
    ~Inflater()
    {
        if (ready)
            inflateEnd(&stream);
    }
    // zlib's state is tied to this z_stream's address, and a copy would end the same state twice.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

WebSocketFrameReader::WebSocketFrameReader(Direction direction, bool perMessageDeflate)
    : direction_(direction), perMessageDeflate_(perMessageDeflate)
{
}

WebSocketFrameReader::~WebSocketFrameReader() = default;

void WebSocketFrameReader::feed(std::string_view bytes,
                                Clock::time_point now,
                                WebSocketBudget& budget,
                                std::vector<WebSocketMessage>& out)
{
    while (!bytes.empty() && !broken_) {
        if (payloadLeft_ == 0) {
            // A header: its first two bytes say how long it is.
            const std::size_t wanted = headerSize_ < 2 ? 2 : headerSizeFor(header_[1]);
            // Takes no more than the current stage needs: 0x81 arriving alone leaves wanted at 2,
            // then 0x85 raises it to 6 and the four mask bytes follow.
            const std::size_t take = std::min(wanted - headerSize_, bytes.size());
            std::copy_n(bytes.data(), take, header_.data() + headerSize_);
            headerSize_ += take;
            bytes.remove_prefix(take);
            // header_ still holds the previous frame's bytes, so header_[1] means something only
            // once headerSize_ has reached 2.
            if (headerSize_ < 2 || headerSize_ < headerSizeFor(header_[1]))
                continue;
            startFrame(now, budget, out);
            continue;
        }
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, bytes.size()));
        takePayload(bytes.substr(0, take), budget);
        bytes.remove_prefix(take);
        payloadLeft_ -= take;
        if (payloadLeft_ == 0)
            endFrame(now, budget, out);
    }
}

void WebSocketFrameReader::startFrame(Clock::time_point now,
                                      WebSocketBudget& budget,
                                      std::vector<WebSocketMessage>& out)
{
    const unsigned char first = header_[0];
    const unsigned char second = header_[1];
    // Reset now that the header is complete, so inFrame depends only on payload still due and the
    // next frame's header starts at byte 0.
    headerSize_ = 0;
    fin_ = (first & kFin) != 0;
    opcode_ = first & 0x0F;
    masked_ = (second & kMask) != 0;
    std::uint64_t length = second & 0x7F;
    std::size_t at = 2;
    // Extended lengths are big-endian: 126 followed by 0x01 0x00 gives (1 << 8) | 0 = 256.
    if (length >= 126) {
        const std::size_t size = length == 126 ? 2 : 8;
        length = 0;
        for (std::size_t i = 0; i < size; ++i)
            length = (length << 8) | header_[at + i];
        at += size;
        if (size == 8 && (length >> 63) != 0)
            return fail("payload length with its top bit set", now, out);
    }
    if (masked_)
        std::copy_n(header_.data() + at, 4, mask_.data());
    payloadLeft_ = length;
    payloadRead_ = 0;

    const bool rsv1 = (first & kRsv1) != 0;
    if ((first & kRsv2And3) != 0)
        return fail("reserved bits RSV2 or RSV3 set", now, out);
    if (!isKnown(opcode_))
        return fail("reserved opcode " + std::to_string(opcode_), now, out);
    if (direction_ == Direction::sent && !masked_)
        return fail("unmasked frame from the client", now, out);
    if (direction_ == Direction::received && masked_)
        return fail("masked frame from the server", now, out);
    // Control frames may come between a message's fragments, so this branch leaves inMessage_,
    // message_ and payload_ alone.
    if (isControl(opcode_)) {
        if (!fin_)
            return fail("fragmented control frame", now, out);
        if (length > kMaxControlPayload)
            return fail("control frame longer than 125 bytes", now, out);
        if (rsv1)
            return fail("RSV1 set on a control frame", now, out);
        control_ = WebSocketMessage{};
        control_.direction = direction_;
        control_.opcode = opcode_;
        controlPayload_.clear();
    } else if (opcode_ == kContinuation) {
        if (!inMessage_)
            return fail("continuation frame without a message", now, out);
        // Only a message's first frame carries RSV1; message_.compressed remembers it for the
        // fragments that follow.
        if (rsv1)
            return fail("RSV1 set on a continuation frame", now, out);
    } else {
        if (inMessage_)
            return fail("new message before the previous one ended", now, out);
        if (rsv1 && !perMessageDeflate_)
            return fail("RSV1 set without permessage-deflate", now, out);
        inMessage_ = true;
        message_ = WebSocketMessage{};
        message_.direction = direction_;
        message_.opcode = opcode_;
        message_.compressed = rsv1;
        payload_.clear();
    }
    // feed calls endFrame only after payload bytes, so an empty frame has to be ended here.
    if (payloadLeft_ == 0)
        endFrame(now, budget, out);
}

void WebSocketFrameReader::takePayload(std::string_view bytes, WebSocketBudget& budget)
{
    if (masked_) {
        // Unmasks into a scratch copy because the caller's bytes must stay as they are. The key
        // position continues from payloadRead_: if a frame's first piece had 5 bytes, the next
        // begins with mask_[5 % 4], which is mask_[1].
        unmasked_.assign(bytes);
        for (std::size_t i = 0; i < unmasked_.size(); ++i)
            unmasked_[i] = static_cast<char>(static_cast<unsigned char>(unmasked_[i]) ^
                                             mask_[(payloadRead_ + i) % 4]);
        bytes = unmasked_;
    }
    payloadRead_ += bytes.size();
    if (isControl(opcode_)) {
        controlPayload_.append(bytes); // at most 125 bytes, checked at its header
        return;
    }
    if (message_.compressed) {
        inflateInto(bytes, budget);
        return;
    }
    message_.length += bytes.size();
    keep(bytes, message_, budget);
}

void WebSocketFrameReader::keep(std::string_view bytes,
                                WebSocketMessage& message,
                                WebSocketBudget& budget)
{
    // A message that will not be kept takes nothing from the payload budget.
    const std::size_t room = budget.messagesLeft > 0 ? budget.payloadBytesLeft : 0;
    // With 10 bytes of room and 16 offered, 10 are kept and the message is marked truncated. The
    // bytes land in payload_, so message has to be message_.
    const std::size_t take = std::min(room, bytes.size());
    payload_.append(bytes.substr(0, take));
    budget.payloadBytesLeft -= take;
    if (take < bytes.size())
        message.truncated = true;
}

void WebSocketFrameReader::inflateInto(std::string_view compressed, WebSocketBudget& budget)
{
    if (!inflater_)
        inflater_ = std::make_unique<Inflater>();
    // A failed stream stays failed: later messages may refer back to data that was lost, so each
    // compressed one is marked malformed rather than inflated.
    if (inflaterBroken_ || !inflater_->ready) {
        message_.malformed = "could not be inflated";
        return;
    }
    z_stream& z = inflater_->stream;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    // Inflated in slices: what the budget cannot keep is dropped slice by slice, never held.
    std::array<char, 16 * 1024> slice;
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(slice.data());
        z.avail_out = static_cast<uInt>(slice.size());
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        const std::size_t produced = slice.size() - z.avail_out;
        message_.length += produced;
        keep(std::string_view(slice.data(), produced), message_, budget);
        if (rc == Z_STREAM_END) {
            // A final block: the next message starts a new stream.
            inflateReset(&z);
            if (z.avail_in == 0)
                break;
            continue;
        }
        // Z_BUF_ERROR here means no progress was possible, not bad data. Output of exactly 32768
        // bytes fills two slices, and since a full slice may hide more, a third call is made and
        // finds nothing.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0))
            break;
        if (rc != Z_OK) {
            inflaterBroken_ = true;
            message_.malformed = "could not be inflated";
            break;
        }
    }
}

void WebSocketFrameReader::endFrame(Clock::time_point now,
                                    WebSocketBudget& budget,
                                    std::vector<WebSocketMessage>& out)
{
    if (isControl(opcode_)) {
        WebSocketMessage control = std::move(control_);
        control.length = controlPayload_.size();
        // A close frame is kept whatever the budget: its code and reason end the record.
        if (opcode_ == WebSocketMessage::kClose) {
            control.payload = Bytes(std::move(controlPayload_));
        } else {
            std::string data = std::move(controlPayload_);
            const std::size_t room = budget.messagesLeft > 0 ? budget.payloadBytesLeft : 0;
            const std::size_t take = std::min(room, data.size());
            budget.payloadBytesLeft -= take;
            control.truncated = take < data.size();
            data.resize(take);
            control.payload = Bytes(std::move(data));
        }
        controlPayload_.clear();
        finishMessage(std::move(control), now, budget, out);
        return;
    }
    if (!fin_)
        return;
    if (message_.compressed) {
        // RFC 7692 section 7.2.2: the sender took these four bytes off the message's end.
        static constexpr char kTail[] = {'\x00', '\x00', '\xff', '\xff'};
        // Runs before payload_ is moved out, because the tail can release output still to be kept.
        inflateInto(std::string_view(kTail, sizeof kTail), budget);
    }
    inMessage_ = false;
    message_.payload = Bytes(std::move(payload_));
    payload_.clear();
    finishMessage(std::move(message_), now, budget, out);
}

void WebSocketFrameReader::finishMessage(WebSocketMessage&& message,
                                         Clock::time_point now,
                                         WebSocketBudget& budget,
                                         std::vector<WebSocketMessage>& out)
{
    // Close frames and malformed messages are recorded even with no message budget left; other
    // messages are then only counted.
    if (budget.messagesLeft == 0 && message.opcode != WebSocketMessage::kClose &&
        message.malformed.empty()) {
        ++budget.messagesNotKept;
        return;
    }
    // Guards the unsigned counter, which a close frame past the budget would otherwise wrap round.
    if (budget.messagesLeft > 0)
        --budget.messagesLeft;
    message.at = now;
    out.push_back(std::move(message));
}

void WebSocketFrameReader::fail(std::string why,
                                Clock::time_point now,
                                std::vector<WebSocketMessage>& out)
{
    // The marked message is appended directly, outside the budget, and a data message still being
    // joined is not delivered.
    broken_ = true;
    WebSocketMessage marked;
    marked.direction = direction_;
    marked.opcode = opcode_;
    marked.at = now;
    marked.malformed = std::move(why);
    out.push_back(std::move(marked));
}

} // namespace qg
