#include "engine/core/timings.h"

#include <array>

namespace engine {

namespace {

struct Field {
  const char* key;
  double TranscriptionTimings::*member;
};

// Field order is the JSON key order.
constexpr std::array<Field, TranscriptionTimings::kFieldCount> kFields = {{
    {"pipelineStart", &TranscriptionTimings::pipelineStart},
    {"firstTokenTime", &TranscriptionTimings::firstTokenTime},
    {"inputAudioSeconds", &TranscriptionTimings::inputAudioSeconds},
    {"modelLoading", &TranscriptionTimings::modelLoading},
    {"prewarmLoadTime", &TranscriptionTimings::prewarmLoadTime},
    {"encoderLoadTime", &TranscriptionTimings::encoderLoadTime},
    {"decoderLoadTime", &TranscriptionTimings::decoderLoadTime},
    {"encoderSpecializationTime", &TranscriptionTimings::encoderSpecializationTime},
    {"decoderSpecializationTime", &TranscriptionTimings::decoderSpecializationTime},
    {"tokenizerLoadTime", &TranscriptionTimings::tokenizerLoadTime},
    {"audioLoading", &TranscriptionTimings::audioLoading},
    {"audioProcessing", &TranscriptionTimings::audioProcessing},
    {"logmels", &TranscriptionTimings::logmels},
    {"encoding", &TranscriptionTimings::encoding},
    {"prefill", &TranscriptionTimings::prefill},
    {"decodingInit", &TranscriptionTimings::decodingInit},
    {"decodingLoop", &TranscriptionTimings::decodingLoop},
    {"decodingPredictions", &TranscriptionTimings::decodingPredictions},
    {"decodingFiltering", &TranscriptionTimings::decodingFiltering},
    {"decodingSampling", &TranscriptionTimings::decodingSampling},
    {"decodingFallback", &TranscriptionTimings::decodingFallback},
    {"decodingWindowing", &TranscriptionTimings::decodingWindowing},
    {"decodingKvCaching", &TranscriptionTimings::decodingKvCaching},
    {"decodingWordTimestamps", &TranscriptionTimings::decodingWordTimestamps},
    {"decodingNonPrediction", &TranscriptionTimings::decodingNonPrediction},
    {"totalAudioProcessingRuns", &TranscriptionTimings::totalAudioProcessingRuns},
    {"totalLogmelRuns", &TranscriptionTimings::totalLogmelRuns},
    {"totalEncodingRuns", &TranscriptionTimings::totalEncodingRuns},
    {"totalDecodingLoops", &TranscriptionTimings::totalDecodingLoops},
    {"totalKVUpdateRuns", &TranscriptionTimings::totalKVUpdateRuns},
    {"totalTimestampAlignmentRuns", &TranscriptionTimings::totalTimestampAlignmentRuns},
    {"totalDecodingFallbacks", &TranscriptionTimings::totalDecodingFallbacks},
    {"totalDecodingWindows", &TranscriptionTimings::totalDecodingWindows},
    {"fullPipeline", &TranscriptionTimings::fullPipeline},
}};
static_assert(sizeof(TranscriptionTimings) == TranscriptionTimings::kFieldCount * sizeof(double),
              "every field is a double listed in kFields");
constexpr bool everyFieldListed() {
  for (const Field& field : kFields) {
    if (field.key == nullptr || field.member == nullptr) return false;
  }
  return true;
}
static_assert(everyFieldListed(), "kFields must name all 34 fields");

}  // namespace

TranscriptionTimings::TranscriptionTimings(const TranscriptionTimingsInit& init)
    : modelLoading(init.modelLoading),
      prewarmLoadTime(init.prewarmLoadTime),
      encoderLoadTime(init.encoderLoadTime),
      decoderLoadTime(init.decoderLoadTime),
      encoderSpecializationTime(init.encoderSpecializationTime),
      decoderSpecializationTime(init.decoderSpecializationTime),
      tokenizerLoadTime(init.tokenizerLoadTime),
      audioLoading(init.audioLoading),
      audioProcessing(init.audioProcessing),
      logmels(init.logmels),
      encoding(init.encoding),
      prefill(init.prefill),
      decodingInit(init.decodingInit),
      decodingLoop(init.decodingLoop),
      decodingPredictions(init.decodingPredictions),
      decodingFiltering(init.decodingFiltering),
      decodingSampling(init.decodingSampling),
      decodingFallback(init.decodingFallback),
      decodingWindowing(init.decodingWindowing),
      decodingKvCaching(init.decodingKvCaching),
      decodingWordTimestamps(init.decodingTimestampAlignment),
      decodingNonPrediction(init.decodingNonPrediction),
      totalAudioProcessingRuns(init.totalAudioProcessingRuns),
      totalLogmelRuns(init.totalLogmelRuns),
      totalEncodingRuns(init.totalEncodingRuns),
      totalDecodingLoops(init.totalDecodingLoops),
      totalKVUpdateRuns(init.totalKVUpdateRuns),
      totalTimestampAlignmentRuns(init.totalTimestampAlignmentRuns),
      totalDecodingFallbacks(init.totalDecodingFallbacks),
      totalDecodingWindows(init.totalDecodingWindows),
      fullPipeline(init.fullPipeline) {}

Json TranscriptionTimings::toJson() const {
  Json json = Json::object();
  for (const Field& field : kFields) {
    json[field.key] = internal::encodeDouble(this->*field.member, field.key);
  }
  return json;
}

TranscriptionTimings TranscriptionTimings::fromJson(const Json& json) {
  internal::JsonObjectReader in(json, "TranscriptionTimings");
  TranscriptionTimings timings;
  for (const Field& field : kFields) timings.*field.member = in.float64(field.key);
  return timings;
}

std::string_view description(TranscriptionState state) {
  switch (state) {
    case TranscriptionState::convertingAudio:
      return "Converting Audio";
    case TranscriptionState::transcribing:
      return "Transcribing";
    case TranscriptionState::finished:
      return "Finished";
  }
  return "";
}

}  // namespace engine
