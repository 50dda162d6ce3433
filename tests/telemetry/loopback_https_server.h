/*
 * TestAuthority signs a PemIdentity, and a LoopbackHttpsServer built from it listens on a port the
 * system picks. Its acceptor thread gives each connection a thread of its own, which loops over
 * reading a request, recording it, taking the next scripted answer and writing that. Script and
 * requests are shared by all connections under one mutex, so answers go out in the order requests
 * are completed, whichever connection they come on. A test queues its answers first, sends, then
 * takes the requests.
 */
#pragma once

// An HTTPS server on 127.0.0.1 for the upload tests, with a certificate
// authority made for the run: it takes HTTP/1.1 POSTs (a thread per
// connection, keep-alive), keeps every request it read in full, and answers
// each from a script (200 with no body once the script runs out), or drops
// the connection without an answer. Nothing leaves the loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrane::telemetry::testing {

struct PemIdentity {
  std::string key_pem;
  std::string cert_pem;
};

namespace https_detail {

// These deleters put OpenSSL's C handles into unique_ptr, so they are freed even when require()
// throws halfway through a set-up.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Throws rather than using a gtest assertion, so it also works inside constructors and helpers
// that return a value.
inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS set-up failed: ") + what);
}

inline void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the original still has to be freed here; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`, signed by the issuer (itself when null).
inline Cert make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                             const std::vector<std::pair<int, std::string>>& extensions) {
  // Shared by all authorities in the process: issuer and serial together identify a certificate,
  // so two from one issuer must not have the same number.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86'400);
  // Must come before the extensions, because the "hash" key identifier is computed from this
  // public key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // With no issuer the certificate is its own signer. That works because its subject name is
  // already set when the next line copies it as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension code both certificates: "hash" reads the subject's key, "keyid:always" the
  // key identifier of the signer, which the authority therefore has to carry.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) add_extension(cert.get(), ctx, nid, value);
  // Comes last, since the signature covers everything set above.
  require(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return cert;
}

inline std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is freed
  // on return.
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written in the clear, so the server can load it
  // without a prompt.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace https_detail

// A certificate authority that lives for one test: its certificate is what
// a poster is told to trust; it issues server certificates.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& name) : key_(EVP_EC_gen("P-256")) {
    https_detail::require(key_ != nullptr, "authority key");
    cert_ = https_detail::make_certificate(key_.get(), name, nullptr, nullptr,
                                           {{NID_basic_constraints, "critical,CA:TRUE"},
                                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                            {NID_subject_key_identifier, "hash"}});
    cert_pem_ = https_detail::pem_of(cert_.get());
  }

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for the subject alternative names ("DNS:localhost", "IP:127.0.0.1").
  PemIdentity issue(const std::string& alt_names) const {
    // A new key for each certificate. The authority's private key signs it but is not part of the
    // returned identity.
    https_detail::Key key(EVP_EC_gen("P-256"));
    https_detail::require(key != nullptr, "server key");
    auto cert = https_detail::make_certificate(key.get(), "kestrane test ingest", cert_.get(), key_.get(),
                                               {{NID_basic_constraints, "critical,CA:FALSE"},
                                                {NID_key_usage, "critical,digitalSignature"},
                                                {NID_ext_key_usage, "serverAuth"},
                                                {NID_subject_alt_name, alt_names},
                                                {NID_authority_key_identifier, "keyid:always"}});
    return PemIdentity{https_detail::pem_of(key.get()), https_detail::pem_of(cert.get())};
  }

 private:
  https_detail::Key key_;
  https_detail::Cert cert_;
  std::string cert_pem_;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, any letter case; empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      // Equal lengths are also what keeps name[i] in range below.
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return {};
  }
};

// Left at its defaults this is the answer given when the script is empty: 200 without a body.
struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection once the request is read, answering nothing.
  bool drop = false;
};

class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(const PemIdentity& identity) {
    // A client that goes away mid-answer must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    https_detail::require(ctx_ != nullptr, "context");
    // The memory BIO reads the caller's text in place, so `identity` has to stay alive while it is
    // parsed here.
    https_detail::Bio cert_bio(BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size())));
    https_detail::Bio key_bio(BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
    https_detail::Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    https_detail::Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    // The context takes its own references to both, so the local handles may be freed at the end
    // of the constructor.
    https_detail::require(cert && key && SSL_CTX_use_certificate(ctx_, cert.get()) == 1 &&
                              SSL_CTX_use_PrivateKey(ctx_, key.get()) == 1,
                          "server identity");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    https_detail::require(listen_fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, so several servers can run at once; getsockname
    // reads the choice back for url().
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    https_detail::require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                              ::listen(listen_fd_, 8) == 0 &&
                              ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
                          "listen");
    port_ = ntohs(addr.sin_port);
    // Started last and in the body: by now the socket listens, and the mutex and containers,
    // declared after acceptor_, have been built.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpsServer() {
    // Set before the shutdown that wakes accept(), so the loop sees it and ends instead of
    // retrying.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once the acceptor has ended, no connection can be added, so the list below is complete.
    acceptor_.join();
    ::close(listen_fd_);
    {
      // Shutting the sockets down unblocks threads waiting in a read; closing is left to those
      // threads. The lock must be released before the joins, because each thread needs it to
      // finish.
      std::lock_guard l(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    // Freed after the joins, since connection threads create their SSL objects from it.
    SSL_CTX_free(ctx_);
  }
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/v1/events"; }

  // One answer serves one request, in the order queued. Queue it before the request is sent, or
  // that request gets the default.
  void answer_next(ScriptedAnswer answer) {
    std::lock_guard l(mu_);
    script_.push_back(std::move(answer));
  }
  // The requests read in full since the last take, oldest first.
  std::vector<ReceivedRequest> take_requests() {
    std::lock_guard l(mu_);
    return std::exchange(requests_, {});
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        // An accept that fails while the server is running is simply tried again.
        if (stopping_) return;
        continue;
      }
      std::lock_guard l(mu_);
      // Registered before its thread starts, so the thread's erase cannot come first and leave a
      // stale number in the set.
      open_fds_.insert(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    // A client that rejects the certificate fails here, so no request is recorded for it.
    if (SSL_accept(ssl) == 1) {
      // Outlives the loop because one read may bring in the start of the next request.
      std::string buffer;
      while (auto request = read_request(ssl, buffer)) {
        ScriptedAnswer answer;
        {
          std::lock_guard l(mu_);
          // Recorded before the answer goes out, so a client that has its answer will find the
          // request in take_requests(). Dropped ones are recorded too.
          requests_.push_back(std::move(*request));
          if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
          }
        }
        if (answer.drop || !write_answer(ssl, answer)) break;
      }
    }
    // SSL_free does not close a descriptor given by SSL_set_fd. Erase and close share one lock, so
    // the destructor cannot shut down a number the system has already reused.
    SSL_free(ssl);
    std::lock_guard l(mu_);
    open_fds_.erase(fd);
    ::close(fd);
  }

  static bool read_more(SSL* ssl, std::string& buffer) {
    char chunk[4096];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    // A closed connection and an error are treated alike: no more data will come.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Gives nothing when the connection ends before a request is complete or its first line is
  // malformed, so partial requests are not kept.
  static std::optional<ReceivedRequest> read_request(SSL* ssl, std::string& buffer) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(ssl, buffer)) return std::nullopt;
    ReceivedRequest r;
    std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    // In "POST /v1/events HTTP/1.1" the spaces are at 4 and 15, so the target is the ten
    // characters from 5. With a single space both positions are equal and the line is refused.
    const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
    r.method = std::string(first.substr(0, sp1));
    r.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // line_end sits on the break before the next header. The last header has no break after it, as
    // `head` stops short of the blank line, so find gives npos and the loop ends.
    while (line_end != std::string_view::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    const std::string length = r.header("Content-Length");
    // Without a Content-Length the request is taken to have no body.
    const std::size_t body_len = length.empty() ? 0 : std::stoul(length);
    const std::size_t body_start = head_end + 4;
    while (buffer.size() < body_start + body_len)
      if (!read_more(ssl, buffer)) return std::nullopt;
    r.body = buffer.substr(body_start, body_len);
    // Removes just this request; bytes already read beyond it stay for the next call.
    buffer.erase(0, body_start + body_len);
    return r;
  }

  static bool write_answer(SSL* ssl, const ScriptedAnswer& a) {
    // The length tells the client where the answer ends, as the connection stays open. It is
    // written for every answer, so a script should not add its own.
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nContent-Length: " +
                      std::to_string(a.body.size()) + "\r\n";
    for (const auto& [n, v] : a.headers) out += n + ": " + v + "\r\n";
    out += "\r\n" + a.body;
    // Anything short of the full text counts as failure and makes serve() close the connection.
    return SSL_write(ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards the four containers below, which the acceptor, the connection threads and the test all
  // reach.
  std::mutex mu_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::deque<ScriptedAnswer> script_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace kestrane::telemetry::testing
