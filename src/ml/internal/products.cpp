#include "ml/internal/products.h"

#include <immintrin.h>
#include <omp.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <oneapi/dnnl/dnnl.hpp>
#include <tuple>
#include <unordered_map>

#include "ml/internal/buffer.h"

namespace ml::internal {

namespace {

using Dims = dnnl::memory::dims;
using DataType = dnnl::memory::data_type;
using Tag = dnnl::memory::format_tag;

constexpr int kBfloat16Shift = 16;
constexpr std::uint32_t kRoundingBias = 0x7FFF;  // round to nearest even on the low half
constexpr int kLanes = 16;

bool supported() {
  static const bool value = __builtin_cpu_supports("avx512bf16") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl");
  return value;
}

std::atomic<ProductPrecision>& chosen() {
  static std::atomic<ProductPrecision> precision{supported() ? ProductPrecision::bf16
                                                             : ProductPrecision::fp32};
  return precision;
}

dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// fp32 -> bf16, rounding to nearest even (inputs are finite: NaN is refused at the door).
std::uint16_t toBf16(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return static_cast<std::uint16_t>((bits + kRoundingBias + ((bits >> kBfloat16Shift) & 1)) >>
                                    kBfloat16Shift);
}

[[gnu::target("avx512f,avx512bf16,avx512bw,avx512vl")]] void toBf16Row(const float* in,
                                                                       std::uint16_t* out,
                                                                       std::int64_t n) {
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m256bh packed = _mm512_cvtneps_pbh(_mm512_loadu_ps(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), (__m256i)packed);
  }
  for (; i < n; ++i) out[i] = toBf16(in[i]);
}

// A stored row as bf16 (F16 and F32 through fp32; BF16 as it is).
void storedToBf16(StoredSpan w, std::int64_t n, std::uint16_t* out) {
  if (w.type() == TensorType::bf16) {
    std::memcpy(out, w.data(), static_cast<std::size_t>(n) * sizeof(std::uint16_t));
    return;
  }
  constexpr std::int64_t kSlice = 256;
  float slice[kSlice];
  for (std::int64_t i = 0; i < n; i += kSlice) {
    const std::int64_t count = std::min(kSlice, n - i);
    w.toFloat(i, count, slice);
    toBf16Row(slice, out + i, count);
  }
}

DataType dataType(ProductPrecision precision) {
  return precision == ProductPrecision::bf16 ? DataType::bf16 : DataType::f32;
}

struct Product {
  dnnl::matmul::primitive_desc descriptor;
  dnnl::matmul primitive;
};

// (rows, n, k, precision, bias, GELU, sum)
using ProductKey =
    std::tuple<std::int64_t, std::int64_t, std::int64_t, ProductPrecision, bool, bool, bool>;
using LayoutKey = std::tuple<std::int64_t, std::int64_t, ProductPrecision>;

// Primitives are built once per shape (a few dozen per model) and shared by all threads:
// executing one is thread-safe, and the scratchpad is the caller's.
class ProductCache {
 public:
  const Product& get(std::int64_t rows, std::int64_t n, std::int64_t k, ProductPrecision precision,
                     const dnnl::memory::desc& weights, bool bias, bool gelu, bool sum) {
    const ProductKey key{rows, n, k, precision, bias, gelu, sum};
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = products_.find(key);
    if (it != products_.end()) return it->second;
    const dnnl::memory::desc a({rows, k}, dataType(precision), Tag::ab);
    const dnnl::memory::desc c({rows, n}, DataType::f32, Tag::ab);
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::post_ops post;
    if (gelu) post.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
    if (sum) post.append_sum(1.0f);
    attributes.set_post_ops(post);
    const auto desc =
        bias ? dnnl::matmul::desc(a, weights, biasLayout(n), c) : dnnl::matmul::desc(a, weights, c);
    dnnl::matmul::primitive_desc descriptor(desc, attributes, cpuEngine());
    return products_.emplace(key, Product{descriptor, dnnl::matmul(descriptor)}).first->second;
  }

  static dnnl::memory::desc biasLayout(std::int64_t n) {
    return dnnl::memory::desc({1, n}, DataType::f32, Tag::ab);
  }

  // The blocked layout the library prefers for B [k x n].
  dnnl::memory::desc weightsLayout(std::int64_t n, std::int64_t k, ProductPrecision precision) {
    std::lock_guard<std::mutex> lock(mutex_);
    const LayoutKey key{n, k, precision};
    auto it = layouts_.find(key);
    if (it != layouts_.end()) return it->second;
    const DataType type = dataType(precision);
    const dnnl::memory::desc a({kBf16RowBlock, k}, type, Tag::ab);
    const dnnl::memory::desc b({k, n}, type, Tag::any);
    const dnnl::memory::desc c({kBf16RowBlock, n}, DataType::f32, Tag::ab);
    dnnl::matmul::primitive_desc descriptor(dnnl::matmul::desc(a, b, c), cpuEngine());
    return layouts_.emplace(key, descriptor.weights_desc()).first->second;
  }

 private:
  std::mutex mutex_;
  std::map<ProductKey, Product> products_;
  std::map<LayoutKey, dnnl::memory::desc> layouts_;
};

ProductCache& productCache() {
  static ProductCache cache;
  return cache;
}

// Per-thread buffers of the calling thread: A staged (as bf16, or fp32 rows made contiguous),
// C when the product is not written in place, and the primitive's scratchpad. Each grows to
// the largest product the thread ran.
struct ThreadBuffers {
  Buffer<std::uint16_t> a;
  FloatBuffer aFloat;
  FloatBuffer c;
  Buffer<std::uint8_t> scratchpad;
};

template <typename T>
T* atLeast(Buffer<T>& buffer, std::size_t count) {
  if (buffer.size() < count) buffer = Buffer<T>(count);
  return buffer.data();
}

ThreadBuffers& threadBuffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

// The library's loops run on the calling thread: our pools already split the work.
void runOnCallingThread() {
  thread_local const bool once = [] {
    omp_set_num_threads(1);
    return true;
  }();
  (void)once;
}

}  // namespace

struct ProductOperand::State {
  std::int64_t n = 0, k = 0;
  ProductPrecision precision = ProductPrecision::fp32;
  dnnl::memory::desc layout;
  Buffer<std::uint8_t> storage;  // ours, not the library's (see buffer.h); or the caller's
  dnnl::memory memory;
};

namespace {

// A blocked operand for B [k x n], in `storage` when given, else in its own.
std::shared_ptr<ProductOperand::State> blockedState(std::int64_t n, std::int64_t k,
                                                    ProductPrecision precision,
                                                    void* storage = nullptr) {
  auto state = std::make_shared<ProductOperand::State>();
  state->n = n;
  state->k = k;
  state->precision = precision;
  state->layout = productCache().weightsLayout(n, k, precision);
  if (storage == nullptr) {
    state->storage = Buffer<std::uint8_t>(state->layout.get_size());
    storage = state->storage.data();
  }
  state->memory = dnnl::memory(state->layout, cpuEngine(), storage);
  return state;
}

// Reorders plain B (`plainLayout`, of the state's type) into the state's blocked layout.
void reorderInto(ProductOperand::State& state, void* plain, Tag plainLayout) {
  runOnCallingThread();
  dnnl::memory source({{state.k, state.n}, dataType(state.precision), plainLayout}, cpuEngine(),
                      plain);
  dnnl::stream stream(cpuEngine());
  dnnl::reorder(source, state.memory).execute(stream, source, state.memory);
  stream.wait();
}

}  // namespace

ProductOperand ProductOperand::fromWeight(StoredSpan w, std::int64_t n, std::int64_t k,
                                          ProductPrecision precision) {
  ProductOperand operand;
  operand.state_ = blockedState(n, k, precision);
  const auto count = static_cast<std::size_t>(n * k);
  if (precision == ProductPrecision::bf16) {
    Buffer<std::uint16_t> plain(count);
    storedToBf16(w, n * k, plain.data());
    reorderInto(*operand.state_, plain.data(), Tag::ba);
  } else if (w.type() == TensorType::f32) {
    reorderInto(*operand.state_, const_cast<void*>(w.data()), Tag::ba);  // only read
  } else {
    FloatBuffer plain(count);
    w.toFloat(0, n * k, plain.data());
    reorderInto(*operand.state_, plain.data(), Tag::ba);
  }
  return operand;
}

std::size_t ProductOperand::storageBytes(std::int64_t n, std::int64_t k,
                                         ProductPrecision precision) {
  return productCache().weightsLayout(n, k, precision).get_size();
}

void ProductOperand::fill(const float* b, std::int64_t n, std::int64_t k, std::int64_t ld,
                          bool transposed, ProductPrecision precision, void* storage) {
  const std::int64_t rows = transposed ? n : k;
  const std::int64_t columns = transposed ? k : n;
  if (!state_ || state_->n != n || state_->k != k || state_->precision != precision ||
      state_->memory.get_data_handle() != storage) {
    state_ = blockedState(n, k, precision, storage);
  }
  const Tag layout = transposed ? Tag::ba : Tag::ab;
  if (precision == ProductPrecision::bf16) {
    // Rounded in the thread's staging block (for the encoder's heads no larger than its
    // products' rows made it): a pass refills an operand per head and layer, unallocated.
    std::uint16_t* plain = atLeast(threadBuffers().a, static_cast<std::size_t>(n * k));
    for (std::int64_t r = 0; r < rows; ++r) toBf16Row(b + r * ld, plain + r * columns, columns);
    reorderInto(*state_, plain, layout);
    return;
  }
  // fp32 rows with their pitch go to the reorder as they are.
  runOnCallingThread();
  const dnnl::memory::dims strides =
      transposed ? dnnl::memory::dims{1, ld} : dnnl::memory::dims{ld, 1};
  dnnl::memory source({{k, n}, DataType::f32, strides}, cpuEngine(), const_cast<float*>(b));
  dnnl::stream stream(cpuEngine());
  dnnl::reorder(source, state_->memory).execute(stream, source, state_->memory);
  stream.wait();
}

ProductPrecision ProductOperand::precision() const {
  return state_->precision;
}

std::size_t ProductOperand::bytes() const {
  return state_ ? state_->layout.get_size() : 0;
}

namespace {

// C = epilogue(A · B) for A staged as the library takes it (contiguous rows, the operand's
// type).
void execute(const ProductOperand::State& state, std::int64_t rows, void* staged, float* c,
             std::int64_t ldc, const ProductOperand::Epilogue& epilogue) {
  const std::int64_t n = state.n, k = state.k;
  ThreadBuffers& buffers = threadBuffers();
  // The library's fast kernels take contiguous rows (with a row pitch it picked a far slower
  // path): other pitches are written through a block of the thread's own, summed here.
  const bool direct = ldc == n;
  float* target = direct ? c : atLeast(buffers.c, static_cast<std::size_t>(rows * n));
  const Product& product =
      productCache().get(rows, n, k, state.precision, state.layout, epilogue.bias != nullptr,
                         epilogue.gelu, direct && epilogue.accumulate);
  const auto scratchBytes = product.descriptor.scratchpad_desc().get_size();
  std::uint8_t* scratchpad = atLeast(buffers.scratchpad, scratchBytes);
  const dnnl::engine& engine = cpuEngine();
  dnnl::memory source(product.descriptor.src_desc(), engine, staged);
  dnnl::memory destination(product.descriptor.dst_desc(), engine, target);
  dnnl::memory scratchpadMemory(product.descriptor.scratchpad_desc(), engine, scratchpad);
  std::unordered_map<int, dnnl::memory> arguments{{DNNL_ARG_SRC, source},
                                                  {DNNL_ARG_WEIGHTS, state.memory},
                                                  {DNNL_ARG_DST, destination},
                                                  {DNNL_ARG_SCRATCHPAD, scratchpadMemory}};
  if (epilogue.bias != nullptr) {
    arguments.emplace(DNNL_ARG_BIAS, dnnl::memory(ProductCache::biasLayout(n), engine,
                                                  const_cast<float*>(epilogue.bias)));
  }
  thread_local dnnl::stream stream(cpuEngine());
  product.primitive.execute(stream, arguments);
  stream.wait();
  if (direct) return;
  for (std::int64_t r = 0; r < rows; ++r) {
    float* out = c + r * ldc;
    const float* in = target + r * n;
    if (epilogue.accumulate) {
      for (std::int64_t j = 0; j < n; ++j) out[j] += in[j];
    } else {
      std::memcpy(out, in, static_cast<std::size_t>(n) * sizeof(float));
    }
  }
}

}  // namespace

void ProductOperand::multiply(std::int64_t rows, const float* a, std::int64_t lda, float* c,
                              std::int64_t ldc, bool accumulate) const {
  Epilogue epilogue;
  epilogue.accumulate = accumulate;
  multiply(rows, a, lda, c, ldc, epilogue);
}

void ProductOperand::multiply(std::int64_t rows, const float* a, std::int64_t lda, float* c,
                              std::int64_t ldc, const Epilogue& epilogue) const {
  runOnCallingThread();
  const std::int64_t k = state_->k;
  ThreadBuffers& buffers = threadBuffers();
  void* staged = nullptr;
  if (state_->precision == ProductPrecision::bf16) {
    std::uint16_t* rounded = atLeast(buffers.a, static_cast<std::size_t>(rows * k));
    for (std::int64_t r = 0; r < rows; ++r) toBf16Row(a + r * lda, rounded + r * k, k);
    staged = rounded;
  } else if (lda != k) {
    float* packed = atLeast(buffers.aFloat, static_cast<std::size_t>(rows * k));
    for (std::int64_t r = 0; r < rows; ++r) {
      std::memcpy(packed + r * k, a + r * lda, static_cast<std::size_t>(k) * sizeof(float));
    }
    staged = packed;
  } else {
    staged = const_cast<float*>(a);  // only read
  }
  execute(*state_, rows, staged, c, ldc, epilogue);
}

void ProductOperand::multiplyRounded(std::int64_t rows, const std::uint16_t* a, float* c,
                                     std::int64_t ldc, const Epilogue& epilogue) const {
  runOnCallingThread();
  execute(*state_, rows, const_cast<std::uint16_t*>(a), c, ldc, epilogue);  // only read
}

ProductPrecision productPrecision() {
  return chosen().load(std::memory_order_relaxed);
}

void setProductPrecision(ProductPrecision precision) {
  chosen().store(supported() ? precision : ProductPrecision::fp32, std::memory_order_relaxed);
}

}  // namespace ml::internal
