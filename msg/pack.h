#pragma once

// The envelope codec: a message to and from its JSON body. Pure functions
// over bytes; the framing and the connection code call them.

#include <string>
#include <string_view>

#include "lib/err/error.h"
#include "msg/msg.h"

namespace orvex::msg {

// The body of a message: {"Type":<record name>,"Payload":<record>}, compact,
// fields in declaration order, < > & written as \u003c \u003e \u0026.
err::Result<std::string> Pack(const Message& m);
template <Record T>
err::Result<std::string> Pack(const T& m);

// The whole frame of a message (8 length bytes, then the body of Pack) built
// in one buffer, so that it is written in one piece without another copy.
err::Result<std::string> PackFrame(const Message& m);
template <Record T>
err::Result<std::string> PackFrame(const T& m);

// A new message of the type the envelope names. Keys match field names
// without regard to case, unknown keys are ignored, missing keys leave the
// zero value, and a value of the wrong JSON type is an error. On a payload
// error the message is returned too, filled as far as it went.
err::Result<Message> Unpack(std::string_view body);

// Fills the given message from the envelope's payload, whatever type name the
// envelope carries.
err::Error UnpackInto(std::string_view body, Message& m);
template <Record T>
err::Error UnpackInto(std::string_view body, T& m);

// The body as it may appear in a log line: the values of the payload's secret
// keys (User, Password, AuthToken, ClientToken, in any letter case) replaced
// by "********". Anything that is not a JSON envelope comes back unchanged.
std::string LogText(std::string_view body);

inline constexpr std::string_view kMasked = "********";

}  // namespace orvex::msg
