// A page's WebSocket frames as the inspector's feed reads them: the same
// events whether the bytes come at once or split at a point the input
// picks, no message above the bound, and a failed reader stays failed.

#include <string>
#include <vector>

#include "client/views/web/websocket.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;
namespace web = orvex::client::views::web;

namespace {

constexpr std::size_t kMax = 4096;

std::vector<web::WsEvent> drain(web::WsFrameReader& r, bool& failed) {
  std::vector<web::WsEvent> out;
  while (!failed) {
    web::WsEvent e = r.Next();
    if (e.kind == web::WsEvent::kNeedMore) break;
    if (e.kind == web::WsEvent::kMessage) fuzz::Require(e.payload.size() <= kMax, "a message within the bound");
    failed = e.kind == web::WsEvent::kFail;
    out.push_back(std::move(e));
  }
  return out;
}

bool same(const web::WsEvent& a, const web::WsEvent& b) {
  return a.kind == b.kind && a.text == b.text && a.payload == b.payload && a.closeCode == b.closeCode &&
         a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  bool wholeFailed = false;
  web::WsFrameReader whole(kMax);
  whole.Append(in);
  std::vector<web::WsEvent> a = drain(whole, wholeFailed);

  const std::size_t at = size == 0 ? 0 : data[0] % (size + 1);
  bool splitFailed = false;
  web::WsFrameReader split(kMax);
  split.Append(in.substr(0, at));
  std::vector<web::WsEvent> b = drain(split, splitFailed);
  if (!splitFailed) {
    split.Append(in.substr(at));
    for (auto& e : drain(split, splitFailed)) b.push_back(std::move(e));
  }
  fuzz::Require(a.size() == b.size(), "as many events split as whole");
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) fuzz::Require(same(a[i], b[i]), "the same events split");
  if (wholeFailed) fuzz::Require(whole.Next().kind == web::WsEvent::kFail, "a failed reader stays failed");
  return 0;
}
