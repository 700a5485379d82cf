/*
 * Serves canned HTTP replies from a map of request path to status and body. The set_ methods and
 * publish() fill the map, and the handler given to the server looks each request up through
 * answer(). Both sides take the same mutex, so a test can change a reply between requests.
 */
#include "support/fake_theme_service.h"

#include "common/identifiers.h"

namespace helmwise::test {

FakeThemeService::FakeThemeService()
    : server_([this](const RecordedRequest& request) { return answer(request); }) {}

void FakeThemeService::set_list(int status, std::string body) {
  std::lock_guard lock(mutex_);
  replies_["/v1/themes"] = {status, std::move(body)};
}

void FakeThemeService::set_details(const std::string& version_id, int status, std::string body) {
  std::lock_guard lock(mutex_);
  replies_["/v1/themes/" + version_id] = {status, std::move(body)};
}

void FakeThemeService::set_package(const std::string& version_id, int status, std::string body) {
  std::lock_guard lock(mutex_);
  replies_["/v1/themes/" + version_id + "/download"] = {status, std::move(body)};
}

void FakeThemeService::publish(const std::string& version_id, const std::string& package,
                               const std::string& extra) {
  // With a 3-byte package and no extra, this builds a packageSha256 member and "packageBytes":3,
  // then the closing brace.
  std::string details = R"({"packageSha256":")" + sha256_hex(package) + R"(","packageBytes":)" +
                        std::to_string(package.size());
  if (!extra.empty()) details += "," + extra;
  details += "}";
  set_details(version_id, 200, std::move(details));
  set_package(version_id, 200, package);
}

Reply FakeThemeService::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  auto it = replies_.find(request.path);
  // The map is keyed by path alone, so the method is checked here: a POST to a configured path
  // also gets 404.
  if (request.method != "GET" || it == replies_.end()) return json(404, R"({"error":"not found"})");
  return with_body(it->second.first, {{"Content-Type", "application/octet-stream"}},
                   it->second.second);
}

}  // namespace helmwise::test
