#pragma once

// The HTTPS poster the flush pass hands each batch to, and what it sends and
// gets back. Tests put a scripted fake behind the interface.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::telemetry {

struct UploadRequest {
  std::string url;
  // In sending order. The Authorization value carries the api key: never log it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

inline constexpr std::size_t kMaxUploadResponseBody = 65'536;

struct UploadResponse {
  std::uint16_t status = 0;
  // The Retry-After value when present and made only of bytes 0x20..0x7E and tab.
  std::optional<std::string> retry_after;
  // Empty when the body was longer than kMaxUploadResponseBody or could not be read.
  std::string body;

  bool operator==(const UploadResponse&) const = default;
};

// A response for every status that is not a redirect; the error's text when
// the exchange did not complete.
using UploadResult = std::expected<UploadResponse, std::string>;

class HttpUploadTransport {
 public:
  virtual ~HttpUploadTransport() = default;
  // POSTs the request. Blocks for at most the client's time limit.
  virtual UploadResult send(const UploadRequest& request) = 0;
};

// Whom the poster's TLS trusts: libcurl's default CA store or, when given,
// these PEM certificates in place of its CA bundle (the tests' own CA).
// Verification is never turned off.
struct CurlTrust {
  std::string ca_bundle_pem;
};

// The libcurl poster: HTTPS only, certificate and host verification on, 15 s
// for a whole request and 10 s to connect, no redirects followed, at most one
// idle connection kept, closed after 60 s unused.
std::unique_ptr<HttpUploadTransport> make_curl_upload_transport(CurlTrust trust = {});

}  // namespace kestrane::telemetry
