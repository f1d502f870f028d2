#pragma once
// The way to the model servers for one run. A server that could not be reached, or that let a
// request time out, is not asked again in that run: later requests to it fail at once with the
// first failure's message, so a server that is down or never answers costs one failure, not one
// per call.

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

  // http_perform, unless the request's server was given up before in this run; raises the
  // error of that first failure then, and gives the server up when this request finds it
  // unreachable or times out.
  HttpResponse perform(const HttpRequest& request);

  // Raises what perform would raise at once when the server of `url` was given up before in
  // this run: a caller asks before it builds a request that would not be sent.
  void refuse_if_given_up(const std::string& url);

 private:
  struct GivenUp {
    std::string message;  // the first failure's
    bool timed_out;       // else unreachable
  };

  std::chrono::milliseconds reply_timeout_;
  std::mutex mutex_;
  std::map<std::string, GivenUp> given_up_;  // by server origin
};

}  // namespace ravik::llm::client
