#include "client/assets/asset.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace orvex::client::assets {

namespace {

// Go's %q for the plain ASCII paths of the table.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Inflates one whole gzip member; the error text is the decompressor's own.
err::Result<std::string> gunzip(std::span<const unsigned char> gz) {
  z_stream zs{};
  // 16 + MAX_WBITS: expect the gzip wrapper (RFC 1952), not raw zlib.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return err::New("zlib: cannot start inflate");
  std::string out;
  if (gz.size() >= 18) {
    // ISIZE, the trailer's last 4 bytes: the input size modulo 2^32. A hint only.
    const unsigned char* t = gz.data() + gz.size() - 4;
    uint32_t isize = t[0] | t[1] << 8 | t[2] << 16 | uint32_t(t[3]) << 24;
    out.reserve(std::min<uint32_t>(isize, 64u << 20));
  }
  zs.next_in = const_cast<unsigned char*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  unsigned char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why;
      if (rc == Z_BUF_ERROR) {
        why = "unexpected EOF";  // input ended inside the stream
      } else {
        why = zs.msg ? zs.msg : "zlib error " + std::to_string(rc);
      }
      inflateEnd(&zs);
      return err::New(why);
    }
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

err::Result<std::string> AssetFrom(std::span<const Entry> table, std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const Entry& e) { return e.path == key; });
  if (it == table.end()) return err::New("Asset " + std::string(path) + " not found");
  auto inflated = gunzip(it->gz);
  if (inflated.err) {
    auto inner = "Read " + quote(it->path) + ": " + inflated.err.Message();
    return err::New("Asset " + std::string(path) + " can't read by error: " + inner);
  }
  return std::move(inflated.value);
}

err::Result<std::string> Asset(std::string_view path) { return AssetFrom(Table(), path); }

}  // namespace orvex::client::assets
