#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace helmwise::test {

// The maker's theme service on loopback: the list (/v1/themes), a version's
// details (/v1/themes/<id>) and its package (/v1/themes/<id>/download).
// Each path answers what the test set for it, else 404; every request is
// recorded.
class FakeThemeService {
 public:
  FakeThemeService();

  // "http://127.0.0.1:PORT", the base the gallery code takes.
  std::string base() const { return server_.url(); }

  void set_list(int status, std::string body);
  void set_details(const std::string& version_id, int status, std::string body);
  void set_package(const std::string& version_id, int status, std::string body);
  // Details that declare the package's real size and SHA-256, plus `extra`
  // members (a JSON object's inside, "" for none).
  void publish(const std::string& version_id, const std::string& package,
               const std::string& extra = R"("authorDisplayName":"Ann","license":"CC-BY-4.0")");

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::size_t request_count() const { return server_.request_count(); }

 private:
  Reply answer(const RecordedRequest& request);

  std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> replies_;  // by path
  LoopbackServer server_;  // last: stops before the replies go away
};

}  // namespace helmwise::test
