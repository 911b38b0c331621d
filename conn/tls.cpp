#include "conn/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "conn/sessions.h"
#include "lib/fmt/fmt.h"
#include "lib/path/file.h"

namespace orvex::conn {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// The names of list (colon-separated) that set accepts one by one, joined
// again; empty when none is.
template <typename Set>
std::string usableNames(std::string_view list, Set set) {
  std::string kept;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string name(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    if (set(name.c_str()) == 1) {
      if (!kept.empty()) kept += ':';
      kept += name;
    }
  }
  ::ERR_clear_error();
  return kept;
}

// Sets list with set, or as much of it as the library knows.
template <typename Set>
bool setList(std::string_view list, Set set) {
  const std::string whole(list);
  if (set(whole.c_str()) == 1) return true;
  ::ERR_clear_error();
  const std::string kept = usableNames(list, set);
  return !kept.empty() && set(kept.c_str()) == 1;
}

std::shared_ptr<ssl::context> newClientContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  KeepSessions(ctx->native_handle());
  return ctx;
}

err::Error addRoots(ssl::context& ctx, std::string_view pem) {
  boost::system::error_code ec;
  ctx.add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
  if (ec) return fmt::Errorf(err::Kind::kTls, "tls: no usable certificate in the PEM data: %s", ec.message());
  return {};
}

// A bundle file searched when a chain needs an issuer: each search reads
// the file one certificate at a time and keeps only those with the wanted
// subject (in the store, where later searches find them). A name the
// bundle does not hold is remembered, so a chain that keeps asking for it
// does not read the file again.
struct lazyBundle {
  std::string path;
  std::mutex lock;                  // for missing: a context may be shared by threads
  std::set<unsigned long> missing;  // subject hashes the bundle lacks
};

// Bounds the names remembered as missing; past it, such a search reads the
// file again.
constexpr std::size_t kMissingNames = 256;

using x509Ptr = std::unique_ptr<X509, decltype(&::X509_free)>;

int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* bundle = static_cast<lazyBundle*>(::X509_LOOKUP_get_method_data(lookup));
  if (!bundle) return 0;
  const unsigned long hash = ::X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> guard(bundle->lock);
    if (bundle->missing.count(hash)) return 0;
  }
  std::unique_ptr<BIO, decltype(&::BIO_free)> in(::BIO_new_file(bundle->path.c_str(), "r"), ::BIO_free);
  if (!in) {
    ::ERR_clear_error();
    return 0;
  }
  std::vector<x509Ptr> matches;
  while (X509* cert = ::PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr)) {
    x509Ptr owned(cert, ::X509_free);
    if (::X509_NAME_cmp(::X509_get_subject_name(cert), name) == 0) matches.push_back(std::move(owned));
  }
  // The end of the file reads as "no start line"; any other error is a
  // bundle that does not parse, which (as when it was loaded whole) gives
  // no roots at all.
  const unsigned long last = ::ERR_peek_last_error();
  ::ERR_clear_error();
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return 0;
  X509_STORE* store = ::X509_LOOKUP_get_store(lookup);
  for (const x509Ptr& cert : matches) {
    if (::X509_STORE_add_cert(store, cert.get()) != 1) ::ERR_clear_error();
  }
  // The answer is the store's own copy, lent as the built-in lookups lend
  // theirs: the store keeps it alive, and the caller takes its own
  // reference.
  X509* kept = nullptr;
  if (!matches.empty() && ::X509_STORE_lock(store) == 1) {
    X509_OBJECT* obj = ::X509_OBJECT_retrieve_by_subject(::X509_STORE_get0_objects(store), X509_LU_X509, name);
    kept = obj ? ::X509_OBJECT_get0_X509(obj) : nullptr;
    ::X509_STORE_unlock(store);
  }
  if (!kept) {
    std::lock_guard<std::mutex> guard(bundle->lock);
    if (bundle->missing.size() < kMissingNames) bundle->missing.insert(hash);
    return 0;
  }
  if (::X509_OBJECT_set1_X509(ret, kept) != 1) return 0;
  ::X509_free(kept);  // the reference set1 took: the caller never frees ret
  return 1;
}

int bundleFree(X509_LOOKUP* lookup) {
  delete static_cast<lazyBundle*>(::X509_LOOKUP_get_method_data(lookup));
  ::X509_LOOKUP_set_method_data(lookup, nullptr);
  return 1;
}

X509_LOOKUP_METHOD* lazyBundleMethod() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = ::X509_LOOKUP_meth_new("bundle file read when searched");
    if (m) {
      ::X509_LOOKUP_meth_set_get_by_subject(m, bundleBySubject);
      ::X509_LOOKUP_meth_set_shutdown(m, bundleFree);
    }
    return m;
  }();
  return method;
}

// The host's roots: the certificate directories and the bundle file, both
// searched only when a chain needs an issuer, so a context holds only the
// roots a peer's chain has named. Loading the whole bundle instead cost most
// of a megabyte of heap per context, and left the heap fragmented after the
// login that needed it.
err::Error addHostRoots(ssl::context& ctx, const HostRootPaths& paths) {
  X509_STORE* store = ::SSL_CTX_get_cert_store(ctx.native_handle());
  std::string dirs;
  for (const std::string& d : paths.dirs) {
    if (!dirs.empty()) dirs += ':';
    dirs += d;
  }
  X509_LOOKUP* byDir = ::X509_STORE_add_lookup(store, ::X509_LOOKUP_hash_dir());
  X509_LOOKUP_METHOD* method = lazyBundleMethod();
  X509_LOOKUP* byFile = method ? ::X509_STORE_add_lookup(store, method) : nullptr;
  if (!byDir || (!dirs.empty() && ::X509_LOOKUP_add_dir(byDir, dirs.c_str(), X509_FILETYPE_PEM) != 1) ||
      !byFile || ::X509_LOOKUP_set_method_data(byFile, new lazyBundle{paths.file, {}, {}}) != 1) {
    ::ERR_clear_error();
    return err::New(err::Kind::kTls, "tls: cannot load the host's root certificates: out of memory");
  }
  return {};
}

// Bundles, most common first; OpenWrt's ca-bundle installs the first and
// links the last to it.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, OpenWrt
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine, OpenWrt
};
constexpr const char* kDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

bool readableFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

HostRootPaths FindHostRoots(std::string_view root, const std::function<const char*(const char*)>& getenv) {
  HostRootPaths paths;
  const std::string under(root);
  const char* fileEnv = getenv(::X509_get_default_cert_file_env());
  if (fileEnv && *fileEnv) {
    paths.file = fileEnv;
  } else {
    for (const char* bundle : kBundles) {
      if (readableFile(under + bundle)) {
        paths.file = under + bundle;
        break;
      }
    }
    if (paths.file.empty()) paths.file = under + ::X509_get_default_cert_file();
  }
  const char* dirEnv = getenv(::X509_get_default_cert_dir_env());
  if (dirEnv && *dirEnv) {
    paths.dirs.emplace_back(dirEnv);
  } else {
    for (const char* dir : kDirs) {
      if (isDir(under + dir)) paths.dirs.push_back(under + dir);
    }
    std::string builtIn = under + ::X509_get_default_cert_dir();
    if (std::find(paths.dirs.begin(), paths.dirs.end(), builtIn) == paths.dirs.end()) {
      paths.dirs.push_back(std::move(builtIn));
    }
  }
  return paths;
}

err::Error ChooseKeyExchange(SSL_CTX* ctx) {
  const bool groups = setList(kClientGroups, [ctx](const char* l) { return ::SSL_CTX_set1_groups_list(ctx, l); });
  const bool sigalgs = setList(kClientSigalgs, [ctx](const char* l) { return ::SSL_CTX_set1_sigalgs_list(ctx, l); });
#if defined(__mips__)
  if (::SSL_CTX_set_ciphersuites(ctx, kRouterTls13Suites) != 1) {
    ::ERR_clear_error();
    return err::New(err::Kind::kTls, "tls: the TLS 1.3 cipher suites are not available");
  }
#endif
  ::ERR_clear_error();
  if (!groups) return err::New(err::Kind::kTls, "tls: none of the key exchange groups is available");
  if (!sigalgs) return err::New(err::Kind::kTls, "tls: none of the signature algorithms is available");
  return {};
}

err::Result<TlsConfig> TlsConfigFromPem(std::string_view pem, std::string serverName) {
  auto ctx = newClientContext();
  if (err::Error e = ChooseKeyExchange(ctx->native_handle())) return e;
  if (err::Error e = addRoots(*ctx, pem)) return e;
  return TlsConfig{std::move(ctx), std::move(serverName), {}};
}

err::Result<TlsConfig> TlsConfigFromFile(const std::string& path, std::string serverName) {
  path::FileText file = path::ReadFile(path);
  if (!file.opened) return fmt::Errorf("open %s: cannot read the file", path);
  if (file.error) return fmt::Errorf("read %s: failed", path);
  auto cfg = TlsConfigFromPem(file.text, std::move(serverName));
  if (cfg.err) return fmt::Errorf("%s: %v", path, cfg.err);
  return cfg;
}

err::Result<TlsConfig> HostRootsTlsConfig(std::string serverName, std::string_view extraPem) {
  return HostRootsTlsConfigAt(FindHostRoots({}, [](const char* name) { return std::getenv(name); }),
                              std::move(serverName), extraPem);
}

err::Result<TlsConfig> HostRootsTlsConfigAt(const HostRootPaths& paths, std::string serverName,
                                            std::string_view extraPem) {
  auto ctx = newClientContext();
  if (err::Error e = ChooseKeyExchange(ctx->native_handle())) return e;
  if (err::Error e = addHostRoots(*ctx, paths)) return e;
  if (!extraPem.empty()) {
    if (err::Error e = addRoots(*ctx, extraPem)) return e;
  }
  return TlsConfig{std::move(ctx), std::move(serverName), {}};
}

err::Result<TlsConfig> ServerTlsConfigFromPem(std::string_view certPem, std::string_view keyPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ::SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(certPem.data(), certPem.size()), ec);
  if (ec) return fmt::Errorf(err::Kind::kTls, "tls: bad certificate chain: %s", ec.message());
  ctx->use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return fmt::Errorf(err::Kind::kTls, "tls: bad private key: %s", ec.message());
  return TlsConfig{std::move(ctx), {}, {}};
}

}  // namespace orvex::conn
