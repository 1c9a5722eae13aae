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

struct Product {
  dnnl::matmul::primitive_desc descriptor;
  dnnl::matmul primitive;
};

// (rows, n, k)
using ProductKey = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

// Primitives are built once per shape (a few dozen per model) and shared by all threads:
// executing one is thread-safe, and the scratchpad is the caller's.
class ProductCache {
 public:
  const Product& get(std::int64_t rows, std::int64_t n, std::int64_t k,
                     const dnnl::memory::desc& weights) {
    const ProductKey key{rows, n, k};
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = products_.find(key);
    if (it != products_.end()) return it->second;
    const dnnl::memory::desc a({rows, k}, DataType::bf16, Tag::ab);
    const dnnl::memory::desc c({rows, n}, DataType::f32, Tag::ab);
    dnnl::primitive_attr attributes;
    attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    dnnl::matmul::primitive_desc descriptor(dnnl::matmul::desc(a, weights, c), attributes,
                                            cpuEngine());
    return products_.emplace(key, Product{descriptor, dnnl::matmul(descriptor)}).first->second;
  }

  // The blocked layout the library prefers for B [k x n].
  dnnl::memory::desc weightsLayout(std::int64_t n, std::int64_t k) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::pair{n, k};
    auto it = layouts_.find(key);
    if (it != layouts_.end()) return it->second;
    const dnnl::memory::desc a({kBf16RowBlock, k}, DataType::bf16, Tag::ab);
    const dnnl::memory::desc b({k, n}, DataType::bf16, Tag::any);
    const dnnl::memory::desc c({kBf16RowBlock, n}, DataType::f32, Tag::ab);
    dnnl::matmul::primitive_desc descriptor(dnnl::matmul::desc(a, b, c), cpuEngine());
    return layouts_.emplace(key, descriptor.weights_desc()).first->second;
  }

 private:
  std::mutex mutex_;
  std::map<ProductKey, Product> products_;
  std::map<std::pair<std::int64_t, std::int64_t>, dnnl::memory::desc> layouts_;
};

ProductCache& productCache() {
  static ProductCache cache;
  return cache;
}

// Per-thread buffers of the calling thread: A in bf16, C when the product is not written in
// place, and the primitive's scratchpad. Each grows to the largest product the thread ran.
struct ThreadBuffers {
  Buffer<std::uint16_t> a;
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

struct Bf16Operand::State {
  std::int64_t n = 0, k = 0;
  dnnl::memory::desc layout;
  Buffer<std::uint8_t> storage;  // ours, not the library's: see buffer.h
  dnnl::memory memory;
};

namespace {

// A blocked operand for B [k x n], in storage placed as asked.
std::shared_ptr<Bf16Operand::State> blockedState(std::int64_t n, std::int64_t k,
                                                 Placement placement) {
  auto state = std::make_shared<Bf16Operand::State>();
  state->n = n;
  state->k = k;
  state->layout = productCache().weightsLayout(n, k);
  state->storage = Buffer<std::uint8_t>(state->layout.get_size(), placement);
  state->memory = dnnl::memory(state->layout, cpuEngine(), state->storage.data());
  return state;
}

// Reorders plain bf16 B (`plainLayout`) into the state's blocked layout.
void reorderInto(Bf16Operand::State& state, Buffer<std::uint16_t>& plain, Tag plainLayout) {
  runOnCallingThread();
  dnnl::memory source({{state.k, state.n}, DataType::bf16, plainLayout}, cpuEngine(), plain.data());
  dnnl::stream stream(cpuEngine());
  dnnl::reorder(source, state.memory).execute(stream, source, state.memory);
  stream.wait();
}

}  // namespace

Bf16Operand Bf16Operand::fromWeight(StoredSpan w, std::int64_t n, std::int64_t k) {
  Buffer<std::uint16_t> plain(static_cast<std::size_t>(n * k));
  storedToBf16(w, n * k, plain.data());
  Bf16Operand operand;
  operand.state_ = blockedState(n, k, Placement::bySize);
  reorderInto(*operand.state_, plain, Tag::ba);
  return operand;
}

void Bf16Operand::fill(const float* b, std::int64_t n, std::int64_t k, std::int64_t ld,
                       bool transposed) {
  const std::int64_t rows = transposed ? n : k;
  const std::int64_t columns = transposed ? k : n;
  Buffer<std::uint16_t> plain(static_cast<std::size_t>(n * k));
  for (std::int64_t r = 0; r < rows; ++r)
    toBf16Row(b + r * ld, plain.data() + r * columns, columns);
  if (!state_ || state_->n != n || state_->k != k) {
    state_ = blockedState(n, k, Placement::mapped);
  }
  reorderInto(*state_, plain, transposed ? Tag::ba : Tag::ab);
}

void Bf16Operand::multiply(std::int64_t rows, const float* a, std::int64_t lda, float* c,
                           std::int64_t ldc, bool accumulate) const {
  runOnCallingThread();
  const std::int64_t n = state_->n, k = state_->k;
  ThreadBuffers& buffers = threadBuffers();
  std::uint16_t* staged = atLeast(buffers.a, static_cast<std::size_t>(rows * k));
  for (std::int64_t r = 0; r < rows; ++r) toBf16Row(a + r * lda, staged + r * k, k);
  // The library's fast kernels take a plain product into contiguous rows; sums and row
  // pitches are applied here (with them it picked a far slower path).
  const bool direct = !accumulate && ldc == n;
  float* target = direct ? c : atLeast(buffers.c, static_cast<std::size_t>(rows * n));
  const Product& product = productCache().get(rows, n, k, state_->layout);
  const auto scratchBytes = product.descriptor.scratchpad_desc().get_size();
  std::uint8_t* scratchpad = atLeast(buffers.scratchpad, scratchBytes);
  const dnnl::engine& engine = cpuEngine();
  dnnl::memory source(product.descriptor.src_desc(), engine, staged);
  dnnl::memory destination(product.descriptor.dst_desc(), engine, target);
  dnnl::memory scratchpadMemory(product.descriptor.scratchpad_desc(), engine, scratchpad);
  thread_local dnnl::stream stream(cpuEngine());
  product.primitive.execute(stream, {{DNNL_ARG_SRC, source},
                                     {DNNL_ARG_WEIGHTS, state_->memory},
                                     {DNNL_ARG_DST, destination},
                                     {DNNL_ARG_SCRATCHPAD, scratchpadMemory}});
  stream.wait();
  if (direct) return;
  for (std::int64_t r = 0; r < rows; ++r) {
    float* out = c + r * ldc;
    const float* in = target + r * n;
    for (std::int64_t j = 0; j < n; ++j) {
      out[j] = accumulate ? out[j] + in[j] : in[j];
    }
  }
}

ProductPrecision productPrecision() {
  return chosen().load(std::memory_order_relaxed);
}

void setProductPrecision(ProductPrecision precision) {
  chosen().store(supported() ? precision : ProductPrecision::fp32, std::memory_order_relaxed);
}

}  // namespace ml::internal
