/*
 * Carries one request over a libcurl handle of its own and sorts failures into exception types.
 * During the transfer append_body gathers the reply up to the cap, while report_progress signals
 * life and watches for a stop request. Either can end the transfer, which libcurl reports as a
 * status code that http_perform turns into an exception. Calls share nothing here but libcurl's
 * global set-up.
 */
#include "ravik/llm/client/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "ravik/base/errors.h"
#include "ravik/base/heartbeat.h"
#include "ravik/base/interrupts.h"
#include "ravik/base/text.h"

namespace ravik::llm::client {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of a parsed URL; the empty text when it has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return "";
  // libcurl allocated the text and wants it back through curl_free, even if making the copy
  // throws.
  const std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return owned.get();
}

// Whole seconds where the time-out is a whole number of them, else seconds with a fraction.
std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000);
  // The remainder needs its leading zeros: 2050 ms leaves "50", padded to "050" and trimmed to
  // "05", giving "2.05" where the bare remainder would read 2.5. The trimming stops because the
  // remainder is not zero.
  std::string fraction = std::to_string(duration.count() % 1000);
  fraction.insert(0, 3 - fraction.size(), '0');
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(duration.count() / 1000) + "." + fraction;
}

void ensure_global_init() {
  // Runs once, whichever thread comes first. A failure is remembered, so each later call throws
  // too.
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (status != CURLE_OK) throw TransportError(std::string("libcurl: ") + curl_easy_strerror(status));
}

// Returning less than was offered makes libcurl end the transfer with CURLE_WRITE_ERROR, so a
// server that sends without end costs at most the cap, not the machine's memory.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& body = *static_cast<std::string*>(target);
  const std::size_t offered = size * count;
  // Subtracting cannot wrap, since the body never exceeds the cap, while adding the sizes might
  // overflow. With 864 bytes left, a piece of 864 is taken and one of 865 refused.
  if (offered > kMaxReplyBytes - body.size()) return 0;
  body.append(data, offered);
  return offered;
}

// libcurl calls this about once a second even while the server sends nothing, which is what
// lets a listener show that a slow model is still being waited for, and a stop request end the
// wait; a non-zero return aborts the transfer.
int report_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  heartbeat::still_waiting();
  return interrupts::requested() ? 1 : 0;
}

}  // namespace

std::string url_for_messages(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // Without a path, query or fragment the search gives npos, which min turns into the end of the
  // text.
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // The last "@" before the path counts, so a password that holds one is removed whole.
  // "u:p@host/a@b" becomes "host/a@b": the "@" in the path stays.
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

std::string url_origin(const std::string& url) {
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0);
  const std::string host = url_part(parsed.get(), CURLUPART_HOST, 0);
  // The flag fills in the scheme's usual port, so an https URL with ":443" and one without a port
  // have the same origin.
  const std::string port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return "";
  return text::lower(scheme + "://" + host + ":" + port);
}

HttpResponse http_perform(const HttpRequest& request) {
  ensure_global_init();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw TransportError("libcurl: could not create a transfer");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& header : request.headers) {
    curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
    if (!extended) throw TransportError("libcurl: out of memory");
    // The append returns the head of the list, usually the pointer already owned. Without the
    // release, reset would free the very list it is about to keep. A failed append leaves the old
    // list owned here.
    headers.release();
    headers.reset(extended);
  }

  HttpResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which matters in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // A redirect comes back as an ordinary 3xx response, so the request's headers are not sent on to
  // another address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Zero here means libcurl's built-in connect limit, unlike the next option, where it means no
  // limit.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  // A declared length over the cap is refused before any of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, report_progress);
  // libcurl calls the progress function only when this is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  if (request.json_body) {
    // Makes the request a POST. libcurl keeps only the pointer, so the request must stay unchanged
    // until the transfer ends, and it labels the body as form data unless the headers give a
    // Content-Type.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
  }

  // Honours a stop requested earlier before any connection is opened.
  interrupts::check();
  const CURLcode status = curl_easy_perform(curl);
  if (status == CURLE_ABORTED_BY_CALLBACK) throw Interrupted{};
  if (status != CURLE_OK) {
    const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(status);
    const std::string shown_url = url_for_messages(request.url);
    // The first code comes from append_body refusing a piece, the second from a declared length
    // over the cap.
    if (status == CURLE_WRITE_ERROR || status == CURLE_FILESIZE_EXCEEDED) {
      throw TransportError("Reply from " + shown_url + " larger than " +
                           std::to_string(kMaxReplyMebibytes) + " MiB");
    }
    if (status == CURLE_COULDNT_CONNECT || status == CURLE_COULDNT_RESOLVE_HOST ||
        status == CURLE_COULDNT_RESOLVE_PROXY) {
      throw UnreachableError("Could not reach " + shown_url + ": " + reason);
    }
    if (status != CURLE_OPERATION_TIMEDOUT) throw TransportError("Could not reach " + shown_url + ": " + reason);
    // A connect time of zero means the limit passed before there was a connection. If it connected
    // after 20 ms and the time-out was 30000 ms, the message ends "within 30 s".
    curl_off_t connected_after = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_after);
    if (connected_after == 0) throw TimeOutError("Could not reach " + shown_url + ": " + reason);
    throw TimeOutError("No reply from " + shown_url + " within " + seconds_text(request.timeout) + " s");
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace ravik::llm::client
