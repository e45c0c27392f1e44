// Tunnel control messages and their framing.
//
// A frame is a signed 32-bit little-endian payload length followed by the
// payload: the JSON envelope {"Type":<name>,"Payload":{...}}. Each stream
// carries at most one frame in each direction before it switches to raw data.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "proxy/conn.h"

namespace corvelle::proxy {

// Largest payload a reader accepts; longer (or negative) lengths are refused
// before anything is allocated. Real messages are a few hundred bytes.
inline constexpr int32_t kMaxMsgLength = 64 * 1024;

// A tunnel message: its type name and its text fields in wire order.
class Message {
  public:
    using Fields = std::vector<std::pair<std::string_view, std::string*>>;

    virtual ~Message() = default;
    virtual std::string_view typeName() const = 0;
    virtual Fields fields() = 0;
};

// First frame of a session, from the client: the credential.
struct Auth final : Message {
    std::string Token;
    std::string_view typeName() const override { return "Auth"; }
    Fields fields() override { return {{"Token", &Token}}; }
};

// The relay's answer to Auth; an empty Error means accepted.
struct AuthResp final : Message {
    std::string Error;
    std::string ControlId;
    std::string_view typeName() const override { return "AuthResp"; }
    Fields fields() override { return {{"Error", &Error}, {"ControlId", &ControlId}}; }
};

// First frame of a stream the client opens to reach another client.
struct ReqHop final : Message {
    std::string ControlId;
    std::string TargetAddr;
    std::string_view typeName() const override { return "ReqHop"; }
    Fields fields() override { return {{"ControlId", &ControlId}, {"TargetAddr", &TargetAddr}}; }
};

// The relay's answer to ReqHop; an empty Error means connected through.
struct HopResp final : Message {
    std::string Error;
    std::string_view typeName() const override { return "HopResp"; }
    Fields fields() override { return {{"Error", &Error}}; }
};

// First frame of every stream the relay opens.
struct StartProxy final : Message {
    std::string TargetAddr;
    std::string_view typeName() const override { return "StartProxy"; }
    Fields fields() override { return {{"TargetAddr", &TargetAddr}}; }
};

// The JSON object a frame carries: the message's type name and its fields.
struct Envelope {
    std::string Type;
    json::Ordered Payload;  // null when the key is missing
};

// Type name -> a new empty message of that type; the five types above.
using MessageFactory = std::function<std::unique_ptr<Message>()>;
const std::map<std::string, MessageFactory, std::less<>>& TypeMap();

// The compact JSON envelope of one message.
Result<std::string> Pack(const Message& msg);

// Decodes an envelope. With a message given, the payload is decoded into it
// whatever the envelope's type says, and it is returned; without one, the
// type is looked up in TypeMap ("unsupported message type X" if unknown).
Result<std::unique_ptr<Message>> unpack(std::string_view bytes, std::unique_ptr<Message> msg = {});
Result<> UnpackInto(std::string_view bytes, Message& msg);

// Frames and sends one message. A positive timeout sets the write deadline.
boost::asio::awaitable<Result<>> WriteMsg(Conn& conn, const Message& msg,
                                          std::chrono::milliseconds timeout);
// Reads one frame and decodes it into `msg`. A positive timeout sets the read deadline.
boost::asio::awaitable<Result<>> ReadMsgInto(Conn& conn, Message& msg,
                                             std::chrono::milliseconds timeout);
// Reads one frame's payload.
boost::asio::awaitable<Result<std::string>> readMsgShared(Conn& conn);

}  // namespace corvelle::proxy
