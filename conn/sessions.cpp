#include "conn/sessions.h"

#include <openssl/x509_vfy.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace orvex::conn {

namespace {

// Few servers per context: the tunnel server (its connections all share
// one key), an https proxy, the account API.
constexpr std::size_t kSessionsKept = 8;

struct sessionStore {
  std::mutex lock;  // a context may be shared by threads
  std::vector<std::pair<std::string, SSL_SESSION*>> kept;  // the oldest first

  ~sessionStore() {
    for (auto& k : kept) ::SSL_SESSION_free(k.second);
  }
};

void freeStore(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<sessionStore*>(ptr);
}

int storeIndex() {
  static const int index = ::SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeStore);
  return index;
}

int keyIndex() {
  static const int index = ::SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

sessionStore* storeOf(SSL_CTX* ctx) {
  const int index = storeIndex();
  return index < 0 ? nullptr : static_cast<sessionStore*>(::SSL_CTX_get_ex_data(ctx, index));
}

// The context's new-session callback: takes the session (returns 1) when it
// may be offered again.
int keepNew(SSL* ssl, SSL_SESSION* session) {
  const int index = keyIndex();
  const auto* key = index < 0 ? nullptr : static_cast<const std::string*>(::SSL_get_ex_data(ssl, index));
  sessionStore* store = storeOf(::SSL_get_SSL_CTX(ssl));
  if (!key || key->empty() || !store) return 0;
  // The server proved the name it was asked for: nothing else is resumed.
  if (::SSL_get_verify_result(ssl) != X509_V_OK || ::SSL_get0_peer_certificate(ssl) == nullptr) return 0;
  if (::SSL_SESSION_is_resumable(session) != 1) return 0;
  std::lock_guard<std::mutex> guard(store->lock);
  auto& kept = store->kept;
  auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == *key; });
  if (it != kept.end()) {
    ::SSL_SESSION_free(it->second);
    kept.erase(it);
  } else if (kept.size() >= kSessionsKept) {
    ::SSL_SESSION_free(kept.front().second);
    kept.erase(kept.begin());
  }
  kept.emplace_back(*key, session);
  return 1;
}

}  // namespace

void KeepSessions(SSL_CTX* ctx) {
  const int index = storeIndex();
  if (index < 0 || keyIndex() < 0) return;
  auto* store = new sessionStore;
  if (::SSL_CTX_set_ex_data(ctx, index, store) != 1) {
    delete store;
    return;
  }
  // The client side calls the callback; OpenSSL's own cache stays unused
  // (it is looked up by servers only).
  ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  ::SSL_CTX_sess_set_new_cb(ctx, keepNew);
}

std::string SessionKey(std::string_view serverName, std::string_view address) {
  std::string key(serverName);
  key += '\n';
  key += address;
  return key;
}

void ResumeSession(SSL* ssl, const std::string* key) {
  sessionStore* store = storeOf(::SSL_get_SSL_CTX(ssl));
  if (!store || !key || key->empty()) return;
  ::SSL_set_ex_data(ssl, keyIndex(), const_cast<std::string*>(key));
  std::lock_guard<std::mutex> guard(store->lock);
  for (const auto& k : store->kept) {
    // SSL_set_session takes a reference of its own.
    if (k.first == *key) ::SSL_set_session(ssl, k.second);
  }
}

}  // namespace orvex::conn
