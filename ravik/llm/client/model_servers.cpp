/*
 * Sends requests to the model servers and remembers by origin which ones failed. A request first
 * consults that record, then goes out with the mutex released, and a timeout or unreachable server
 * is recorded before the error travels on.
 */
#include "ravik/llm/client/model_servers.h"

namespace ravik::llm::client {

ModelServers::ModelServers(std::chrono::seconds reply_timeout) : reply_timeout_(reply_timeout) {}

void ModelServers::refuse_if_given_up(const std::string& url) {
  const std::string server = url_origin(url);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto earlier = given_up_.find(server);
  if (earlier == given_up_.end()) return;
  // The stored flag picks the type thrown, so callers can catch a repeat like the first failure.
  const std::string message = earlier->second.message + " (earlier in this run; not asked again)";
  if (earlier->second.timed_out) throw TimeOutError(message);
  throw UnreachableError(message);
}

HttpResponse ModelServers::perform(const HttpRequest& request) {
  refuse_if_given_up(request.url);
  const std::string server = url_origin(request.url);
  const auto give_up = [&](const TransportError& failure, bool timed_out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace keeps an existing entry, so when two requests fail together the first message stays.
    if (!server.empty()) given_up_.emplace(server, GivenUp{failure.what(), timed_out});
  };
  try {
    return http_perform(request);
  } catch (const TimeOutError& e) {
    give_up(e, true);
    throw;
  } catch (const UnreachableError& e) {
    give_up(e, false);
    throw;
  }
}

}  // namespace ravik::llm::client
