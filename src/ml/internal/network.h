#pragma once
// internal::Network: the computation behind one ml::Model. Model::predict() checks every
// declared input (presence, element type, shape) before run() sees it, so a network only
// checks what depends on values (token ids in range, masks of 0/1, NaN).
//
// Inputs arrive by name; run() returns one array per declared output.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ml/internal/buffer.h"
#include "ml/internal/thread_pool.h"
#include "ml/model_description.h"
#include "ml/multi_array.h"
#include "nlohmann/json_fwd.hpp"

namespace ml::internal {

class SafetensorsFile;

using ArrayMap = std::map<std::string, MultiArray, std::less<>>;

class Network {
 public:
  virtual ~Network() = default;
  virtual ArrayMap run(const ArrayMap& inputs) const = 0;
  // Bytes of the weights as stored in the model's file.
  virtual std::size_t weightBytes() const = 0;
  // The features this network takes and gives, for comparison with model.json.
  virtual ModelDescription expectedDescription() const = 0;

 protected:
  // Registers what a pass maps beside the weights for the network's life (see PassArea):
  // `shared` and `own` as there, and every feature's bytes (the arrays the caller makes for
  // a pass and the outputs, mapped blocks at a window's sizes) added to `own`. Called at the
  // end of the network's constructor.
  void registerPassArea(std::size_t shared, std::size_t own);

 private:
  std::unique_ptr<PassArea> passArea_;
};

// One factory per model kind. `modelName` prefixes error messages; throws ModelError.
std::unique_ptr<Network> makeMelSpectrogram(const std::string& modelName,
                                            const nlohmann::json& hyperparameters,
                                            const SafetensorsFile& weights);
std::unique_ptr<Network> makeAudioEncoder(const std::string& modelName,
                                          const nlohmann::json& hyperparameters,
                                          const SafetensorsFile& weights);
std::unique_ptr<Network> makeTextDecoder(const std::string& modelName,
                                         const nlohmann::json& hyperparameters,
                                         const SafetensorsFile& weights);
std::unique_ptr<Network> makeTextDecoderContextPrefill(const std::string& modelName,
                                                       const nlohmann::json& hyperparameters,
                                                       const SafetensorsFile& weights);

// Helpers shared by the networks.
[[noreturn]] void failInput(const std::string& modelName, const std::string& feature,
                            const std::string& what);
[[noreturn]] void failModel(const std::string& modelName, const std::string& what);
// A positive integer hyper-parameter `key` (at most 2^24, so products of a few stay in range).
std::int64_t positiveParameter(const std::string& modelName, const nlohmann::json& parameters,
                               const char* key);
FeatureDescription arrayFeature(const std::string& name, std::vector<std::int64_t> shape,
                                MultiArrayDataType type);
// Which infinite input values a feature accepts. NaN is never accepted.
enum class Infinities { rejected, negativeAllowed };
// The array's elements as contiguous fp32 (any element type, any strides), converted on the
// pool's threads when one is given; throws ModelError naming the feature and the element
// when a value is NaN or an infinity the feature does not accept.
void readFloats(const std::string& modelName, const std::string& feature, const MultiArray& array,
                float* out, ThreadPool* pool = nullptr,
                Infinities infinities = Infinities::rejected);
// The checks of readFloats() without the conversion, for arrays read in place.
void checkValues(const std::string& modelName, const std::string& feature, const MultiArray& array,
                 ThreadPool* pool = nullptr, Infinities infinities = Infinities::rejected);
// Writes contiguous fp32 values into a new float16 array of `shape`.
MultiArray halfArray(const std::vector<std::int64_t>& shape, const float* values);

}  // namespace ml::internal
