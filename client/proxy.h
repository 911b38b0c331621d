#pragma once

// The proxy connections of the data path: one per ReqProxy, registered with
// RegProxy, started by the server's StartProxy, and then either a UDP
// tunnel's datagrams or a visitor's connection joined with a private leg to
// the local service. ClientModel::proxy is the task; these are its parts.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/model.h"
#include "client/mvc/mvc.h"
#include "conn/conn.h"

namespace orvex::client {

// The page an HTTP visitor gets when the tunnel's local service cannot be
// reached: the two addresses are inserted as text, HTML's reserved
// characters written as character references. Ends with a line feed.
std::string ErrorPage(std::string_view publicUrl, std::string_view localAddr);

// The whole reply around that page: HTTP/1.0 502 with bare line feeds, the
// page's length in bytes and no header but those two.
std::string BadGatewayReply(std::string_view publicUrl, std::string_view localAddr);

// Opens the private leg to the tunnel's local service and joins it (wrapped
// by the tunnel's handler) with the proxy connection, updating the model's
// metrics and views. When the local dial fails, an HTTP tunnel's visitor
// gets the 502 reply. Takes the proxy connection and closes it on every way
// out. The pair is copied on one of the model's data loops when it has any
// and both connections can move there (an inspected leg cannot: its
// capture's tasks belong to this loop), else here. tunnel and clientAddr are
// borrowed: they must outlive the call (they do when it is awaited where it
// is made).
boost::asio::awaitable<void> startPrivateConnection(ClientModel& model, std::unique_ptr<conn::Conn> pxy,
                                                    const mvc::Tunnel& tunnel, std::string_view clientAddr);

}  // namespace orvex::client
