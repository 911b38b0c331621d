#pragma once

// TLS sessions kept by a client context, so that the connections a client
// opens one after another to the same server resume the session of the one
// verified first instead of each doing a full handshake: no signature check
// and no copy of the server's certificate chain per connection.

#include <openssl/ssl.h>

#include <string>
#include <string_view>

namespace orvex::conn {

// Makes the client context keep its connections' sessions, each under the
// key its connection was given (the server name and the dialed address).
// Only a session from a handshake whose verification passed is kept.
void KeepSessions(SSL_CTX* ctx);

// The key of a connection to address (host:port) whose certificate must
// name serverName.
std::string SessionKey(std::string_view serverName, std::string_view address);

// Before the handshake of a client connection made with a context that
// keeps sessions: ssl offers the session kept under key, if there is one,
// and hands its own session to the context under key once it has one. key
// must outlive ssl. An empty key, or a context that keeps no sessions,
// leaves ssl to a full handshake and keeps nothing.
void ResumeSession(SSL* ssl, const std::string* key);

}  // namespace orvex::conn
