#pragma once
// DecodingTask: what one transcription call asks of the model, write the speech down in its
// own language or translate it. Its JSON form is an object with exactly one key naming the
// case and an empty object as value: {"transcribe":{}} or {"translate":{}}.

#include <array>
#include <string_view>

#include "engine/core/json_coding.h"

namespace engine {

enum class DecodingTask { transcribe, translate };

inline constexpr std::array<DecodingTask, 2> kAllDecodingTasks = {DecodingTask::transcribe,
                                                                  DecodingTask::translate};

// "transcribe" or "translate".
std::string_view description(DecodingTask task);

Json toJson(DecodingTask task);
// Exactly one of the two case keys must be present (other keys are ignored), and its value
// must be an object; else JsonDecodingError ("Invalid number of keys found, expected one.").
DecodingTask decodingTaskFromJson(const Json& json);

}  // namespace engine
