/*
 * Maps a task to its name and to the one-key JSON object, and back. Both directions take the key
 * from description(), so writer and reader cannot drift apart.
 */
#include "engine/core/decoding_task.h"

#include <optional>
#include <string>

namespace engine {

std::string_view description(DecodingTask task) {
  switch (task) {
    case DecodingTask::transcribe:
      return "transcribe";
    case DecodingTask::translate:
      return "translate";
  }
  return "transcribe";
}

Json toJson(DecodingTask task) {
  Json json = Json::object();
  json[std::string(description(task))] = Json::object();
  return json;
}

DecodingTask decodingTaskFromJson(const Json& json) {
  if (!json.is_object()) throw JsonDecodingError("Expected an object for DecodingTask");
  std::optional<DecodingTask> found;
  // Counting all matches instead of stopping at the first lets an object holding both keys (2) be
  // rejected just like one holding neither (0).
  int keys = 0;
  for (DecodingTask task : kAllDecodingTasks) {
    if (json.contains(std::string(description(task)))) {
      found = task;
      ++keys;
    }
  }
  if (keys != 1) {
    throw JsonDecodingError(
        "Type mismatch for DecodingTask: Invalid number of keys found, expected one.");
  }
  // Exactly one match means found is set, so dereferencing it is valid.
  if (!json.at(std::string(description(*found))).is_object()) {
    throw JsonDecodingError("Expected an object for key \"" + std::string(description(*found)) +
                            "\" of DecodingTask");
  }
  return *found;
}

}  // namespace engine
