#pragma once

// When the process hands its free heap back to the system: the heap keeps
// its high-water mark, so after a burst of connections has opened or closed,
// the memory their handshakes and copies used for a moment would stay with
// the process. Safe to call from any loop.

#include <boost/asio/any_io_executor.hpp>

namespace orvex::client {

// A join started or ended on ex's loop. Once many have, and then none for a
// moment, the free heap goes back in one sweep.
void NoteJoinChange(const boost::asio::any_io_executor& ex);

// The same sweep soon, for a burst that did not go through joins (the login
// and the tunnels' start-up).
void SweepHeapSoon(const boost::asio::any_io_executor& ex);

}  // namespace orvex::client
