#include "ravik/llm/client/model_servers.h"

namespace ravik::llm::client {

ModelServers::ModelServers(std::chrono::seconds reply_timeout) : reply_timeout_(reply_timeout) {}

void ModelServers::refuse_if_timed_out(const std::string& url) {
  const std::string server = url_origin(url);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto earlier = timed_out_.find(server);
  if (earlier != timed_out_.end()) throw TimeOutError(earlier->second + " (earlier in this run; not asked again)");
}

HttpResponse ModelServers::perform(const HttpRequest& request) {
  refuse_if_timed_out(request.url);
  const std::string server = url_origin(request.url);
  try {
    return http_perform(request);
  } catch (const TimeOutError& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!server.empty()) timed_out_.emplace(server, e.what());
    throw;
  }
}

}  // namespace ravik::llm::client
