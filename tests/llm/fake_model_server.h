#pragma once
// A model server on loopback for tests: it records every request and answers each path with the
// reply set for it (404 otherwise). Point an OpenAI-compatible base URL at base_url() + "/v1"
// and an Ollama host at base_url().

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ravik/base/json_text.h"

namespace ravik::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;

  Json json() const { return loads(body); }
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

class FakeModelServer {
 public:
  FakeModelServer() {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(mutex_);
      RecordedRequest recorded{request.method, request.path, request.body, {}};
      for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
      requests_.push_back(std::move(recorded));
      if (!served_model_.empty() && !asks_for(request.body, served_model_)) {
        response.status = 404;
        response.set_content(R"({"error": {"message": "model not found"}})", "application/json");
        return;
      }
      if (const auto endless = endless_.find(request.path); endless != endless_.end()) {
        stream_without_end(response, endless->second);
        return;
      }
      const auto reply = replies_.find(request.path);
      if (reply == replies_.end()) {
        response.status = 404;
        response.set_content(R"({"error": "no such path"})", "application/json");
        return;
      }
      response.status = reply->second.first;
      response.set_content(reply->second.second, "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake model server: no port to bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeModelServer() {
    server_.stop();
    thread_.join();
  }
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void reply(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    endless_.erase(path);
    replies_[path] = {status, body};
  }
  // From now on a request that names a model answers only for `model_id`, as a server that
  // serves one model under its own name; others get 404.
  void serve_only(const std::string& model_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    served_model_ = model_id;
  }
  // Answers `path` with a body that goes on until the client stops reading (or a gigabyte has
  // gone), in chunks, or after a header that declares `declared_length` bytes.
  void reply_without_end(const std::string& path,
                         std::optional<std::size_t> declared_length = std::nullopt) {
    std::lock_guard<std::mutex> lock(mutex_);
    endless_[path] = declared_length;
  }
  // Bytes of endless bodies that the client took.
  std::size_t bytes_streamed() const { return streamed_.load(); }
  // A successful chat completion holding `text`.
  void reply_openai(const std::string& text) {
    reply("/v1/chat/completions", 200,
          dumps(Json{{"choices", Json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}})}}));
  }
  // A successful Ollama chat answer holding `text`.
  void reply_ollama(const std::string& text) {
    reply("/api/chat", 200, dumps(Json{{"message", {{"role", "assistant"}, {"content", text}}}, {"done", true}}));
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<RecordedRequest> requests_to(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    for (const RecordedRequest& request : requests()) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }

 private:
  void stream_without_end(httplib::Response& response, std::optional<std::size_t> declared_length) {
    const auto send_chunk = [this](std::size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(1024 * 1024, 'x');
      if (offset >= std::size_t{1024} * 1024 * 1024 || !sink.write(chunk.data(), chunk.size()))
        return false;
      streamed_ += chunk.size();
      return true;
    };
    if (declared_length) {
      response.set_content_provider(
          *declared_length, "application/json",
          [send_chunk](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            return send_chunk(offset, sink);
          });
    } else {
      response.set_chunked_content_provider("application/json", send_chunk);
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<RecordedRequest> requests_;
  std::string served_model_;

  // True unless the body names another model than `model_id`.
  static bool asks_for(const std::string& body, const std::string& model_id) {
    try {
      const Json request = loads(body);
      return !request.is_object() || !request.contains("model") || request["model"] == model_id;
    } catch (const std::exception&) {
      return true;
    }
  }
  std::map<std::string, std::optional<std::size_t>> endless_;
  std::atomic<std::size_t> streamed_{0};
};

// A loopback port with nothing listening on it: connections are refused at once.
inline std::string unreachable_url() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(probe);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace ravik::testing
