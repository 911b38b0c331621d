#include "client/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/config/cli.h"

namespace orvex::client::config {
namespace {

// The returned function owns its copy of the map, so it can outlive the argument. An unset name
// gives an empty string, exactly like a name set to nothing; code under test cannot tell the two
// apart through it.
ini::Getenv fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Owns one fresh directory and deletes it with its contents on destruction. A copy would delete
// the same directory a second time, possibly while the first is still in use, so pass it by
// reference.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/config_test_XXXXXX";
    // An empty path marks failure. Check it before writing: Write would otherwise aim at
    // "/config.ini" in the root directory.
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing a filesystem
    // error out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The temporary stream is closed at the end of the statement, so the content is flushed before a
  // test reads it back. A failed write is not reported here; it would show up as a wrong result in
  // the test.
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

TEST(ConfigPath, DirectoryOfTheInvocationName) {
  // A name without a slash gives the working directory, and a relative one is resolved against it:
  // "../bin/velmor" in "/home/u/x" becomes "/home/u/bin". An absolute name ignores cwd. With no
  // cwd and a bare name there is nothing to resolve, and the result is empty.
  const struct {
    const char* name;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"velmor", "/home/u", "/home/u"},
      {"./velmor", "/home/u", "/home/u"},
      {"/opt/v/velmor", "/home/u", "/opt/v"},
      {"/opt/v/velmor", "", "/opt/v"},
      {"../bin/velmor", "/home/u/x", "/home/u/bin"},
      {"bin//./velmor", "/w/", "/w/bin"},
      {"/velmor", "/home/u", "/"},
      {"velmor", "", ""},
      {"", "/w", "/w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getPath(c.name, c.cwd), c.want) << c.name << " in " << c.cwd;
  }
}

// An 'authtoken' line of exactly n bytes.
std::string tokenLine(std::size_t n) { return "authtoken = " + std::string(n - 12, 't'); }

// Builds one line whose value refers n times to the key x. With "x = y" in the file, refs(199,
// "authtoken") expands to 199 y's, while 200 references reach the limit and the key counts as
// absent.
std::string refs(int n, const char* key) {
  std::string v;
  for (int i = 0; i < n; ++i) v += "%(x)s";
  return std::string(key) + " = " + v + "\n";
}

// One config.ini, the environment it is read in and the outcome. Only fields that differ from the
// defaults are listed, so a case also fails when an unrelated field changes.
struct FileCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no config.ini at all
  std::map<std::string, std::string> env;
  // Expected fields; the rest must keep their defaults.
  std::map<std::string, std::string> want;
  // Empty means loading must succeed. Otherwise the whole message is compared and the fields are
  // not looked at.
  std::string wantErr;
};

std::map<std::string, std::string> fields(const Options& o) {
  return {{"logto", o.logto},         {"loglevel", o.loglevel}, {"authtoken", o.authtoken},
          {"clienttoken", o.clienttoken}, {"httpProxy", o.httpProxy}, {"apiUrl", o.apiUrl},
          {"caFile", o.caFile},       {"apiKey", o.apiKey},     {"apiSecret", o.apiSecret},
          {"inspectAddr", o.inspectAddr},
          {"logMaxSize", std::to_string(o.logLimits.maxSize)},
          {"logKeep", o.logLimits.keep ? std::to_string(*o.logLimits.keep) : "all"}};
}

TEST(ConfigOptionsFile, Table) {
  // Shows whether the environment was consulted. A usable file without a proxy must pick this
  // value up; a missing or ignored file must leave httpProxy at its default even though the
  // variable is set.
  const std::map<std::string, std::string> envProxy{{"http_proxy", "http://envproxy:3128"}};
  const FileCase cases[] = {
      {"no file: defaults, environment not read", std::nullopt, envProxy, {}, ""},
      {"keys before any header come from DEFAULT", "authtoken = tok\n", {}, {{"authtoken", "tok"}}, ""},
      {"DEFAULT fills keys missing in default", "loglevel = INFO\n[default]\nauthtoken = a\n", {},
       {{"loglevel", "INFO"}, {"authtoken", "a"}}, ""},
      {"every key of section default",
       "[default]\nauthtoken = at\nclienttoken = ct\nlogto = stdout\nloglevel = ERROR\n"
       "http_proxy = https://p:8443\n[other]\nauthtoken = no\n",
       {}, {{"authtoken", "at"}, {"clienttoken", "ct"}, {"logto", "stdout"}, {"loglevel", "ERROR"},
            {"httpProxy", "https://p:8443"}}, ""},
      {"comments cut after a blank only", "[default]\nauthtoken = abc ;comment\nclienttoken = a;b#c\n", {},
       {{"authtoken", "abc"}, {"clienttoken", "a;b#c"}}, ""},
      {"continuation joins with a line feed", "[default]\nauthtoken = part1\n    part2\n", {},
       {{"authtoken", "part1\npart2"}}, ""},
      {"empty values keep the defaults", "[default]\nlogto =\nloglevel =\n", {}, {}, ""},
      {"%-reference to a key of the section",
       "[default]\nproxyhost = p.example:3128\nhttp_proxy = http://%(proxyhost)s\n", {},
       {{"httpProxy", "http://p.example:3128"}}, ""},
      {"${...} of an unset variable falls back to the environment's http_proxy",
       "[default]\nhttp_proxy = ${VELMOR_UNSET}\n", envProxy, {{"httpProxy", "http://envproxy:3128"}}, ""},
      {"${...} of a set variable", "[default]\nauthtoken = ${TOKEN}\n", {{"TOKEN", "fromenv"}},
       {{"authtoken", "fromenv"}}, ""},
      {"environment http_proxy when the file gives none", "[default]\nauthtoken = a\n", envProxy,
       {{"authtoken", "a"}, {"httpProxy", "http://envproxy:3128"}}, ""},
      {"199 replacements expand", "x = y\n[default]\n" + refs(199, "authtoken"), {},
       {{"authtoken", std::string(199, 'y')}}, ""},
      {"200 replacements count as absent", "x = y\n[default]\n" + refs(200, "authtoken"), {}, {}, ""},
      {"a byte-order mark makes the whole file ignored", "\xEF\xBB\xBF[default]\nauthtoken = x\n", envProxy,
       {}, ""},
      {"any bad line makes the whole file ignored", "[default]\nauthtoken = x\nbogus\n", envProxy, {}, ""},
      {"a 65,535-byte line is read", "[default]\n" + tokenLine(65535) + "\n", {},
       {{"authtoken", std::string(65535 - 12, 't')}}, ""},
      {"a longer line makes the whole file ignored", "[default]\n" + tokenLine(65536) + "\n", envProxy, {},
       ""},
      {"proxy scheme in capitals is accepted", "[default]\nhttp_proxy = HTTP://Proxy.Example:3128/\n", {},
       {{"httpProxy", "http://Proxy.Example:3128/"}}, ""},
      {"socks5 is rejected, password hidden", "[default]\nhttp_proxy = socks5://user:secret@h:1080\n", {},
       {}, "代理服务器http_proxy只能是http://或者https://开头. 您设置的是 http_proxy=socks5://user:xxxxx@h:1080"},
      {"the environment's proxy is checked too", std::string("[default]\n"), {{"http_proxy", "SOCKS5://h:1080"}},
       {}, "代理服务器http_proxy只能是http://或者https://开头. 您设置的是 http_proxy=socks5://h:1080"},
      {"a proxy that is no URL", "[default]\nhttp_proxy = 127.0.0.1:3128\n", {}, {},
       "parse \"127.0.0.1:3128\": not a valid URL"},
      {"a proxy that is no URL, password hidden", "[default]\nhttp_proxy = http://u:p@ss w@h:1\n", {}, {},
       "parse \"http://u:xxxxx@h:1\": not a valid URL"},
      {"account API settings",
       "[default]\napi_url = https://api.test:8443\nca_file = certs/ca.pem\napi_key = k\napi_secret = s\n", {},
       {{"apiUrl", "https://api.test:8443"}, {"caFile", "DIR/certs/ca.pem"}, {"apiKey", "k"},
        {"apiSecret", "s"}}, ""},
      {"absolute ca_file", "[default]\nca_file = /etc/ca.pem\n", {}, {{"caFile", "/etc/ca.pem"}}, ""},
      {"api_url must be https", "[default]\napi_url = http://api.test\n", {}, {},
       "api_url must be an https:// URL, got \"http://api.test\""},
      {"bounded log", "[default]\nlog_max_size = 512K\nlog_keep = 3\n", {},
       {{"logMaxSize", "524288"}, {"logKeep", "3"}}, ""},
      {"log sizes in M, G and bytes; keep 0",
       "[default]\nlog_max_size = 4M\nlog_keep = 0\n", {}, {{"logMaxSize", "4194304"}, {"logKeep", "0"}}, ""},
      {"lower-case unit", "[default]\nlog_max_size = 1g\n", {}, {{"logMaxSize", "1073741824"}}, ""},
      {"plain bytes, keep the most", "[default]\nlog_max_size = 65536\nlog_keep = 999\n", {},
       {{"logMaxSize", "65536"}, {"logKeep", "999"}}, ""},
      {"empty log keys: unbounded", "[default]\nlog_max_size =\nlog_keep =\n", {}, {}, ""},
      {"a size that is no size", "[default]\nlog_max_size = 5T\n", {}, {},
       "log_max_size \"5T\": not a size (a number of bytes, or with K, M or G, as in 512K)"},
      {"a negative size", "[default]\nlog_max_size = -1K\n", {}, {},
       "log_max_size \"-1K\": not a size (a number of bytes, or with K, M or G, as in 512K)"},
      {"size 0", "[default]\nlog_max_size = 0\n", {}, {},
       "log_max_size \"0\": must be more than 0 (leave it empty for no limit)"},
      {"a size beyond any flash", "[default]\nlog_max_size = 99999999999G\n", {}, {},
       "log_max_size \"99999999999G\": not a size (a number of bytes, or with K, M or G, as in 512K)"},
      {"keep above 999", "[default]\nlog_keep = 1000\n", {}, {}, "log_keep \"1000\": not a number from 0 to 999"},
      {"keep not a number", "[default]\nlog_keep = two\n", {}, {}, "log_keep \"two\": not a number from 0 to 999"},
      // Summing all these digits would overflow an int.
      {"keep far too long", "[default]\nlog_keep = 99999999999999999999\n", {}, {},
       "log_keep \"99999999999999999999\": not a number from 0 to 999"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so the "no file" case cannot find a config.ini left by an earlier
    // one.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    if (c.file) dir.Write("config.ini", *c.file);
    err::Result<Options> got = loadOptsFromFile(dir.path(), fakeEnv(c.env));
    EXPECT_EQ(got.err.Message(), c.wantErr);
    if (!c.wantErr.empty()) continue;
    // Starts from a default Options and overlays the expected fields, so anything a case does not
    // name is held to its default.
    std::map<std::string, std::string> want = fields(Options{});
    // The pair is taken by value because v may be rewritten below while the case table is const.
    for (auto [k, v] : c.want) {
      // The directory name is known only at run time, so "DIR" stands for it. Three characters are
      // replaced and the slash stays: "DIR/certs/ca.pem" becomes the temp path followed by
      // "/certs/ca.pem".
      if (v.starts_with("DIR/")) v.replace(0, 3, dir.path());
      want[k] = v;
    }
    EXPECT_EQ(fields(got.value), want);
  }
}

// The router's layout: the program's config.ini is a link to the one in
// /etc/velmor, and a relative ca_file lies beside that one, not beside the
// program.
TEST(ConfigOptionsFile, ARelativeCaFileIsBesideTheLinkedFile) {
  TempDir program, etc;
  ASSERT_FALSE(program.path().empty() || etc.path().empty());
  etc.Write("config.ini", "[default]\nca_file = certs/ca.pem\n");
  std::filesystem::create_symlink(etc.path() + "/config.ini", program.path() + "/config.ini");
  err::Result<Options> got = loadOptsFromFile(program.path(), fakeEnv({}));
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.value.caFile, etc.path() + "/certs/ca.pem");
}

// A file that exists but cannot be used is ignored as a whole, and said so
// in one line naming it; a missing file is not worth a word.
TEST(ConfigOptionsFile, AnIgnoredFileIsNamedWithTheReason) {
  const std::string comments = "# " + std::string(98, 'c') + "\n";  // 100 bytes a line
  std::string exactlyMiB;
  while (exactlyMiB.size() < kMaxOptionsFileBytes) exactlyMiB += comments;
  // The loop overshoots, since lines of 101 bytes with their line feed do not divide the limit.
  // Cutting to one byte less and adding a line feed lands on the limit exactly. The cut line still
  // starts with '#': 10381 whole lines take 1048481 of 1048575 bytes, leaving 94 for the last.
  // Adding the 14-byte "authtoken = x" line then gives the 1048590 bytes expected in the message.
  exactlyMiB.resize(kMaxOptionsFileBytes - 1);
  exactlyMiB += "\n";
  // The expected texts also fix how a bad line is quoted. Control bytes turn into '?', so a file
  // cannot send escape sequences to the terminal, and a long line is cut: 22 bytes of wording plus
  // 138 x's make 160 before the dots.
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: none; "<dir>": a directory
    std::string want;                 // the line after "Ignoring options file DIR/config.ini: "
  } cases[] = {
      {"missing: nothing said", std::nullopt, ""},
      {"a line that cannot be parsed", "[default]\nauthtoken = x\nbogus\n", "could not parse line: bogus"},
      {"a byte-order mark",
       "\xEF\xBB\xBF[default]\nauthtoken = x\n",
       "could not parse line: \xEF\xBB\xBF[default] (the file starts with a byte-order mark)"},
      {"a line too long", "[default]\n" + tokenLine(65536) + "\n", "line 2 is longer than 65535 bytes"},
      {"control bytes shown as '?'", std::string("bo\x01gus\x1b[2J\n"), "could not parse line: bo?gus?[2J"},
      {"a long bad line is cut",
       "[default]\n" + std::string(300, 'x') + "\n", "could not parse line: " + std::string(138, 'x') + "..."},
      {"over 1 MiB: not read at all", exactlyMiB + "authtoken = x\n", "larger than 1 MiB (1048590 bytes)"},
      {"exactly 1 MiB is read", exactlyMiB, ""},
      {"a directory", "<dir>", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A directory can be opened by name but not read as a file, which reaches a different failure
    // from a missing file.
    if (c.file && *c.file == "<dir>") {
      std::filesystem::create_directory(dir.path() + "/config.ini");
    } else if (c.file) {
      dir.Write("config.ini", *c.file);
    }
    // A marker value tells "not written" from "written as empty": the output argument must stay as
    // it was unless a file is ignored.
    std::string ignored = "untouched";
    // The proxy is set so that the comparison with plain defaults below would fail if an ignored
    // file still let the environment in.
    err::Result<Options> got =
        loadOptsFromFile(dir.path(), fakeEnv({{"http_proxy", "http://envproxy:3128"}}), &ignored);
    // An unusable file is not an error to the caller; the reason comes back only through the third
    // argument.
    ASSERT_FALSE(got.err) << got.err.Message();
    if (c.want.empty()) {
      EXPECT_EQ(ignored, "untouched");
    } else {
      EXPECT_EQ(ignored, "Ignoring options file " + dir.path() + "/config.ini: " + c.want);
      EXPECT_EQ(fields(got.value), fields(Options{}));  // defaults, and the environment not read
    }
  }
}

TEST(ConfigCaFile, CheckedBeforeUse) {
  // ORVEX_CONFIG_TESTDATA is a string macro the build must define as the directory holding ca.pem.
  std::ifstream in(std::string(ORVEX_CONFIG_TESTDATA) + "/ca.pem", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string cert = ss.str();
  // Stops early if the certificate was not read, because the edit of its body below relies on the
  // first line being the BEGIN line.
  ASSERT_TRUE(cert.starts_with("-----BEGIN CERTIFICATE-----"));
  // A well-marked block of another type. It must be skipped, not parsed, so its meaningless body
  // does no harm beside good certificates, and alone it counts as no certificate.
  const std::string crl = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  std::string broken = cert;
  // Overwrites the first eight base64 characters after the BEGIN line. They decode to six zero
  // bytes, so the data no longer starts like a certificate, while the block itself stays well
  // formed.
  broken.replace(broken.find('\n') + 1, 8, "AAAAAAAA");
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string want;                 // after "ca_file PATH: "; empty: usable
  } cases[] = {
      {"one certificate", cert, ""},
      {"two, among other text and blocks", "roots:\n" + cert + crl + cert, ""},
      {"missing", std::nullopt, "No such file or directory"},
      {"empty", "", "no certificate in the file"},
      {"no certificate block", crl, "no certificate in the file"},
      {"a certificate that does not parse", broken, "bad certificate: "},
      {"a good one, then a bad one", cert + broken, "bad certificate: "},
      {"larger than the bound", std::string(kMaxCaFileBytes + 1, '\n'), "larger than 4 MiB (4194305 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/roots.pem";
    if (c.file) dir.Write("roots.pem", *c.file);
    err::Error e = CheckCaFile(path);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      // Only the start is compared, because after "bad certificate: " comes a more detailed reason
      // that these cases leave open.
      EXPECT_TRUE(e.Message().starts_with("ca_file " + path + ": " + c.want)) << e.Message();
    }
  }
}

// The tables above measure against a default Options and so would accept a changed default
// silently. This test holds the values themselves.
TEST(ConfigOptionsFile, BuiltInAccountDefaults) {
  Options o;
  EXPECT_EQ(o.apiUrl, version::kApiUrl);
  EXPECT_EQ(o.apiKey, version::kApiKey);
  EXPECT_EQ(o.apiSecret, version::kApiSecret);
  EXPECT_EQ(o.caFile, "");
  EXPECT_EQ(o.logto, "none");
  EXPECT_EQ(o.loglevel, "DEBUG");
}

TEST(ConfigProxy, RedactUrl) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:secret@h:1", "http://u:xxxxx@h:1"},
      {"http://u@h:1", "http://u@h:1"},
      {"http://h:3128", "http://h:3128"},
      {"http://u:p@ss@h", "http://u:xxxxx@h"},
      {"http://u:pa/ss#x@h", "http://u:xxxxx@h"},
      {"u:secret@h:1", "u:xxxxx@h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
}

struct AddrCase {
  const char* addr;
  const char* label;
  const char* want;  // or the error text
  // True when want is the normalised address. When false, only the error text is compared, not the
  // returned value.
  bool ok;
};

TEST(ConfigAddress, NormalizeAddress) {
  const AddrCase cases[] = {
      {"4040", "inspect_addr", "127.0.0.1:4040", true},
      {":8080", "inspect_addr", "127.0.0.1:8080", true},
      {"example.com:80", "server_addr", "example.com:80", true},
      {"localhost:http", "server_addr", "localhost:http", true},
      {"1.2.3.4:", "server_addr", "1.2.3.4:", true},
      {"-1", "server_addr", "127.0.0.1:-1", true},
      {"+5", "server_addr", "127.0.0.1:+5", true},
      {"[host]:80", "server_addr", "host:80", true},
      {"[]:80", "server_addr", "127.0.0.1:80", true},
      // IPv6 literals keep their brackets so that the address stays dialable.
      {"[::1]:80", "server_addr", "[::1]:80", true},
      {"[fe80::1%eth0]:22", "server_addr", "[fe80::1%eth0]:22", true},
      {"Disabled", "inspect_addr", "Invalid address inspect_addr 'Disabled': missing port in address", false},
      {"", "server_addr", "Invalid address server_addr '': missing port in address", false},
      {"[::1]", "server_addr", "Invalid address server_addr '[::1]': missing port in address", false},
      {"[::1]x:80", "server_addr", "Invalid address server_addr '[::1]x:80': missing port in address", false},
      {"::1:80", "server_addr", "Invalid address server_addr '::1:80': too many colons in address", false},
      {"[::1]:80:90", "server_addr", "Invalid address server_addr '[::1]:80:90': too many colons in address",
       false},
      {"[::1:80", "for tunnel t[tcp]", "Invalid address for tunnel t[tcp] '[::1:80': missing ']' in address",
       false},
      {"a[b:80", "server_addr", "Invalid address server_addr 'a[b:80': unexpected '[' in address", false},
      {"[a[b]:80", "server_addr", "Invalid address server_addr '[a[b]:80': unexpected '[' in address", false},
      {"a]b:80", "server_addr", "Invalid address server_addr 'a]b:80': unexpected ']' in address", false},
  };
  for (const AddrCase& c : cases) {
    err::Result<std::string> got = normalizeAddress(c.addr, c.label);
    if (c.ok) {
      EXPECT_FALSE(got.err) << c.addr << ": " << got.err.Message();
      EXPECT_EQ(got.value, c.want) << c.addr;
    } else {
      EXPECT_EQ(got.err.Message(), c.want) << c.addr;
    }
  }
}

TEST(ConfigAddress, ValidateProtocol) {
  // These five names are matched exactly; the failing cases below show that capitals and a
  // trailing blank are not forgiven.
  for (const char* ok : {"tcp", "udp", "http", "https", "http+https"}) {
    EXPECT_FALSE(validateProtocol(ok, "for tunnel t[x]")) << ok;
  }
  const struct {
    const char* protocol;
    const char* want;
  } bad[] = {
      {"tls", "Invalid protocol for for tunnel web[tls]: tls"},
      {"HTTP", "Invalid protocol for for tunnel web[HTTP]: HTTP"},
      {"", "Invalid protocol for for tunnel web[]: "},
      {"http+https ", "Invalid protocol for for tunnel web[http+https ]: http+https "},
  };
  for (const auto& c : bad) {
    // Puts the tunnel name and protocol in the label just as loadConfiguration's own errors show
    // them.
    std::string label = std::string("for tunnel web[") + c.protocol + "]";
    EXPECT_EQ(validateProtocol(c.protocol, label).Message(), c.want);
  }
}

Configuration withTunnel(const std::string& name, std::map<std::string, std::string> protocols) {
  Configuration c;
  // Indexing creates the tunnel even when protocols is empty, which the case of a tunnel without
  // protocols depends on.
  c.Tunnels[name].Protocols = std::move(protocols);
  return c;
}

TEST(ConfigCompletion, DefaultsAndNormalisation) {
  Options opts;
  opts.logto = "stdout";
  // ServerAddr and InspectAddr are left unset here, so the values checked below come from the
  // completion step. The user fields and RemotePort are set to show that it passes them through.
  Configuration c;
  c.UserId = 42;
  c.UserExpire = -1;
  c.Tunnels["web"].Protocols = {{"http", "80"}, {"https", "localhost:443"}};
  c.Tunnels["web"].RemotePort = 8080;
  c.Tunnels["db"].Protocols = {{"tcp", ":5432"}};
  ASSERT_FALSE(loadConfiguration(c, opts));
  EXPECT_EQ(c.ServerAddr, "tunnel.velmor.example.net:443");
  EXPECT_EQ(c.InspectAddr, "127.0.0.1:4040");
  EXPECT_EQ(c.LogTo, "stdout");
  EXPECT_EQ(c.Tunnels["web"].Protocols["http"], "127.0.0.1:80");
  EXPECT_EQ(c.Tunnels["web"].Protocols["https"], "localhost:443");
  EXPECT_EQ(c.Tunnels["web"].RemotePort, 8080);
  EXPECT_EQ(c.Tunnels["db"].Protocols["tcp"], "127.0.0.1:5432");
  EXPECT_EQ(c.UserId, 42u);
  EXPECT_EQ(c.UserExpire, -1);
  EXPECT_FALSE(c.TrustHostRootCerts);
  EXPECT_EQ(c.Path, "");

  // Lower-case "disabled" is a keyword for the inspect address and is kept as it is; other values
  // go through the same normalisation as the server address. "Disabled" is taken for an address
  // and fails, as the next test shows.
  const struct {
    const char* inspect;
    const char* server;
    const char* wantInspect;
    const char* wantServer;
  } addrs[] = {
      {"disabled", "h:4443", "disabled", "h:4443"},
      {"4040", ":443", "127.0.0.1:4040", "127.0.0.1:443"},
      {":8080", "[::1]:443", "127.0.0.1:8080", "[::1]:443"},
      {"web.local:9000", "tunnel.test:443", "web.local:9000", "tunnel.test:443"},
  };
  for (const auto& a : addrs) {
    Configuration d;
    d.InspectAddr = a.inspect;
    d.ServerAddr = a.server;
    ASSERT_FALSE(loadConfiguration(d, opts)) << a.inspect;
    EXPECT_EQ(d.InspectAddr, a.wantInspect);
    EXPECT_EQ(d.ServerAddr, a.wantServer);
  }
}

TEST(ConfigCompletion, Errors) {
  Options opts;
  Configuration badInspect;
  badInspect.InspectAddr = "Disabled";
  Configuration badServer;
  badServer.ServerAddr = "tunnel.test";
  // Each case breaks one thing. The protocol case uses the good address "443" and the address case
  // the good protocol "tcp", so neither depends on which check runs first.
  const struct {
    const char* name;
    Configuration config;
    const char* want;
  } cases[] = {
      {"inspect address", badInspect, "Invalid address inspect_addr 'Disabled': missing port in address"},
      {"server address", badServer, "Invalid address server_addr 'tunnel.test': missing port in address"},
      {"tunnel without protocols", withTunnel("web", {}), "Tunnel web does not specify any protocols to tunnel."},
      {"tunnel address", withTunnel("web", {{"tcp", "nohost"}}),
       "Invalid address for tunnel web[tcp] 'nohost': missing port in address"},
      {"tunnel protocol", withTunnel("web", {{"tls", "443"}}), "Invalid protocol for for tunnel web[tls]: tls"},
  };
  for (const auto& c : cases) {
    // loadConfiguration rewrites its argument, and the table is const, so it gets a copy.
    Configuration config = c.config;
    EXPECT_EQ(loadConfiguration(config, opts).Message(), c.want) << c.name;
  }
}

// Runs the pipeline with a config.ini beside a fake program in a temp dir.
struct PipelineRun {
  TempDir dir;
  fmt::StringWriter out, errOut;
  // One entry per callback that ran, in order, with the values it was given. An empty list means
  // start-up ended before log set-up.
  std::vector<std::string> steps;
  // Holds the published copy; empty when publish was never called.
  std::optional<Configuration> published;
  Startup startup;

  explicit PipelineRun(std::vector<std::string> args, const std::string& configIni = "") {
    // The file is written even for the default argument, so these runs see an empty config.ini
    // rather than a missing one.
    dir.Write("config.ini", configIni);
    // The absolute program name leads the pipeline to config.ini in this directory, whatever cwd
    // is. The program itself does not exist and is not needed.
    startup.argv = {dir.path() + "/velmor"};
    startup.argv.insert(startup.argv.end(), args.begin(), args.end());
    startup.cwd = "/";
    startup.getenv = fakeEnv({});
    startup.out = &out;
    startup.errOut = &errOut;
    startup.setUpLog = [this](const Options& o) {
      steps.push_back("log " + o.logto + " " + o.loglevel);
      return err::Error();
    };
    startup.login = [this](Configuration& c, const Options& o) {
      steps.push_back("login " + c.AuthToken + " " + c.ClientToken + " " + c.HttpProxy + " " + o.apiKey);
      c.Tunnels["web"].Protocols = {{"http", "80"}};
      c.UserId = 9;
      return err::Error();
    };
    startup.publish = [this](const Configuration& c) {
      steps.push_back("publish");
      published = c;
    };
  }
};

TEST(ConfigPipeline, TheFilesInspectAddrReplacesTheLoginReplys) {
  const struct {
    std::string file;
    std::string want;  // the inspect address, or the error
  } cases[] = {
      {"", "127.0.0.1:4041"},
      {"inspect_addr = 192.168.1.1:4040\n", "192.168.1.1:4040"},
      {"inspect_addr = :4042\n", "127.0.0.1:4042"},
      {"inspect_addr = disabled\n", "disabled"},
  };
  for (const auto& c : cases) {
    PipelineRun run({}, "[default]\n" + c.file);
    run.startup.login = [](Configuration& conf, const Options&) {
      conf.InspectAddr = "127.0.0.1:4041";
      return err::Error();
    };
    Loaded loaded = LoadsConfiguration(run.startup);
    ASSERT_FALSE(loaded.err) << c.file << loaded.err.Message();
    EXPECT_EQ(loaded.config.InspectAddr, c.want) << c.file;
  }
}

TEST(ConfigPipeline, StepsInOrder) {
  PipelineRun run({"-clienttoken", "ct", "-log-level", "INFO"},
                  "[default]\nauthtoken = filetok\nhttp_proxy = http://p:1\napi_key = key\n");
  Loaded loaded = LoadsConfiguration(run.startup);
  ASSERT_FALSE(loaded.err) << loaded.err.Message();
  EXPECT_FALSE(loaded.exitStatus);
  // The values come from three places: ct and INFO from the command line, filetok, the proxy and
  // the key from the file, and "none" from the built-in default.
  EXPECT_EQ(run.steps, (std::vector<std::string>{"log none INFO", "login filetok ct http://p:1 key", "publish"}));
  EXPECT_EQ(loaded.config.Tunnels["web"].Protocols["http"], "127.0.0.1:80");
  EXPECT_EQ(loaded.config.ServerAddr, "tunnel.velmor.example.net:443");
  EXPECT_EQ(loaded.config.LogTo, "none");
  EXPECT_EQ(loaded.config.UserId, 9u);
  ASSERT_TRUE(run.published);
  // The published tunnels equal the normalised ones, so publishing happens after completion.
  EXPECT_EQ(run.published->Tunnels, loaded.config.Tunnels);
}

TEST(ConfigPipeline, AnIgnoredFileIsSaidAndTheDefaultsRun) {
  // The line lacks its '=', which spoils the whole file. The level from the command line must
  // still apply.
  PipelineRun run({"-log-level", "INFO"}, "[default]\nauthtoken filetok\n");
  Loaded loaded = LoadsConfiguration(run.startup);
  ASSERT_FALSE(loaded.err) << loaded.err.Message();
  EXPECT_EQ(run.errOut.Text(), "Ignoring options file " + run.dir.path() +
                                  "/config.ini: could not parse line: authtoken filetok\n");
  // The four blanks are the separators around three empty values: both tokens and the proxy.
  EXPECT_EQ(run.steps, (std::vector<std::string>{"log none INFO", "login    " + std::string(version::kApiKey),
                                                 "publish"}));
}

TEST(ConfigPipeline, ACaFileThatCannotBeUsedEndsStartUpBeforeTheLogin) {
  PipelineRun run({}, "[default]\nca_file = missing.pem\n");
  Loaded loaded = LoadsConfiguration(run.startup);
  EXPECT_FALSE(loaded.exitStatus);
  EXPECT_EQ(loaded.err.Message(), "ca_file " + run.dir.path() + "/missing.pem: No such file or directory");
  // No step at all was recorded, so the CA file is checked even before the log is set up.
  EXPECT_TRUE(run.steps.empty());
  EXPECT_FALSE(run.published);

  // help and version still answer.
  PipelineRun version({"version"}, "[default]\nca_file = missing.pem\n");
  // exitStatus is optional, and an empty one does not equal 0. The comparison therefore also
  // proves that the run asked to exit.
  EXPECT_EQ(LoadsConfiguration(version.startup).exitStatus, 0);
  EXPECT_EQ(version.out.Text(), "2.3.4\n");
}

TEST(ConfigPipeline, StopsAtTheFirstFailure) {
  {
    PipelineRun run({"help"});
    Loaded loaded = LoadsConfiguration(run.startup);
    EXPECT_EQ(loaded.exitStatus, 0);
    EXPECT_TRUE(run.steps.empty());
    EXPECT_TRUE(run.errOut.Text().starts_with("Usage: " + run.dir.path() + "/velmor [OPTIONS]\n"));
  }
  {
    PipelineRun run({"-x"});
    // A bad flag ends with status 2, while a request for help ends with 0; in neither case does
    // any callback run.
    EXPECT_EQ(LoadsConfiguration(run.startup).exitStatus, 2);
    EXPECT_TRUE(run.steps.empty());
  }
  {
    // The options file comes first: its error wins over help.
    PipelineRun run({"help"}, "[default]\nhttp_proxy = ftp://h\n");
    Loaded loaded = LoadsConfiguration(run.startup);
    EXPECT_FALSE(loaded.exitStatus);
    EXPECT_EQ(loaded.err.Message(), "代理服务器http_proxy只能是http://或者https://开头. 您设置的是 http_proxy=ftp://h");
    // Nothing was printed, so the usage text was not written before the error was found.
    EXPECT_EQ(run.errOut.Text(), "");
  }
  {
    PipelineRun run({"a", "b"});
    EXPECT_EQ(LoadsConfiguration(run.startup).err.Message(), "参数错误, got 2: [a b]");
    EXPECT_TRUE(run.steps.empty());
  }
  {
    PipelineRun run({});
    run.startup.setUpLog = [](const Options&) { return err::New("open log: denied"); };
    EXPECT_EQ(LoadsConfiguration(run.startup).err.Message(), "open log: denied");
    // The replaced log callback records nothing, so an entry here could only come from the login
    // or publish running after the failure.
    EXPECT_TRUE(run.steps.empty());
  }
  {
    PipelineRun run({});
    run.startup.login = [](Configuration&, const Options&) { return err::New("refused"); };
    EXPECT_EQ(LoadsConfiguration(run.startup).err.Message(), "refused");
    EXPECT_FALSE(run.published);
  }
  {
    PipelineRun run({});
    // The login succeeds but delivers an address that completion rejects. The configuration must
    // then stay unpublished, so readers never get one that failed its checks.
    run.startup.login = [](Configuration& c, const Options&) {
      c.InspectAddr = "Disabled";
      return err::Error();
    };
    EXPECT_EQ(LoadsConfiguration(run.startup).err.Message(),
              "Invalid address inspect_addr 'Disabled': missing port in address");
    EXPECT_FALSE(run.published);
  }
}

}  // namespace
}  // namespace orvex::client::config
