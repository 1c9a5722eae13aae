// Loading errors: every bad folder, file or feature gives a ModelError naming it.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "ml/model.h"
#include "ml/model_error.h"
#include "ml/test_support.h"

namespace ml {
namespace {

// The string's size decides how much is written, so embedded zero bytes survive, and binary mode
// keeps line ends unchanged. The stream is a temporary, so the file is flushed and closed when the
// statement ends and a load right after it sees the whole content.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Builds the eight-byte little-endian header length that opens a weights file. Shifting makes the
// result independent of the host's byte order: 1000 (0x3E8) becomes E8 03 followed by six zero
// bytes.
std::string lengthPrefix(std::uint64_t n) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// Takes the length from the header itself, so a case built with this has a correct prefix and its
// defect lies only in the tensor entry or the data.
std::string withHeader(const std::string& header, const std::string& data) {
  return lengthPrefix(header.size()) + header + data;
}

// Parses model.json, lets the callback change the tree in place and writes it back. The file must
// already exist and be valid JSON, so a test writes the model folder first; parsing has consumed
// the old text before writeBytes truncates it.
void editModelJson(const std::filesystem::path& folder,
                   const std::function<void(nlohmann::json&)>& edit) {
  std::ifstream in(folder / "model.json");
  auto root = nlohmann::json::parse(in);
  edit(root);
  writeBytes(folder / "model.json", root.dump());
}

// The smallest shapes the tests share, also used as the base for the decoders. Expected messages
// elsewhere spell these numbers out, so changing them breaks those: width 8 and 4 mels give the
// [8, 4, 3] of conv1.weight, and width 8 with 4 frames gives the output [1, 8, 1, 4].
TestModelOptions tinyEncoder() {
  TestModelOptions o;
  o.mels = 4;
  o.width = 8;
  o.heads = 2;
  o.layers = 1;
  o.audioFrames = 4;
  return o;
}

// Passes only if the load throws a ModelError of this kind whose text contains every string in
// mentions, in any order. An exception of another type isn't caught here and fails the calling
// test.
void expectLoadError(const std::filesystem::path& folder, ModelError::Kind kind,
                     const std::vector<std::string>& mentions) {
  try {
    Model::load(folder);
    ADD_FAILURE() << "no error for " << folder;
  } catch (const ModelError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    for (const auto& m : mentions) {
      EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what() << " / " << m;
    }
  }
}

TEST(ModelLoadingTest, ReportsMissingFolderAndFiles) {
  const auto root = testing::freshFolder("missing");
  expectLoadError(root / "Nothing.mlmodelc", ModelError::Kind::modelNotFound, {"Nothing.mlmodelc"});
  const auto folder = root / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, tinyEncoder());
  // The files go one at a time: first only the weights are missing, then both are. With both gone
  // the message must name model.json, so the weights have to be removed first for their own
  // message to be seen.
  std::filesystem::remove(folder / "weights.safetensors");
  expectLoadError(folder, ModelError::Kind::modelNotFound, {"AudioEncoder", "weights.safetensors"});
  std::filesystem::remove(folder / "model.json");
  expectLoadError(folder, ModelError::Kind::modelNotFound, {"model.json"});
}

TEST(ModelLoadingTest, ReportsMalformedWeightFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* mention;
  };
  // Each row breaks one step of reading the file. The short length needs an explicit size of 3, as
  // a C string would end at its first zero byte. Adding the 8 prefix bytes to ~0ull wraps to 7 in
  // 64 bits, so a bounds check relying on that sum would miss it. In the last row three F16
  // elements need 3 * 2 = 6 bytes, but the offsets span 4.
  const Case cases[] = {
      {"empty", "", "truncated header"},
      {"short length", std::string("\x10\x00\x00", 3), "truncated header"},
      {"length past the end", lengthPrefix(1000) + "{}", "runs past the end"},
      {"huge length", lengthPrefix(~0ull) + "{}", "runs past the end"},
      {"not JSON", lengthPrefix(4) + "{{{{", "not valid JSON"},
      {"bad dtype", withHeader(R"({"a":{"dtype":"I8","shape":[1],"data_offsets":[0,1]}})", "x"),
       "unsupported dtype"},
      {"offsets outside",
       withHeader(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", "x"), "outside"},
      {"size disagrees with shape",
       withHeader(R"({"a":{"dtype":"F16","shape":[3],"data_offsets":[0,4]}})", "xxxx"), "needs 6"},
  };
  // The folder is written once and each case replaces just the weights file, so model.json stays
  // valid and the error can come only from the bytes under test.
  const auto folder = testing::freshFolder("malformed") / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, tinyEncoder());
  for (const auto& c : cases) {
    writeBytes(folder / "weights.safetensors", c.bytes);
    expectLoadError(folder, ModelError::Kind::invalidWeights,
                    {"AudioEncoder", "weights.safetensors", c.mention});
  }
}

TEST(ModelLoadingTest, ReportsTensorsThatDoNotFitTheModel) {
  const auto root = testing::freshFolder("mismatch");
  // Both folders are well formed by themselves; the defect appears when the weights of width 16
  // sit beside a model.json declaring width 8. The message must give both the shape found and the
  // shape required.
  auto wide = tinyEncoder();
  wide.width = 16;
  writeTestAudioEncoder(root / "wide", wide);
  writeTestAudioEncoder(root / "AudioEncoder.mlmodelc", tinyEncoder());
  // The target already exists, and without overwrite_existing copy_file would report an error
  // instead of replacing it.
  std::filesystem::copy_file(root / "wide" / "weights.safetensors",
                             root / "AudioEncoder.mlmodelc" / "weights.safetensors",
                             std::filesystem::copy_options::overwrite_existing);
  expectLoadError(root / "AudioEncoder.mlmodelc", ModelError::Kind::invalidWeights,
                  {"conv1.weight", "[16, 4, 3]", "[8, 4, 3]"});
}

TEST(ModelLoadingTest, ReportsTensorsOfAnotherTypeThanDeclared) {
  const auto folder = testing::freshFolder("dtype") / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, tinyEncoder());  // F16 weights
  // F16 and BF16 both take two bytes per element, so every size and offset still agrees after this
  // edit. Only comparing the declared type with the one in the weights header can reveal the
  // mismatch.
  editModelJson(folder, [](nlohmann::json& root) { root["weights_dtype"] = "BF16"; });
  expectLoadError(folder, ModelError::Kind::invalidWeights,
                  {"AudioEncoder", "weights.safetensors", "is F16", "declares BF16"});
}

// Overwrites element `index` of tensor `name` in a weights file with `bits` (of the
// tensor's own element size).
void spoilWeight(const std::filesystem::path& file, const std::string& name, std::size_t index,
                 std::uint32_t bits) {
  // Opening for both input and output without trunc keeps the existing content, so only the chosen
  // element changes.
  std::fstream stream(file, std::ios::binary | std::ios::in | std::ios::out);
  std::uint64_t headerLength = 0;
  // The prefix is read straight into an integer, which assumes a little-endian host, as does
  // writing the low bytes of bits below.
  stream.read(reinterpret_cast<char*>(&headerLength), sizeof headerLength);
  std::string header(headerLength, '\0');
  stream.read(header.data(), static_cast<std::streamsize>(headerLength));
  const auto entry = nlohmann::json::parse(header).at(name);
  const std::size_t size = entry.at("dtype") == "F32" ? 4 : 2;
  // Data offsets count from the end of the JSON header, so the prefix and the header are added.
  // With a 200-byte header and a tensor starting at 64, element 5 of an F16 tensor lies at 8 + 200
  // + 64 + 5 * 2 = 282.
  const std::uint64_t offset = 8 + headerLength + entry.at("data_offsets")[0].get<std::uint64_t>();
  // Besides finding the element, this seek is required between reading and writing on the same
  // file stream.
  stream.seekp(static_cast<std::streamoff>(offset + index * size));
  stream.write(reinterpret_cast<const char*>(&bits), static_cast<std::streamsize>(size));
}

TEST(ModelLoadingTest, RefusesWeightsHoldingNaNOrInfinity) {
  struct Case {
    TestWeightType type;
    std::uint32_t bits;
    const char* mention;
  };
  // A value is non-finite when all its exponent bits are set: a non-zero mantissa makes it NaN, a
  // zero one infinity. For F16 the exponent mask is 0x7C00, so 0x7E00 is NaN and 0xFC00 is
  // negative infinity; the sign must not hide it. BF16 has the exponent layout of F32, hence
  // 0x7F80 against 0x7F800000.
  const Case cases[] = {
      {TestWeightType::f16, 0x7E00, "holds NaN at element 5"},
      {TestWeightType::f16, 0xFC00, "holds an infinite value at element 5"},
      {TestWeightType::bf16, 0x7FC0, "holds NaN at element 5"},
      {TestWeightType::bf16, 0x7F80, "holds an infinite value at element 5"},
      {TestWeightType::f32, 0x7FC00000, "holds NaN at element 5"},
      {TestWeightType::f32, 0xFF800000, "holds an infinite value at element 5"},
  };
  const auto folder = testing::freshFolder("nonfinite_weights") / "AudioEncoder.mlmodelc";
  for (const auto& c : cases) {
    auto o = tinyEncoder();
    o.weightType = c.type;
    // Writing the model again on each pass changes the element type and also removes the value
    // spoiled by the pass before.
    writeTestAudioEncoder(folder, o);
    spoilWeight(folder / "weights.safetensors", "blocks.0.attn.query.weight", 5, c.bits);
    SCOPED_TRACE(c.mention);
    expectLoadError(folder, ModelError::Kind::invalidWeights,
                    {"AudioEncoder", "tensor \"blocks.0.attn.query.weight\"", c.mention});
  }
}

TEST(ModelLoadingTest, NamesTheNonFiniteElementOfALargeTensorByItsOwnIndex) {
  // The embedding (51865 x 64 in F16: 6.6 MB) is checked a slice at a time.
  auto o = tinyEncoder();
  o.width = 64;
  // The cache must not be longer than the text context, or the load would fail with invalidModel
  // before this test could see its weight error.
  o.cacheLength = 4;
  o.textContext = 8;
  o.weightType = TestWeightType::f16;
  const auto folder = testing::freshFolder("nonfinite_large") / "TextDecoder.mlmodelc";
  writeTestTextDecoder(folder, o);
  // The tensor has 51865 * 64 = 3319360 elements, so this index is valid and far from the start.
  // An index counted from the beginning of a slice would come out smaller than the one the message
  // must show.
  constexpr std::size_t kFarElement = 3'000'001;
  constexpr std::uint32_t kInfinity = 0x7C00;
  spoilWeight(folder / "weights.safetensors", "token_embedding", kFarElement, kInfinity);
  expectLoadError(
      folder, ModelError::Kind::invalidWeights,
      {"TextDecoder", "tensor \"token_embedding\"", "holds an infinite value at element 3000001"});
}

TEST(ModelLoadingTest, ReadsAMatrixTransposedInEveryTypeAndAcrossCopySlices) {
  // The decoder holds its output projections and MLP down input-major. The embedding
  // (51865 x 64: 6.6 MB in F16, 13 MB in F32) is read a few whole rows of a slice at a time.
  using internal::SafetensorsFile;
  const auto folder = testing::freshFolder("transposed_read") / "TextDecoder.mlmodelc";
  for (auto type : {TestWeightType::f32, TestWeightType::f16, TestWeightType::bf16}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto o = tinyEncoder();
    o.width = 64;
    o.cacheLength = 4;
    o.textContext = 8;
    o.weightType = type;
    writeTestTextDecoder(folder, o);
    const SafetensorsFile file(folder / "weights.safetensors", "test");
    for (const char* name : {"blocks.0.mlp.2.weight", "token_embedding"}) {
      SCOPED_TRACE(name);
      const auto shape = file.tensors().at(name).shape;
      const internal::Tensor stored = file.read(name, shape);
      // Reads the same tensor a second time with rows and columns exchanged. The element at row r,
      // column c of the file, index r * shape[1] + c, must then be found at c * shape[0] + r.
      const internal::Tensor transposed =
          file.read(name, shape, SafetensorsFile::Layout::transposed, internal::Placement::packed);
      ASSERT_EQ(transposed.shape(), (std::vector<std::int64_t>{shape[1], shape[0]}));
      std::int64_t mismatches = 0;
      for (std::int64_t r = 0; r < shape[0]; ++r) {
        for (std::int64_t c = 0; c < shape[1]; ++c) {
          // Adding up the differences reports one failure per tensor, where a check per element
          // could report over three million for the embedding.
          mismatches +=
              stored.span().at(r * shape[1] + c) != transposed.span().at(c * shape[0] + r);
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
  // A bad element is named by its place in the file.
  constexpr std::size_t kFarElement = 3'000'001;
  // The last pass of the loop left BF16 weights in the folder, and 0x7FC0 is a NaN in that type.
  // The file is opened again below because the loop's reader ended with its pass.
  spoilWeight(folder / "weights.safetensors", "token_embedding", kFarElement, 0x7FC0);
  const SafetensorsFile file(folder / "weights.safetensors", "test");
  try {
    // Element 3000001 is row 46875, column 1 of the file, which the transposed tensor holds at 1 *
    // 51865 + 46875 = 98740. The message must give the file's index, not that one.
    file.read("token_embedding", file.tensors().at("token_embedding").shape,
              SafetensorsFile::Layout::transposed);
    ADD_FAILURE() << "no error";
  } catch (const ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("holds NaN at element 3000001"), std::string::npos)
        << e.what();
  }
}

TEST(ModelLoadingTest, RefusesADecoderCacheLongerThanItsTextContext) {
  // The cache length sizes the caches every step is handed; positions end at the text context.
  struct Case {
    std::int64_t cacheLength;
    bool loads;
  };
  const auto folder = testing::freshFolder("cache_length") / "TextDecoder.mlmodelc";
  // Covers both sides of the limit: a cache equal to the text context of 8 loads, 9 is one too
  // long, and 1048576 must be refused by the same check with the same message.
  for (const Case c : {Case{8, true}, Case{9, false}, Case{1 << 20, false}}) {
    SCOPED_TRACE(c.cacheLength);
    auto o = tinyEncoder();
    o.textContext = 8;
    o.cacheLength = c.cacheLength;
    writeTestTextDecoder(folder, o);
    if (c.loads) {
      EXPECT_NO_THROW(Model::load(folder));
    } else {
      expectLoadError(
          folder, ModelError::Kind::invalidModel,
          {"TextDecoder: model.json", "\"kv_cache_length\" (" + std::to_string(c.cacheLength) +
                                          ") must not exceed n_text_ctx (8)"});
    }
  }
}

TEST(ModelLoadingTest, ReportsModelJsonDefects) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> spoil;
    std::vector<std::string> mentions;
  };
  // Each edit makes one change to a valid model.json, and the mentions say what the message must
  // name. Setting the last output dimension to 5, for example, must be reported as [1, 8, 1, 5],
  // and 3 heads can't divide the width of 8.
  const Case cases[] = {
      {"feature of another element type",
       [](nlohmann::json& root) { root["inputs"][0]["type"] = "float32"; },
       {"AudioEncoder", "melspectrogram_features", "float32", "float16"}},
      {"feature of another shape",
       [](nlohmann::json& root) { root["outputs"][0]["shape"][3] = 5; },
       {"AudioEncoder", "encoder_output_embeds", "[1, 8, 1, 5]"}},
      {"missing feature",
       [](nlohmann::json& root) { root["outputs"] = nlohmann::json::array(); },
       {"AudioEncoder", "encoder_output_embeds", "missing"}},
      {"unknown element type",
       [](nlohmann::json& root) { root["inputs"][0]["type"] = "int8"; },
       {"melspectrogram_features", "int8"}},
      {"missing hyper-parameter",
       [](nlohmann::json& root) { root["hyperparameters"].erase("n_audio_head"); },
       {"AudioEncoder", "n_audio_head"}},
      {"width not divisible by heads",
       [](nlohmann::json& root) { root["hyperparameters"]["n_audio_head"] = 3; },
       {"AudioEncoder", "n_audio_head"}},
      {"unknown kind", [](nlohmann::json& root) { root["kind"] = "Vocoder"; }, {"Vocoder"}},
      {"missing hyper-parameters",
       [](nlohmann::json& root) { root.erase("hyperparameters"); },
       {"AudioEncoder", "hyperparameters"}},
      {"other format version",
       [](nlohmann::json& root) { root["format_version"] = 2; },
       {"AudioEncoder.mlmodelc", "format_version"}},
      {"missing weights type",
       [](nlohmann::json& root) { root.erase("weights_dtype"); },
       {"AudioEncoder", "weights_dtype"}},
      {"unknown weights type",
       [](nlohmann::json& root) { root["weights_dtype"] = "I8"; },
       {"AudioEncoder", "weights_dtype"}},
  };
  const auto folder = testing::freshFolder("features") / "AudioEncoder.mlmodelc";
  for (const auto& c : cases) {
    // A fresh folder for every case undoes the previous edit, so defects don't add up and hide one
    // another.
    writeTestAudioEncoder(folder, tinyEncoder());
    editModelJson(folder, c.spoil);
    SCOPED_TRACE(c.what);
    expectLoadError(folder, ModelError::Kind::invalidModel, c.mentions);
  }
  // Text that can't be parsed must also arrive as a ModelError of kind invalidModel; the JSON
  // library's own exception would escape expectLoadError.
  writeBytes(folder / "model.json", "not json");
  expectLoadError(folder, ModelError::Kind::invalidModel, {"AudioEncoder.mlmodelc", "model.json"});
}

// The encoder and the decoders read the size of their blocks by one rule, each from its own
// hyper-parameters: a defect names the model and the parameter it concerns.
TEST(ModelLoadingTest, ReportsBlockShapeDefectsByTheModelsOwnParameters) {
  struct Case {
    const char* kind;
    const char* key;
    int value;  // 0: the parameter is removed
    std::vector<std::string> mentions;
  };
  // A negative value isn't a removal: only 0 erases the key, while -8 is stored as it stands. The
  // mentions use the audio or text names of the parameters, so a shared check that reported the
  // wrong model's names would fail here.
  const Case cases[] = {
      {"AudioEncoder",
       "n_audio_layer",
       0,
       {"AudioEncoder", "missing hyper-parameter \"n_audio_layer\""}},
      {"AudioEncoder",
       "n_audio_head",
       3,
       {"AudioEncoder", "n_audio_state must be a multiple of n_audio_head"}},
      {"TextDecoder",
       "n_text_state",
       -8,
       {"TextDecoder", "\"n_text_state\" must be a positive integer"}},
      {"TextDecoder",
       "n_text_head",
       3,
       {"TextDecoder", "n_text_state must be a multiple of n_text_head"}},
      {"TextDecoderContextPrefill",
       "n_text_layer",
       0,
       {"TextDecoderContextPrefill", "missing hyper-parameter \"n_text_layer\""}},
      {"TextDecoderContextPrefill",
       "n_text_head",
       3,
       {"TextDecoderContextPrefill", "n_text_state must be a multiple of n_text_head"}},
  };
  const auto root = testing::freshFolder("block_shape");
  // The kind gives the folder its name and selects the writer. A kind matching none of the three
  // writes nothing, and the edit that follows would then fail to parse a missing file.
  const auto write = [&](const std::string& kind) {
    const auto folder = root / (kind + ".mlmodelc");
    if (kind == "AudioEncoder") writeTestAudioEncoder(folder, tinyEncoder());
    if (kind == "TextDecoder") writeTestTextDecoder(folder, tinyEncoder());
    if (kind == "TextDecoderContextPrefill") writeTestContextPrefill(folder, tinyEncoder());
    return folder;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.key);
    const auto folder = write(c.kind);
    // A width that is a multiple of the heads loads.
    editModelJson(folder, [](nlohmann::json& root) {
      auto& p = root["hyperparameters"];
      // The contains checks matter because operator[] on a mutable JSON object inserts an absent
      // key, which would give a text model an audio parameter and the reverse.
      if (p.contains("n_audio_head")) p["n_audio_head"] = 4;
      if (p.contains("n_text_head")) p["n_text_head"] = 4;
    });
    // Proves that the model is good before it's spoiled, so the error expected below can come only
    // from the second edit.
    EXPECT_NO_THROW(Model::load(folder));
    // This edit builds on the first, so the head count stays 4 unless the case replaces it. With
    // -8 as the width, -8 is still a multiple of 4, and only the check for a positive value can
    // refuse it.
    editModelJson(folder, [&](nlohmann::json& root) {
      if (c.value == 0) {
        root["hyperparameters"].erase(c.key);
      } else {
        root["hyperparameters"][c.key] = c.value;
      }
    });
    expectLoadError(folder, ModelError::Kind::invalidModel, c.mentions);
  }
}

TEST(ModelLoadingTest, AcceptsEveryWeightTypeAndDescribesFeatures) {
  for (auto type : {TestWeightType::f32, TestWeightType::f16, TestWeightType::bf16}) {
    auto o = tinyEncoder();
    o.weightType = type;
    const auto folder = testing::freshFolder("types") / "AudioEncoder.mlmodelc";
    writeTestAudioEncoder(folder, o);
    auto model = Model::load(folder);
    EXPECT_EQ(model->name(), "AudioEncoder");
    const auto& out =
        model->modelDescription().outputDescriptionsByName.at("encoder_output_embeds");
    EXPECT_EQ(out.multiArrayConstraint->shape, (std::vector<std::int64_t>{1, 8, 1, 4}));
    // The total must be a whole number of floats for all three file types, including those that
    // store two bytes per element.
    EXPECT_EQ(model->weightBytes() % sizeof(float), 0u);
  }
}

TEST(ModelPredictTest, ReportsBadInputArrays) {
  const auto folder = testing::freshFolder("inputs") / "AudioEncoder.mlmodelc";
  writeTestAudioEncoder(folder, tinyEncoder());
  auto model = Model::load(folder);
  struct Case {
    const char* what;
    DictionaryFeatureProvider inputs;
    const char* mention;
  };
  // The accepted input is a float16 array of shape [1, 4, 1, 8], and each row departs from it in
  // one way. One loaded model serves every case, as the refusal concerns the inputs alone.
  const Case cases[] = {
      {"missing", DictionaryFeatureProvider(), "is missing"},
      {"wrong type",
       DictionaryFeatureProvider(
           {{"melspectrogram_features", MultiArray({1, 4, 1, 8}, MultiArrayDataType::float32)}}),
       "element type float32"},
      {"wrong shape",
       DictionaryFeatureProvider(
           {{"melspectrogram_features", MultiArray({1, 4, 1, 9}, MultiArrayDataType::float16)}}),
       "[1, 4, 1, 9]"},
      {"not an array", DictionaryFeatureProvider({{"melspectrogram_features", FeatureValue(2.0)}}),
       "not a multi-array"},
      {"NaN",
       DictionaryFeatureProvider({{"melspectrogram_features",
                                   [] {
                                     MultiArray a({1, 4, 1, 8}, MultiArrayDataType::float16);
                                     // Type and shape are right here, so only a look at the values
                                     // can refuse the array. One NaN among the 32 elements must be
                                     // enough.
                                     a.setValue(5, std::nan(""));
                                     return a;
                                   }()}}),
       "NaN"},
  };
  for (const auto& c : cases) {
    try {
      model->predict(c.inputs);
      ADD_FAILURE() << c.what;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), ModelError::Kind::invalidInput) << c.what;
      EXPECT_NE(std::string(e.what()).find("melspectrogram_features"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mention), std::string::npos) << e.what();
    }
  }
}

TEST(ModelFolderTest, WritesTheFullFolderWithTokenizerLayouts) {
  for (bool english : {false, true}) {
    auto o = tinyEncoder();
    o.englishOnly = english;
    o.audioFrames = 1500;
    const auto folder = testing::freshFolder(english ? "folder_en" : "folder_multi");
    writeTestModelFolder(folder, o);
    for (const char* name :
         {"MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"}) {
      auto model = Model::load(folder / (std::string(name) + ".mlmodelc"));
      EXPECT_EQ(model->name(), name);
    }
    auto decoder = Model::load(folder / "TextDecoder.mlmodelc");
    // The third dimension of the logits is the vocabulary size, which is one smaller in the
    // English-only layout.
    EXPECT_EQ(decoder->modelDescription()
                  .outputDescriptionsByName.at("logits")
                  .multiArrayConstraint->shape[2],
              english ? 51864 : 51865);
    std::ifstream in(folder / "tokenizer.json");
    const auto tokenizer = nlohmann::json::parse(in);
    const auto& vocab = tokenizer["model"]["vocab"];
    const auto v = testVocabulary(english);
    // JSON keys are unique, so an equal count also shows that no two tokens were written under the
    // same text.
    EXPECT_EQ(vocab.size(), static_cast<std::size_t>(v.size));
    EXPECT_EQ(vocab["<|endoftext|>"], english ? 50256 : 50257);
    EXPECT_EQ(vocab["<|transcribe|>"], english ? 50358 : 50359);
    EXPECT_EQ(vocab["<|0.00|>"], english ? 50363 : 50364);
    // The timestamps close the vocabulary. With 51865 entries the last id is 51864, which is 1500
    // above <|0.00|> at 50364, so the ids advance in steps of 0.02 seconds. The English layout
    // keeps the same distance with every id one lower.
    EXPECT_EQ(vocab["<|30.00|>"], v.size - 1);
    // The last language sits directly before the translate token, so one language more or less
    // would shift the ids that follow.
    EXPECT_EQ(vocab["<|su|>"], v.translate - 1);
    // Absence is tested with contains because vocab is const, and operator[] on a const JSON
    // object requires the key to exist.
    EXPECT_FALSE(vocab.contains("<|yue|>"));
    std::ifstream config(folder / "tokenizer_config.json");
    EXPECT_EQ(nlohmann::json::parse(config)["tokenizer_class"], "VevaderTokenizer");
  }
}

}  // namespace
}  // namespace ml
