// Reading a large object against reading an array of the same values: a
// control frame whose payload carries 16,384 members the record does not
// have, and one whose payload carries one member holding 16,384 elements.
// Time per read for the tree reader (json::Parse) and for the message
// reader (msg::Unpack), as the median of several rounds with the spread
// (min..max), and the ratio object / array of the medians.
//
//   bench_json_objects [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "msg/pack.h"

namespace {

constexpr int kMembers = 16384;

std::string frame(bool object) {
  std::string p = R"({"Type":"NewTunnel","Payload":{"ReqId":"r1","Url":"http://a.example",)";
  p += object ? R"("Ext":0,)" : R"("Ext":[)";
  for (int i = 0; i < kMembers; ++i) {
    if (i) p += ',';
    if (object) p += "\"k" + std::to_string(i) + "\":";
    p += std::to_string(i % 1000);
  }
  p += object ? "," : "],";
  if (object) p.replace(p.find(R"("Ext":0,)"), 8, "");
  return p + R"("Protocol":"http","LocalAddr":"127.0.0.1:80"}})";
}

struct Figure {
  double median, min, max;  // microseconds per read
};

Figure time(const std::function<void()>& read, int rounds) {
  std::vector<double> per;
  for (int r = 0; r < rounds; ++r) {
    int reps = 0;
    auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double, std::micro> spent{};
    do {
      read();
      ++reps;
      spent = std::chrono::steady_clock::now() - start;
    } while (spent.count() < 200000.0 && reps < 1000);
    per.push_back(spent.count() / reps);
  }
  std::sort(per.begin(), per.end());
  return {per[per.size() / 2], per.front(), per.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const std::string obj = frame(true), arr = frame(false);
  std::printf("object frame %zu bytes, array frame %zu bytes, %d rounds (interleaved)\n", obj.size(),
              arr.size(), rounds);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> read;
  } cases[] = {
      {"json::Parse", [](const std::string& t) {
         orvex::json::Value v;
         if (orvex::json::Parse(t, v)) std::abort();
       }},
      {"msg::Unpack", [](const std::string& t) {
         auto m = orvex::msg::Unpack(t);
         if (m.err) std::abort();
       }},
  };
  for (const auto& c : cases) {
    std::vector<Figure> o, a;
    // Interleaved, one round of each at a time, so that the machine's noise
    // falls on both alike.
    for (int r = 0; r < rounds; ++r) {
      o.push_back(time([&] { c.read(obj); }, 1));
      a.push_back(time([&] { c.read(arr); }, 1));
    }
    auto summary = [](std::vector<Figure> f) {
      std::sort(f.begin(), f.end(), [](const Figure& x, const Figure& y) { return x.median < y.median; });
      return Figure{f[f.size() / 2].median, f.front().median, f.back().median};
    };
    Figure fo = summary(o), fa = summary(a);
    const double perObj = fo.median * 1000 / static_cast<double>(obj.size());
    const double perArr = fa.median * 1000 / static_cast<double>(arr.size());
    std::printf("%-12s object %10.1f us (%.1f..%.1f)  array %8.1f us (%.1f..%.1f)  object/array %.2f"
                "  per byte %.2f / %.2f ns\n",
                c.name, fo.median, fo.min, fo.max, fa.median, fa.min, fa.max, fo.median / fa.median, perObj,
                perArr);
  }
  return 0;
}
