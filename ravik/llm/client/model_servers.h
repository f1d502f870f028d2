#pragma once
// The way to the model servers for one run. A server that let a request time out is not waited
// for again in that run: later requests to it fail at once with the first time-out's message, so
// a server that accepts connections and never answers costs one time-out, not one per call.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "ravik/llm/client/http_transport.h"

namespace ravik::llm::client {

class ModelServers {
 public:
  explicit ModelServers(std::chrono::seconds reply_timeout = std::chrono::seconds(120));

  // How long a model call may take, connection included.
  std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }

  // http_perform, unless the request's server timed out before in this run; raises
  // TimeOutError then, and remembers the server when this request times out.
  HttpResponse perform(const HttpRequest& request);

  // Raises TimeOutError, as perform would, when the server of `url` timed out before in this
  // run: a caller asks before it builds a request that would not be sent.
  void refuse_if_timed_out(const std::string& url);

 private:
  std::chrono::milliseconds reply_timeout_;
  std::mutex mutex_;
  std::map<std::string, std::string> timed_out_;  // server origin -> the first time-out's message
};

}  // namespace ravik::llm::client
