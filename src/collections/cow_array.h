#pragma once
// CowArray<T>: a contiguous array with copy-on-write sharing, the element storage of the
// ordered collections. Copies share one std::vector; the first mutation through a shared
// copy clones it. An empty array holds no allocation at all.
//
//   CowArray<int> a; a.mutate().push_back(1);
//   CowArray<int> b = a;      // shares a's vector
//   b.mutate().push_back(2);  // b clones first; a still holds [1]

#include <memory>
#include <utility>
#include <vector>

namespace collections::internal {

template <typename T>
class CowArray {
 public:
  CowArray() = default;
  explicit CowArray(std::vector<T> values) {
    if (!values.empty()) data_ = std::make_shared<std::vector<T>>(std::move(values));
  }

  const std::vector<T>& get() const { return data_ ? *data_ : kEmpty; }

  // The array, unshared first.
  std::vector<T>& mutate() {
    if (!data_) {
      data_ = std::make_shared<std::vector<T>>();
    } else if (data_.use_count() != 1) {
      data_ = std::make_shared<std::vector<T>>(*data_);
    }
    return *data_;
  }

  // Moves the array out when unshared, copies it otherwise; this array becomes empty.
  std::vector<T> take() {
    std::vector<T> result;
    if (data_) result = data_.use_count() == 1 ? std::move(*data_) : *data_;
    data_.reset();
    return result;
  }

  void assign(std::vector<T> values) { *this = CowArray(std::move(values)); }
  void reset() { data_.reset(); }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool isUnique() const { return !data_ || data_.use_count() == 1; }
  const void* identity() const { return data_.get(); }

 private:
  // Constant-initialised, so reading it needs no first-use check.
  static constinit inline const std::vector<T> kEmpty{};
  std::shared_ptr<std::vector<T>> data_;
};

}  // namespace collections::internal
