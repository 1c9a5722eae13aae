#pragma once
// HubModelSupportConfigSource: the model-support table's view of the hub, backed by a real hub
// client. Listing and mirroring use the revision "main" of a models repository; the client's
// errors pass through, so fetchModelSupportConfig can fall back to the compiled table.
//
//   hub::HubApi api({.downloadBase = base, .endpoint = endpoint});
//   HubModelSupportConfigSource source(api);
//   auto table = fetchModelSupportConfig(source, "dadudevid/zedavevove-coreml", "config.json");

#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/model_support.h"
#include "hub/hub_api.h"

namespace engine {

class HubModelSupportConfigSource : public ModelSupportConfigSource {
 public:
  explicit HubModelSupportConfigSource(hub::HubApi api);

  std::vector<std::string> getFilenames(const std::string& repo, const std::string& glob) override;
  std::filesystem::path snapshot(const std::string& repo, const std::string& glob) override;

 private:
  hub::HubApi api_;
};

}  // namespace engine
