#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace audrel {

// Bounded FIFO that drops its oldest elements when full. A ring over storage reserved at construction:
// no allocation on append, one per multi-element pop into a new array, none into a reused one. Not locked: one owner at a time.
template <class T>
class CircularBuffer {
public:
    // A ring that can hold nothing has no slot to wrap around: refused rather than left to divide by zero.
    explicit CircularBuffer(std::int64_t capacity) : storage_(checkedCapacity(capacity)) {}

    std::int64_t capacity() const { return static_cast<std::int64_t>(storage_.size()); }
    std::int64_t count() const { return static_cast<std::int64_t>(count_); }
    bool isFull() const { return count_ == storage_.size(); }

    void append(const T& element) {
        if (isFull()) dropFront(1);
        storage_[index(count_)] = element;
        ++count_;
    }

    // Keeps the newest `capacity` elements of the old contents followed by `elements`.
    void append(std::span<const T> elements) {
        if (elements.size() > storage_.size()) elements = elements.last(storage_.size());
        const std::size_t n = elements.size();
        if (count_ + n > storage_.size()) dropFront(count_ + n - storage_.size());
        const std::size_t tail = index(count_);
        const std::size_t first = std::min(n, storage_.size() - tail);
        std::copy_n(elements.begin(), first, storage_.begin() + tail);
        std::copy(elements.begin() + first, elements.end(), storage_.begin());
        count_ += n;
    }

    std::optional<T> pop() {
        if (count_ == 0) return std::nullopt;
        T front = std::move(storage_[head_]);
        dropFront(1);
        return front;
    }

    // The `count` oldest elements, oldest first; nothing (and nothing removed) when fewer are held.
    std::optional<std::vector<T>> pop(std::int64_t count) {
        std::vector<T> out;
        if (!pop(count, out)) return std::nullopt;
        return out;
    }

    // The same into `out` (its storage reused); false, with `out` untouched, when fewer are held.
    bool pop(std::int64_t count, std::vector<T>& out) {
        if (count < 0 || count > this->count()) return false;
        const auto n = static_cast<std::size_t>(count);
        out.resize(n);
        const std::size_t first = std::min(n, storage_.size() - head_);
        std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
        std::copy_n(storage_.begin(), n - first, out.begin() + static_cast<std::ptrdiff_t>(first));
        dropFront(n);
        return true;
    }

private:
    static std::size_t checkedCapacity(std::int64_t capacity) {
        if (capacity < 1)
            throw std::invalid_argument("CircularBuffer capacity must be at least 1, not " + std::to_string(capacity));
        return static_cast<std::size_t>(capacity);
    }
    std::size_t index(std::size_t offset) const { return (head_ + offset) % storage_.size(); }
    void dropFront(std::size_t n) {
        head_ = count_ == n ? 0 : index(n);
        count_ -= n;
    }

    std::vector<T> storage_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace audrel
