#include "ravik/llm/client/model_servers.h"

namespace ravik::llm::client {

ModelServers::ModelServers(std::chrono::seconds reply_timeout) : reply_timeout_(reply_timeout) {}

HttpResponse ModelServers::perform(const HttpRequest& request) {
  const std::string server = url_origin(request.url);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto earlier = timed_out_.find(server);
    if (earlier != timed_out_.end()) throw TimeOutError(earlier->second + " (earlier in this run; not asked again)");
  }
  try {
    return http_perform(request);
  } catch (const TimeOutError& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!server.empty()) timed_out_.emplace(server, e.what());
    throw;
  }
}

}  // namespace ravik::llm::client
