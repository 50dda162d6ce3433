/*
 * Sends upload requests over HTTPS with one libcurl easy handle and turns each transfer into a
 * response or an error text. send rejects an unusable request before it takes the mutex, then
 * resets the handle, sets its options again and performs the transfer, while on_header and on_body
 * fill an Exchange on the stack. The curl code, the status and that Exchange then decide the
 * result. The mutex covers the handle from reset to result, so concurrent calls run one after
 * another.
 */
#include <curl/curl.h>

#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "telemetry/upload_transport.h"

namespace kestrane::telemetry {
namespace {

constexpr long kRequestTimeoutMs = 15'000;
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kIdleConnectionMaxAgeS = 60;

constexpr std::string_view kHttpsPrefix = "https://";

// Accepts printable ASCII and tab. CR and LF fail, so a value cannot end its header line early and
// begin another; an empty text passes.
bool is_header_text(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// What the two callbacks collect during one transfer; send hands them its address as user data.
struct Exchange {
  std::string body;
  bool body_too_long = false;
  std::optional<std::string> retry_after;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The size is checked before appending, so an answer of exactly the limit is kept and one byte
  // more discards everything. Returning 0 for a non-empty chunk makes libcurl end the transfer
  // with CURLE_WRITE_ERROR, which send recognizes by body_too_long.
  if (ex.body.size() + n > kMaxUploadResponseBody) {
    // Stop reading: a longer answer is taken with an empty body.
    ex.body_too_long = true;
    ex.body.clear();
    return 0;
  }
  ex.body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim one) starts with its own headers.
    ex.retry_after.reset();
    return n;
  }
  auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are reported as consumed;
  // a smaller return value would abort the transfer.
  if (colon == std::string_view::npos) return n;
  if (iequals(trim(line.substr(0, colon)), "Retry-After")) {
    auto value = trim(line.substr(colon + 1));
    if (is_header_text(value))
      ex.retry_after = std::string(value);
    else
      ex.retry_after.reset();
  }
  return n;
}

void init_curl_once() {
  // The global setup runs once per process, even when several threads create transports at the
  // same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlUploadTransport final : public HttpUploadTransport {
 public:
  explicit CurlUploadTransport(CurlTrust trust) : trust_(std::move(trust)) {
    init_curl_once();
    easy_ = curl_easy_init();
  }
  ~CurlUploadTransport() override {
    if (easy_) curl_easy_cleanup(easy_);
  }
  CurlUploadTransport(const CurlUploadTransport&) = delete;
  CurlUploadTransport& operator=(const CurlUploadTransport&) = delete;

  UploadResult send(const UploadRequest& request) override {
    if (request.url.empty()) return std::unexpected(std::string("no telemetry ingest host is configured"));
    if (!request.url.starts_with(kHttpsPrefix))
      return std::unexpected(std::string("the telemetry ingest URL is not an https URL"));
    for (const auto& [name, value] : request.headers)
      if (!is_header_text(name) || name.find(':') != std::string::npos || !is_header_text(value))
        return std::unexpected(std::string("an upload header holds bytes that cannot be sent"));

    std::lock_guard lock(mu_);
    // A handle that failed to be created in the constructor is reported on each send.
    if (!easy_) return std::unexpected(std::string("the HTTPS client could not be created"));
    // One handle for every request: its connection cache keeps the one idle connection.
    curl_easy_reset(easy_);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      auto line = fmt::format("{}: {}", name, value);
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    headers = curl_slist_append(headers, "Expect:");

    Exchange ex;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body.data());
    // The explicit length lets the body hold NUL bytes. libcurl does not copy the body, which the
    // caller's request keeps alive during the transfer.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);
    // This limit covers the whole transfer including the connection phase, so a connect that takes
    // 9 s leaves about 6 s for the rest.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    // A redirect is not followed but arrives as a 3xx status, which is turned into an error below.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // Copied by libcurl, so the const text is only read.
    curl_blob ca{const_cast<char*>(trust_.ca_bundle_pem.data()), trust_.ca_bundle_pem.size(), CURL_BLOB_COPY};
    // Without a bundle the option stays unset and libcurl uses its default trust store.
    if (!trust_.ca_bundle_pem.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca);
    // Keeps libcurl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXCONNECTS, 1L);
    // A connection idle for more than 60 s is not reused; the next request opens a new one.
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, kIdleConnectionMaxAgeS);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &ex);

    CURLcode code = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // The slist and the request body must outlive the transfer only.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    // The buffer is a local array, so the handle must not keep its address after send returns.
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    // An overlong answer still counts as answered: its status and Retry-After are used and the
    // body stays empty.
    const bool cut_short = code == CURLE_WRITE_ERROR && ex.body_too_long;
    if (code != CURLE_OK && !cut_short) {
      std::string text = curl_easy_strerror(code);
      if (error_text[0] != '\0') text = fmt::format("{}: {}", text, error_text);
      return std::unexpected(std::move(text));
    }
    if (status >= 300 && status <= 399)
      return std::unexpected(fmt::format("ingest answered with a redirect (status {})", status));
    // Status 0 means that no response code was received. The upper bound keeps the cast to 16 bits
    // exact.
    if (status <= 0 || status > 65'535) return std::unexpected(fmt::format("ingest answered with status {}", status));
    return UploadResponse{static_cast<std::uint16_t>(status), std::move(ex.retry_after), std::move(ex.body)};
  }

 private:
  const CurlTrust trust_;
  std::mutex mu_;
  CURL* easy_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpUploadTransport> make_curl_upload_transport(CurlTrust trust) {
  return std::make_unique<CurlUploadTransport>(std::move(trust));
}

}  // namespace kestrane::telemetry
