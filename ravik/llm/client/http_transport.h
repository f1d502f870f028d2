#pragma once
// One HTTP exchange over libcurl, for talking to model servers. TLS peers are verified, redirects
// are not followed, only http and https are spoken, nothing is traced, and no reply body is kept
// beyond kMaxReplyBytes.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravik/base/errors.h"

namespace ravik::llm::client {

// Far above any real chat reply or model list; a server that sends more is not read further.
inline constexpr std::size_t kMaxReplyMebibytes = 64;
inline constexpr std::size_t kMaxReplyBytes = kMaxReplyMebibytes * 1024 * 1024;

struct HttpRequest {
  std::string url;
  std::optional<std::string> json_body;  // sent with POST when present; GET otherwise
  std::vector<std::string> headers;      // "Name: value"
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{0};  // the whole exchange; zero for no limit
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The server could not be reached, or the exchange broke off. The message carries the URL
// without any user information it may hold.
class TransportError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "TransportError"; }
};

// The server's name could not be resolved, or nothing accepted the connection: no request to it
// can succeed until it is started or its address is mended.
class UnreachableError : public TransportError {
 public:
  using TransportError::TransportError;
  const char* kind() const noexcept override { return "UnreachableError"; }
};

// The server did not connect, or did not answer, within the request's time-outs. A server that
// connected but sent no reply in time reads "No reply from <url> within N s".
class TimeOutError : public TransportError {
 public:
  using TransportError::TransportError;
  const char* kind() const noexcept override { return "TimeOutError"; }
};

// Any status the server answers with is a response; only a failed exchange raises TransportError.
// A body that grows past kMaxReplyBytes ends the exchange at once with TransportError "Reply from
// <url> larger than 64 MiB".
HttpResponse http_perform(const HttpRequest& request);

// The URL with any "user:password@" part removed, fit for messages.
std::string url_for_messages(std::string_view url);

// "scheme://host:port" of the URL as libcurl reads it when it connects (lower case, the port
// always given); the empty text for a URL it cannot read. Two URLs with one origin reach the
// same server.
std::string url_origin(const std::string& url);

}  // namespace ravik::llm::client
