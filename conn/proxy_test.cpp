#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "conn/conn.h"
#include "conn/testing/fixture.h"
#include "lib/chan/spawn.h"

namespace orvex::conn {
namespace {

namespace asio = boost::asio;
using testing::Listener;
using testing::LogCapture;
using testing::RunTask;
using testing::SpawnEchoServer;
using testing::TestCa;

// Sends text through c to the echo server behind it and expects it back.
asio::awaitable<void> expectEcho(Conn& c, std::string_view text) {
  IoResult w = co_await c.Write(text);
  EXPECT_FALSE(w.err) << w.err.Message();
  std::string got;
  IoResult io = co_await testing::ReadFull(c, got, text.size());
  EXPECT_FALSE(io.err) << io.err.Message();
  EXPECT_EQ(got, text);
}

// What the test proxy saw of one client.
struct Seen {
  std::string request;  // the request header, up to its empty line
  bool ended = false;   // the client closed its side (after the answer)
};

// What the test proxy does after its answer.
enum class Then { kRelay, kWaitForClose, kHangUp };

// A CONNECT proxy for one client: reads the request header, answers with
// `answer`, and then relays to the requested address, or waits for the
// client to close, or closes at once.
void spawnProxy(Listener& l, std::string answer, Then then, std::optional<TlsConfig> tls,
                std::shared_ptr<Seen> seen) {
  chan::Spawn(l.Executor(), [](Listener& l, std::string answer, Then then,
                               std::optional<TlsConfig> tls,
                               std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
    std::shared_ptr<Conn> in = co_await l.Accept();
    if (tls) {
      EXPECT_FALSE(in->ServTls(*tls));
    }
    std::array<char, 512> buf;
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      IoResult r = co_await in->Read(buf);
      got.append(buf.data(), r.n);
      if (r.err) {
        seen->ended = true;
        co_return;
      }
    }
    seen->request = got.substr(0, got.find("\r\n\r\n") + 4);
    if (!answer.empty()) co_await in->Write(answer);
    if (then == Then::kHangUp) {
      in->Close();
      seen->ended = true;
      co_return;
    }
    if (then == Then::kWaitForClose) {
      for (;;) {
        IoResult r = co_await in->Read(buf);
        if (r.err) break;
      }
      seen->ended = true;
      in->Close();
      co_return;
    }
    std::string target = got.substr(8, got.find(' ', 8) - 8);
    auto out = co_await Dial(target, "prv", std::nullopt);
    if (out.err) {
      ADD_FAILURE() << out.err.Message();
      co_return;
    }
    std::shared_ptr<Conn> o = std::move(out.value);
    auto pump = [](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) -> asio::awaitable<void> {
      std::array<char, 4096> b;
      for (;;) {
        IoResult r = co_await from->Read(b);
        if (r.n > 0) {
          IoResult w = co_await to->Write(std::span<const char>(b.data(), r.n));
          if (w.err) break;
        }
        if (r.err) break;
      }
      from->Close();
      to->Close();
    };
    chan::Spawn(co_await asio::this_coro::executor, pump(in, o));
    co_await pump(o, in);
  }(l, std::move(answer), then, std::move(tls), std::move(seen)));
}

std::string decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The decoded credentials of a request, or "<none>".
std::string credentialsOf(const std::string& request) {
  const std::string key = "\r\nProxy-Authorization: Basic ";
  std::size_t at = request.find(key);
  if (at == std::string::npos) return "<none>";
  at += key.size();
  return decodeBase64(request.substr(at, request.find("\r\n", at) - at));
}

asio::awaitable<void> untilEnded(const Seen& seen) {
  while (!seen.ended) co_await testing::Yield(1);
}

constexpr const char* kOk = "HTTP/1.1 200 Connection established\r\n\r\n";

// ---- the request and the answer, without a connection ----

// An echo server for the tunnel's name behind the test proxy, which
// answers 200 and then relays (over TLS with proxyTls).
struct relayedEcho {
  relayedEcho(asio::any_io_executor ex, const TestCa& ca, std::optional<TlsConfig> proxyTls = std::nullopt)
      : backend(ex), proxy(ex) {
    SpawnEchoServer(backend, ca.Server("DNS:tunnel.test"));
    spawnProxy(proxy, kOk, Then::kRelay, std::move(proxyTls), seen);
  }
  Listener backend;
  Listener proxy;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST(ConnectRequest, CredentialsAsWrittenInTheUrl) {
  const std::string head =
      "CONNECT api.example:443 HTTP/1.1\r\nHost: api.example:443\r\n"
      "User-Agent: Mozilla/5.0 (compatible; orvex)\r\n";
  struct Case {
    std::string proxy, auth;
  } cases[] = {
      {"http://proxy:3128", ""},
      {"http://user:secret@proxy:3128", "dXNlcjpzZWNyZXQ="},      // user:secret
      {"http://user@proxy:3128", "dXNlcg=="},                     // user
      {"https://user:@proxy:3128", "dXNlcjo="},                   // user:
      {"http://u:p%40ss@proxy:3128", "dTpwJTQwc3M="},             // u:p%40ss
      {"http://a%20b:c%3ad%2f@proxy:3128", "YSUyMGI6YyUzQWQlMkY="},  // a%20b:c%3Ad%2F
  };
  for (const Case& c : cases) {
    auto r = ConnectRequest(c.proxy, "api.example:443");
    ASSERT_FALSE(r.err) << c.proxy;
    std::string want = head;
    if (!c.auth.empty()) want += "Proxy-Authorization: Basic " + c.auth + "\r\n";
    want += "\r\n";
    EXPECT_EQ(r.value, want) << c.proxy;
  }
  EXPECT_EQ(ConnectRequest("http://proxy:3128", "a:1 HTTP/1.1\r\n").err.Message(),
            "invalid server address \"a:1 HTTP/1.1\\r\\n\"");
}

TEST(ParseConnectReply, WaitsForTheWholeHeaderThenGivesTheStatusAsWritten) {
  struct Case {
    std::string received;
    std::optional<unsigned> code;  // none: the header is not whole yet
    std::string status;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"HTTP/1.1 200 Connection established\r\n", std::nullopt, ""},
      {"HTTP/1.1 200 Connection established\r\nVia: p\r\n\r", std::nullopt, ""},
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "200 Connection established"},
      // What follows the header is not looked at.
      {"HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01garbage", 200, "200 OK"},
      {"HTTP/1.0 403 \r\n\r\n", 403, "403 "},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
       "Content-Length: 6\r\n\r\ndenied",
       407, "407 Proxy Authentication Required"},
  };
  for (const Case& tc : cases) {
    auto r = ParseConnectReply(tc.received);
    ASSERT_FALSE(r.err) << tc.received << ": " << r.err.Message();
    ASSERT_EQ(r.value.has_value(), tc.code.has_value()) << tc.received;
    if (!tc.code) continue;
    EXPECT_EQ(r.value->code, *tc.code) << tc.received;
    EXPECT_EQ(r.value->status, tc.status) << tc.received;
  }
}

TEST(ParseConnectReply, WhatIsNoAnswerIsAnError) {
  const std::string huge = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(17 * 1024, 'a');
  struct Case {
    std::string received, want;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response: bad version"},
      {huge, "malformed HTTP response: header limit exceeded"},
      {huge + "\r\n\r\n", "malformed HTTP response: header limit exceeded"},
  };
  for (const Case& tc : cases) {
    auto r = ParseConnectReply(tc.received);
    EXPECT_EQ(r.err.Message(), tc.want) << tc.received.substr(0, 40);
  }
}

TEST(DialHttpProxy, ConnectsThroughThePlainProxyAndStartsTlsInside) {
  TestCa ca("proxy test ca");
  LogCapture logs;
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    relayedEcho relay(ex, ca);

    auto r = co_await DialHttpProxy("http://" + relay.proxy.Address(), relay.backend.Address(), "ctl",
                                    ca.Client("tunnel.test"));
    if (r.err) {
      ADD_FAILURE() << r.err.Message();
      co_return;
    }
    Conn& c = *r.value;
    const std::string b = relay.backend.Address();
    EXPECT_EQ(relay.seen->request, "CONNECT " + b + " HTTP/1.1\r\nHost: " + b +
                                 "\r\nUser-Agent: Mozilla/5.0 (compatible; orvex)\r\n\r\n");
    EXPECT_EQ(c.Id().substr(0, 4), "ctl:");
    EXPECT_EQ(logs.Ending("[" + c.Id() + "] New connection to: " + relay.proxy.Address()).size(), 1u);

    co_await expectEcho(c, "hello tunnel");
    c.Close();
  });
}

TEST(DialHttpProxy, CredentialsAreTheEscapedUserInfo) {
  TestCa ca("proxy test ca");
  struct Case {
    std::string userinfo;  // as written in the URL, before the '@'
    std::string want;      // what the proxy decodes from the header
  };
  const Case cases[] = {
      {"", "<none>"},
      {"user:pass", "user:pass"},
      {"user", "user"},
      {"user:", "user:"},
      {"us%20er:p%40ss", "us%20er:p%40ss"},
      {"a-_.~$&+,;=b:c!d*%2F%3A%3F", "a-_.~$&+,;=b:c%21d%2A%2F%3A%3F"},
      {"%C3%A9:%3A", "%C3%A9:%3A"},
  };
  for (const Case& tc : cases) {
    RunTask([&]() -> asio::awaitable<void> {
      Listener proxy(co_await asio::this_coro::executor);
      auto seen = std::make_shared<Seen>();
      spawnProxy(proxy, kOk, Then::kWaitForClose, std::nullopt, seen);
      std::string url = "HTTP://" + (tc.userinfo.empty() ? "" : tc.userinfo + "@") + proxy.Address();
      auto r = co_await DialHttpProxy(url, "tunnel.test:4443", "pxy", ca.Client("tunnel.test"));
      EXPECT_FALSE(r.err) << tc.userinfo << ": " << r.err.Message();
      EXPECT_EQ(credentialsOf(seen->request), tc.want) << tc.userinfo;
      if (r.value) r.value->Close();
      co_await untilEnded(*seen);
    });
  }
}

TEST(DialHttpProxy, AtSignInPasswordTravelsAsPercent40) {
  TestCa ca("proxy test ca");
  RunTask([&]() -> asio::awaitable<void> {
    Listener proxy(co_await asio::this_coro::executor);
    auto seen = std::make_shared<Seen>();
    spawnProxy(proxy, kOk, Then::kWaitForClose, std::nullopt, seen);
    auto r = co_await DialHttpProxy("http://bob:p%40ss@" + proxy.Address(), "tunnel.test:4443",
                                    "pxy", ca.Client("tunnel.test"));
    EXPECT_FALSE(r.err) << r.err.Message();
    // base64("bob:p%40ss")
    EXPECT_NE(seen->request.find("\r\nProxy-Authorization: Basic Ym9iOnAlNDBzcw==\r\n"),
              std::string::npos)
        << seen->request;
    if (r.value) r.value->Close();
  });
}

TEST(DialHttpProxy, RefusalsAndBrokenAnswersCloseTheProxyConnection) {
  TestCa ca("proxy test ca");
  struct Case {
    std::string answer;
    Then then;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
       "Content-Length: 6\r\n\r\ndenied",
       Then::kWaitForClose, "Non-200 response from proxy server: 407 Proxy Authentication Required"},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", Then::kWaitForClose,
       "Non-200 response from proxy server: 502 Bad Gateway"},
      {"HTTP/1.0 403 \r\n\r\n", Then::kWaitForClose, "Non-200 response from proxy server: 403 "},
      {"HTTP/1.1 407 Who Are You\r\n\r\n", Then::kWaitForClose,
       "Non-200 response from proxy server: 407 Who Are You"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", Then::kWaitForClose, "malformed HTTP response: bad version"},
      {"HTTP/1.1 200 OK\r\nX-Half", Then::kHangUp, "unexpected EOF"},
      {"", Then::kHangUp, "unexpected EOF"},
  };
  for (const Case& tc : cases) {
    RunTask([&]() -> asio::awaitable<void> {
      Listener proxy(co_await asio::this_coro::executor);
      auto seen = std::make_shared<Seen>();
      spawnProxy(proxy, tc.answer, tc.then, std::nullopt, seen);
      auto r = co_await DialHttpProxy("http://" + proxy.Address(), "tunnel.test:4443", "pxy",
                                      ca.Client("tunnel.test"));
      EXPECT_FALSE(r.value);
      EXPECT_EQ(r.err.Message(), tc.want);
      // A proxy that waits sees the client close.
      co_await untilEnded(*seen);
    });
  }
}

TEST(DialHttpProxy, HttpsProxyThenTlsToTheServerInside) {
  TestCa ca("proxy test ca");
  TestCa other("not the proxy's");
  for (bool trusted : {true, false}) {
    RunTask([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      relayedEcho relay(ex, ca, ca.Server("IP:127.0.0.1"));
      auto roots = trusted ? ca.Client("x").ctx : other.Client("x").ctx;
      auto r = co_await DialHttpProxy("https://u:p@" + relay.proxy.Address(), relay.backend.Address(), "ctl",
                                      ca.Client("tunnel.test"), roots);
      if (!trusted) {
        EXPECT_EQ(r.err.Message(),
                  "tls: failed to verify certificate: self-signed certificate in certificate chain");
        co_await untilEnded(*relay.seen);
        co_return;
      }
      if (r.err) {
        ADD_FAILURE() << r.err.Message();
        co_return;
      }
      EXPECT_EQ(credentialsOf(relay.seen->request), "u:p");
      Conn& c = *r.value;
      co_await expectEcho(c, "inside two layers");
      c.Close();
    });
  }
}

TEST(DialHttpProxy, FailuresBeforeAnyRequest) {
  TestCa ca("proxy test ca");
  RunTask([&]() -> asio::awaitable<void> {
    Listener proxy(co_await asio::this_coro::executor);
    const std::string port = std::to_string(proxy.Port());
    struct Case {
      std::string url;
      std::string want;
    };
    const Case cases[] = {
        {"socks5://127.0.0.1:" + port, "Proxy URL scheme must be http or https, got: socks5"},
        {"SOCKS5://u:secret@127.0.0.1:" + port, "Proxy URL scheme must be http or https, got: socks5"},
        {"proxy.test:" + port, "Proxy URL scheme must be http or https, got: proxy.test"},
        {"127.0.0.1:" + port, "parse proxy URL: mismatch"},
        {"http://127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
        {"http://u:secret@[::1", "parse proxy URL: mismatch"},
    };
    for (const Case& tc : cases) {
      auto r = co_await DialHttpProxy(tc.url, "tunnel.test:4443", "ctl", ca.Client("tunnel.test"));
      EXPECT_FALSE(r.value) << tc.url;
      EXPECT_EQ(r.err.Message(), tc.want) << tc.url;
      EXPECT_EQ(r.err.Message().find("secret"), std::string::npos);
    }
    EXPECT_FALSE(proxy.Pending()) << "no connection may have been opened";
  });
}

TEST(DialHttpProxy, AServerAddressThatWouldSplitTheRequestIsRefused) {
  TestCa ca("proxy test ca");
  RunTask([&]() -> asio::awaitable<void> {
    Listener proxy(co_await asio::this_coro::executor);
    auto seen = std::make_shared<Seen>();
    spawnProxy(proxy, kOk, Then::kWaitForClose, std::nullopt, seen);
    auto r = co_await DialHttpProxy("http://" + proxy.Address(), "a:1\r\nX-Evil: 1", "ctl",
                                    ca.Client("tunnel.test"));
    EXPECT_EQ(r.err.Message(), "invalid server address \"a:1\\r\\nX-Evil: 1\"");
    co_await untilEnded(*seen);
    EXPECT_EQ(seen->request, "");
  });
}

// Accepts one connection and holds it, reading nothing, until told.
void spawnSilentListener(Listener& l, std::shared_ptr<Seen> release) {
  chan::Spawn(l.Executor(), [](Listener& l, std::shared_ptr<Seen> release) -> asio::awaitable<void> {
    std::unique_ptr<Conn> in = co_await l.Accept();
    while (!release->ended) co_await testing::Yield(1);
    in->Close();
  }(l, std::move(release)));
}

// A proxy that takes the connection and then says nothing: before the TLS
// handshake (https), or after the CONNECT request (http).
TEST(DialHttpProxy, AProxyThatNeverAnswersFailsAtItsLimit) {
  TestCa ca("proxy test ca");
  using std::chrono::milliseconds;
  const auto never = std::chrono::hours(1);
  struct Case {
    std::string scheme;
    Clock::duration handshake, answer, overall;  // overall: the dial's deadline from its start
  };
  const Case cases[] = {
      {"http", never, milliseconds(200), never},
      {"https", milliseconds(200), never, never},
      {"http", never, never, milliseconds(300)},
      {"https", never, never, milliseconds(300)},
  };
  for (const Case& tc : cases) {
    RunTask([&]() -> asio::awaitable<void> {
      Listener proxy(co_await asio::this_coro::executor);
      auto seen = std::make_shared<Seen>();
      if (tc.scheme == "https") {
        spawnSilentListener(proxy, seen);
      } else {
        spawnProxy(proxy, "", Then::kWaitForClose, std::nullopt, seen);
      }
      DialOptions options;
      options.proxyHandshake = tc.handshake;
      options.proxyAnswer = tc.answer;
      const Clock::time_point start = Clock::now();
      options.by = start + tc.overall;
      auto r = co_await DialHttpProxy(tc.scheme + "://" + proxy.Address(), "tunnel.test:4443", "pxy",
                                      ca.Client("tunnel.test"), ca.Client("x").ctx, options);
      const Clock::duration took = Clock::now() - start;
      EXPECT_FALSE(r.value) << tc.scheme;
      EXPECT_TRUE(IsTimeout(r.err)) << tc.scheme << ": " << r.err.Message();
      EXPECT_GE(took, std::min({tc.handshake, tc.answer, tc.overall})) << tc.scheme;
      EXPECT_LT(took, never) << tc.scheme;
      if (tc.scheme == "https") {
        seen->ended = true;
      } else {
        // The proxy connection was closed on the way out.
        co_await untilEnded(*seen);
      }
    });
  }
}

TEST(DialHttpProxy, TheConnectionComesBackWithTheDialsDeadlineOnly) {
  TestCa ca("proxy test ca");
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    relayedEcho relay(ex, ca);
    DialOptions options;
    options.proxyAnswer = std::chrono::seconds(50);
    const Clock::time_point start = Clock::now();
    options.by = start + std::chrono::milliseconds(500);
    auto r = co_await DialHttpProxy("http://" + relay.proxy.Address(), relay.backend.Address(), "ctl",
                                    ca.Client("tunnel.test"), nullptr, options);
    if (r.err) {
      ADD_FAILURE() << r.err.Message();
      co_return;
    }
    // The echo server has nothing to say: the read ends at the dial's
    // deadline, not at the answer's limit.
    std::array<char, 8> buf;
    EXPECT_TRUE(IsTimeout((co_await r.value->Read(buf)).err));
    const Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::seconds(50));
    r.value->Close();
  });
}

}  // namespace
}  // namespace orvex::conn
