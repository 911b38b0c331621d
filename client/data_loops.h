#pragma once

// The loops that copy joined connections on the process's other cores. The
// control connection, the model, the metrics and the views keep the main
// loop; a joined pair is moved to one of these and copied there, and what it
// reports comes back through a channel (JoinThere). With one usable core
// there are none, and joins stay on the main loop as they always did.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace orvex::client {

// More loops than this buy a router nothing and cost a thread each.
inline constexpr std::size_t kMaxDataLoops = 16;
// A data loop's thread stack. Its tasks' frames are on the heap: the stack
// holds one handler's calls, OpenSSL's record functions the deepest.
inline constexpr std::size_t kDataLoopStack = 256 * 1024;

// The cores this process may run on (its CPU affinity mask), at least one.
std::size_t UsableCores();

// Data loops for that many cores: none for one (the main loop does it all,
// at no extra cost), else one per core up to kMaxDataLoops.
std::size_t DataLoopCount(std::size_t cores);

class DataLoops {
 public:
  // Starts up to count loops, each on a thread of its own; a thread that
  // cannot be had is logged and its loop left out.
  explicit DataLoops(std::size_t count);
  // Stops the loops and joins their threads.
  ~DataLoops();
  DataLoops(const DataLoops&) = delete;
  DataLoops& operator=(const DataLoops&) = delete;

  std::size_t Size() const { return loops_.size(); }

  // The loop with the fewest joins handed to it and not yet returned (call
  // Returned with its index when the join is over, joined saying whether it
  // ran there after all). Both only on the main loop, whose own bookkeeping
  // this is: the data loops never touch it.
  struct Pick {
    std::size_t index;
    boost::asio::any_io_executor ex;
  };
  Pick Choose();
  void Returned(std::size_t index, bool joined);
  // Joins that ran on the loops so far.
  std::uint64_t Handed() const { return handed_; }

  // Every loop goes on on a new thread, with all it had pending; the old
  // thread ends, and with it what the allocator kept cached for it. A sweep
  // of the heap does this after joins ran on a loop. From any thread.
  void Renew();

  // Stops every loop and joins its thread; what ran there is abandoned.
  // Before the process exits, so that no data thread runs while static
  // objects are destroyed. Twice is harmless.
  void Stop();

 private:
  struct loop;
  std::vector<std::unique_ptr<loop>> loops_;
  std::vector<std::size_t> busy_;
  std::uint64_t handed_ = 0;
};

// The process's data loops: started once by the entry point, stopped by
// Exit. Null before.
DataLoops* ProcessDataLoops();
DataLoops& StartProcessDataLoops(std::size_t count);
void StopProcessDataLoops();

}  // namespace orvex::client
