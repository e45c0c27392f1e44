/*
 * Converts messages to and from frames on a Conn: a four-byte little-endian length, then a JSON
 * object with "Type" and "Payload". Writing runs Pack() and sends the result behind its length.
 * Reading takes the length, checks it, reads that many bytes, then parses the envelope and copies
 * payload strings into the message's fields. The target is a message the caller supplies or, in
 * unpack(), one created through TypeMap().
 */
#include "proxy/msg.h"

#include <boost/asio/buffer.hpp>

#include <strings.h>
#include <array>
#include <cstring>

#include "common/json.h"

namespace corvelle::proxy {

namespace asio = boost::asio;

const std::map<std::string, MessageFactory, std::less<>>& TypeMap() {
    static const std::map<std::string, MessageFactory, std::less<>> types = [] {
        std::map<std::string, MessageFactory, std::less<>> m;
        // The null pointers passed below merely carry the type T. The key comes from a temporary
        // T, so a registered type must be default-constructible. unpack() refuses a type name that
        // is not registered here.
        auto add = [&m]<class T>(T*) {
            m.emplace(std::string(T{}.typeName()), [] { return std::make_unique<T>(); });
        };
        add(static_cast<Auth*>(nullptr));
        add(static_cast<AuthResp*>(nullptr));
        add(static_cast<ReqHop*>(nullptr));
        add(static_cast<HopResp*>(nullptr));
        add(static_cast<StartProxy*>(nullptr));
        return m;
    }();
    return types;
}

Result<std::string> Pack(const Message& msg) {
    json::Ordered payload = json::Ordered::object();
    // fields() hands out pointers for decoding; encoding only reads them.
    for (auto& [key, value] : const_cast<Message&>(msg).fields())
        payload[std::string(key)] = *value;
    Envelope envelope{std::string(msg.typeName()), std::move(payload)};
    json::Ordered out = json::Ordered::object();
    out["Type"] = envelope.Type;
    out["Payload"] = std::move(envelope.Payload);
    return json::write(out);
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    // Equal sizes are required first because strncasecmp gets a single length for both views,
    // which need not be null-terminated.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A member of `obj` by key: an exact match first, otherwise the last key
// that matches without regard to case.
const json::Ordered* findKey(const json::Ordered& obj, std::string_view key) {
    const json::Ordered* found = nullptr;
    // For "Type", {"type":"a","TYPE":"b"} yields "b"; adding "Type":"c" yields "c" wherever it
    // stands.
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == key)
            return &it.value();
        if (equalFold(it.key(), key))
            found = &it.value();
    }
    return found;
}

Result<json::Ordered> parseObject(std::string_view text) {
    auto value = json::parseOrdered(text);
    // An invalid_argument error passes through unchanged; other parse errors become one of two
    // fixed texts, depending on whether the input is blank. Whether the value is an object is left
    // to the caller.
    if (!value && !value.error().is(std::errc::invalid_argument)) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return fail("unexpected end of JSON input");
        }
        return fail("invalid character in JSON input");
    }
    return value;
}

// Decodes a payload object into the message's fields. A missing key or null
// leaves the field as it is; a value of another type is an error.
Result<> decodePayload(const json::Ordered& payload, Message& msg) {
    if (payload.is_null())
        return {};
    if (!payload.is_object()) {
        return fail(std::string("json: cannot unmarshal ") + payload.type_name() +
                    " into message " + std::string(msg.typeName()));
    }
    // Fields are assigned one by one, so an error in a later field leaves the earlier ones already
    // changed. Payload keys that match no field are ignored.
    for (auto& [key, target] : msg.fields()) {
        const json::Ordered* v = findKey(payload, key);
        if (v == nullptr || v->is_null())
            continue;
        if (!v->is_string()) {
            return fail(std::string("json: cannot unmarshal ") + v->type_name() + " into field " +
                        std::string(msg.typeName()) + "." + std::string(key) + " of type string");
        }
        *target = v->get<std::string>();
    }
    return {};
}

// The envelope of a frame: keys matched without regard to case.
Result<Envelope> parseEnvelope(std::string_view bytes) {
    auto value = parseObject(bytes);
    if (!value)
        return fail(value.error());
    if (!value->is_object()) {
        return fail(std::string("json: cannot unmarshal ") + value->type_name() + " into envelope");
    }
    Envelope envelope;
    // A missing or null Type stays an empty string, which unpack() then looks up like any other
    // name.
    if (const auto* t = findKey(*value, "Type"); t != nullptr && !t->is_null()) {
        if (!t->is_string())
            return fail("json: cannot unmarshal envelope Type into string");
        envelope.Type = t->get<std::string>();
    }
    const json::Ordered* payload = findKey(*value, "Payload");
    // A missing payload is an empty document, as opposed to an explicit null.
    if (payload == nullptr)
        return fail("unexpected end of JSON input");
    envelope.Payload = *payload;
    return envelope;
}

}  // namespace

Result<std::unique_ptr<Message>> unpack(std::string_view bytes, std::unique_ptr<Message> msg) {
    auto envelope = parseEnvelope(bytes);
    if (!envelope)
        return fail(envelope.error());
    // A supplied message is filled whatever the envelope's Type says; the lookup serves callers
    // that pass null.
    if (!msg) {
        auto it = TypeMap().find(envelope->Type);
        if (it == TypeMap().end())
            return fail("unsupported message type " + envelope->Type);
        msg = it->second();
    }
    CORVELLE_TRY(decodePayload(envelope->Payload, *msg));
    return msg;
}

Result<> UnpackInto(std::string_view bytes, Message& msg) {
    auto envelope = parseEnvelope(bytes);
    if (!envelope)
        return fail(envelope.error());
    // Type is not compared with msg, so the caller must know which message is due.
    return decodePayload(envelope->Payload, msg);
}

asio::awaitable<Result<>> WriteMsg(Conn& conn, const Message& msg,
                                   std::chrono::milliseconds timeout) {
    auto payload = Pack(msg);
    if (!payload)
        co_return fail(payload.error());
    // The deadline outlives this call and also limits later writes until it is moved or cleared.
    // Without a positive timeout, an earlier deadline stays in force.
    if (timeout.count() > 0)
        conn.setWriteDeadline(Clock::now() + timeout);
    auto length = static_cast<uint32_t>(payload->size());
    // Lowest byte first: a length of 300 (0x12C) is sent as 2C 01 00 00.
    std::array<unsigned char, 4> header{
        static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
        static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
    // Header and payload are separate writes with suspensions between them, so two WriteMsg calls
    // on one connection must not overlap. A failure can leave half a frame sent, after which the
    // peer cannot find the next one.
    if (auto ec = co_await writeAll(conn, asio::buffer(header)))
        co_return fail(ioError(ec));
    if (auto ec = co_await writeAll(conn, asio::buffer(*payload)))
        co_return fail(ioError(ec));
    co_return Result<>{};
}

asio::awaitable<Result<std::string>> readMsgShared(Conn& conn) {
    std::array<unsigned char, 4> header{};
    if (auto ec = co_await readFull(conn, asio::buffer(header)))
        co_return fail(ioError(ec));
    // Widening to uint32_t before shifting keeps a high top byte from overflowing int. The signed
    // result turns FF FF FF FF into -1, which the range check refuses.
    auto length = static_cast<int32_t>(uint32_t(header[0]) | uint32_t(header[1]) << 8 |
                                       uint32_t(header[2]) << 16 | uint32_t(header[3]) << 24);
    // Checked before the allocation, so the peer's number cannot request more than kMaxMsgLength
    // bytes. After a refusal the payload is still unread, and the stream is not at a frame
    // boundary.
    if (length < 0 || length > kMaxMsgLength) {
        co_return fail("message length " + std::to_string(length) + " out of range 0.." +
                       std::to_string(kMaxMsgLength));
    }
    std::string payload(static_cast<size_t>(length), '\0');
    if (auto ec = co_await readFull(conn, asio::buffer(payload)))
        co_return fail(ioError(ec));
    co_return payload;
}

asio::awaitable<Result<>> ReadMsgInto(Conn& conn, Message& msg, std::chrono::milliseconds timeout) {
    // One deadline covers header and payload together, and it remains set after the return.
    if (timeout.count() > 0)
        conn.setReadDeadline(Clock::now() + timeout);
    auto payload = co_await readMsgShared(conn);
    if (!payload)
        co_return fail(payload.error());
    co_return UnpackInto(*payload, msg);
}

}  // namespace corvelle::proxy
