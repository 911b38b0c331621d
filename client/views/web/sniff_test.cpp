/*
 * Checks the sniffer with one table of bodies and expected types, covering each stage of the
 * detection: markup, signatures, the MP4 box and the text or binary fallback.
 */
#include "client/views/web/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace orvex::client::views::web {
namespace {

// Several rows are near misses that fix a boundary, such as "<html" without its end or a NUL at
// offset 512, the first byte past the limit.
TEST(DetectContentType, Table) {
  using namespace std::string_literals;
  struct {
    // An owning string, so that rows built with the s suffix keep their NUL bytes; without the
    // suffix a row would stop at the first one.
    std::string in;
    std::string_view want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"<html>\n  <head>", "text/html; charset=utf-8"},
      {" \r\n\t<HTML><body>", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not a tag of the table
      {"<html", "text/plain; charset=utf-8"},  // the tag must be terminated
      {"<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"/*! Bootstrap v2.3.1 */\n.clearfix{*zoom:1;}", "text/plain; charset=utf-8"},
      {"(function(){var a=1;})();\n", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"%PDF-1.7", "application/pdf"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\x00"s, "text/plain; charset=utf-16le"},
      {"text\x00with a nul"s, "application/octet-stream"},
      {"esc \x1b[0m and \f form feed", "text/plain; charset=utf-8"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  // The input is streamed into the failure message because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvex::client::views::web
