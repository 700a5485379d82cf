#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace helmwise::test {

// One route of the maker's platform. The payment query takes the order
// number behind its path.
struct PlatformRoute {
  const char* method;
  const char* path;
};

// Every route the platform serves.
const std::vector<PlatformRoute>& platform_routes();

// The maker's platform on loopback: each route answers with the replies a
// test scripted for it, and every request (method, path, headers, body) is
// recorded. A route without a script answers 501 with an `error` naming it;
// a path that is not a route answers 404.
class FakePlatform {
 public:
  // `prefix` is a path in front of every route ("/x"), as an API base with a
  // path has it.
  explicit FakePlatform(std::string prefix = "");

  // "http://127.0.0.1:PORT" followed by the prefix.
  std::string base() const;

  // Replies for a route, one per request in order; the last one repeats.
  // The payment query is scripted under "/api/v1/payments/".
  void script(const std::string& method, const std::string& path, Reply reply);
  void script_json(const std::string& method, const std::string& path, int status,
                   std::string body);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }
  LoopbackServer& server() { return server_; }

 private:
  Reply answer(const RecordedRequest& request);

  std::string prefix_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts_;
  LoopbackServer server_;  // last: stops before the scripts go away
};

}  // namespace helmwise::test
