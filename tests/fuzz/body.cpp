// Captured bodies as the inspector describes them: the type from the first
// line of the input, the body after it. Besides the description: the JSON
// check on the raw bytes, the JSON writer's output (every value made from
// the input) passing that check, and base64 round trips.

#include <string>

#include <boost/beast/http/fields.hpp>

#include "client/views/web/body.h"
#include "client/views/web/json.h"
#include "client/views/web/serialized.h"
#include "lib/json/writer.h"
#include "lib/text/base64.h"
#include "tests/fuzz/fuzz.h"

using namespace orvex;
namespace web = orvex::client::views::web;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::Text(data, size);
  std::size_t lf = in.find('\n');
  std::string_view type = lf == std::string_view::npos ? std::string_view() : in.substr(0, lf);
  std::string_view body = lf == std::string_view::npos ? in : in.substr(lf + 1);

  boost::beast::http::fields header;
  if (type.find_first_of("\r\n") == std::string_view::npos) {
    header.set(boost::beast::http::field::content_type, type);
  }
  web::SerializedBody described = web::makeBody(header, body);
  fuzz::Require(described.Length == static_cast<std::int64_t>(body.size()), "the length is the body's");
  auto decoded = text::Base64Decode(described.Text);
  fuzz::Require(decoded && *decoded == body, "the body's base64 decodes to the body");
  if (described.ErrorOffset >= 0) {
    fuzz::Require(described.ErrorOffset <= static_cast<std::int64_t>(body.size()), "an error offset lies in the body");
  }

  if (auto e = web::CheckJson(in)) {
    fuzz::Require(e->offset >= 0 && e->offset <= static_cast<std::int64_t>(in.size()), "the JSON error offset lies in the text");
  }
  auto back = text::Base64Decode(text::Base64Encode(in));
  fuzz::Require(back && *back == in, "base64 round trip");
  (void)text::Base64Decode(in);

  // The writer: every piece of the input as a key and as a string, nested.
  json::Writer w = web::PageWriter();
  w.BeginObject().Key(type).String(body).Key("all").BeginArray();
  for (std::size_t i = 0; i < in.size(); i += 7) {
    w.String(in.substr(i, 7)).Int(static_cast<std::int64_t>(i) * -977).Bool(i % 2 == 0);
    if (i % 3 == 0) w.Null();
  }
  w.BeginObject().Key(in).String(in).EndObject();
  w.EndArray().EndObject();
  auto bad = web::CheckJson(w.Text());
  fuzz::Require(!bad, "the JSON writer's output passes the JSON check");
  std::string literal;
  json::AppendString(literal, in, json::LineSeparators::kEscape);
  fuzz::Require(!web::CheckJson(literal), "a JSON string literal passes the JSON check");

  (void)web::ParseQuery(body);
  (void)web::CheckXml(body);
  return 0;
}
