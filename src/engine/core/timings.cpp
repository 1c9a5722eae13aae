/*
 * Ties each timings field to its JSON key through one table of member pointers, which toJson and
 * fromJson both walk, so reading and writing cannot drift apart. The table is built from the same
 * field macro as the struct, and the static_asserts stop the build when the two no longer agree.
 */
#include "engine/core/timings.h"

#include <array>

namespace engine {

namespace {

struct Field {
  const char* key;
  double TranscriptionTimings::*member;
};

// Field order is the JSON key order.
constexpr std::array<Field, TranscriptionTimings::kFieldCount> kFields = {
    {{"pipelineStart", &TranscriptionTimings::pipelineStart},
     {"firstTokenTime", &TranscriptionTimings::firstTokenTime},
     {"inputAudioSeconds", &TranscriptionTimings::inputAudioSeconds},
#define QUILLO_TIMINGS_KEY(field, label) {#field, &TranscriptionTimings::field},
     QUILLO_TIMINGS_PARAMETER_FIELDS(QUILLO_TIMINGS_KEY)
#undef QUILLO_TIMINGS_KEY
    }};
// Catches a member added to the struct without raising kFieldCount. Raising the count alone leaves
// null entries at the end of kFields, which everyFieldListed catches.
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

TranscriptionTimings::TranscriptionTimings(const TranscriptionTimingsInit& init) {
#define QUILLO_TIMINGS_FROM_INIT(field, label) field = init.label;
  QUILLO_TIMINGS_PARAMETER_FIELDS(QUILLO_TIMINGS_FROM_INIT)
#undef QUILLO_TIMINGS_FROM_INIT
}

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
  // Each field is overwritten, so the struct's defaults do not survive a successful read.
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
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "";
}

}  // namespace engine
