/*
 * Plays the platform's API from queues of scripted replies. A request passes through answer(),
 * which strips the prefix, folds payment queries into one route, checks the path against
 * platform_routes() and takes the next reply from that route's queue. The queues are shared
 * between the test that fills them and the serving side, so both hold mutex_.
 */
#include "support/fake_platform.h"

namespace helmwise::test {
namespace {

constexpr const char* kPaymentQuery = "/api/v1/payments/";

}  // namespace

const std::vector<PlatformRoute>& platform_routes() {
  static const std::vector<PlatformRoute> routes = {
      {"POST", "/api/v1/users/login"},
      {"POST", "/api/v1/users/register"},
      {"GET", "/api/v1/users/me"},
      {"GET", "/api/v1/referrals/me"},
      {"GET", "/api/v1/usage/me"},
      {"GET", "/api/v1/plans"},
      {"POST", "/api/v1/plans/upgrade"},
      {"POST", "/api/v1/payments"},
      {"GET", kPaymentQuery},
      {"GET", "/api/v1/recharge-tiers"},
      {"GET", "/api/v1/models/pricing"},
      {"POST", "/api/v1/tokens/verify"},
  };
  return routes;
}

FakePlatform::FakePlatform(std::string prefix)
    : prefix_(std::move(prefix)),
      server_([this](const RecordedRequest& request) { return answer(request); }) {}

std::string FakePlatform::base() const { return server_.url() + prefix_; }

void FakePlatform::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[{method, path}].push_back(std::move(reply));
}

void FakePlatform::script_json(const std::string& method, const std::string& path, int status,
                               std::string body) {
  script(method, path, json(status, std::move(body)));
}

Reply FakePlatform::answer(const RecordedRequest& request) {
  // An empty prefix matches every path. With "/x", "/x/api/v1/plans" goes on as "/api/v1/plans",
  // while "/api/v1/plans" gets 404.
  if (request.path.compare(0, prefix_.size(), prefix_) != 0) return text(404, "not found");
  std::string path = request.path.substr(prefix_.size());
  if (request.method == "GET" && path.size() > std::string_view(kPaymentQuery).size() &&
      path.compare(0, std::string_view(kPaymentQuery).size(), kPaymentQuery) == 0) {
    // "/api/v1/payments/42" and "/api/v1/payments/43" thus share one queue; a test that cares
    // about the order number finds it in the recorded request.
    path = kPaymentQuery;
  }
  bool known = false;
  for (const PlatformRoute& r : platform_routes()) {
    if (request.method == r.method && path == r.path) known = true;
  }
  // This comes before the script lookup, so a reply scripted for a path outside the route table is
  // never sent.
  if (!known) return text(404, "not found");

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripts_.find({request.method, path});
  if (it == scripts_.end() || it->second.empty()) {
    return json(501, R"({"error":"no reply scripted for )" + request.method + " " + path + R"("})");
  }
  Reply reply = it->second.front();
  // Scripting A then B gives A, B, B and so on; a queue that has held a reply never runs empty.
  if (it->second.size() > 1) it->second.pop_front();
  return reply;
}

}  // namespace helmwise::test
