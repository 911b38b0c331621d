#pragma once

#include "conn/conn.h"

namespace orvex::conn {

// Closes the connection on every way out of the scope that owns it. c may
// be null until the connection is made, and follows it when a wrap hands
// back another.
struct CloseOnExit {
  Conn* c = nullptr;
  ~CloseOnExit() {
    if (c) c->Close();
  }
};

}  // namespace orvex::conn
