#pragma once
// A bounded queue between tasks: blocking send, non-blocking try_send, blocking receive,
// and receives that also wake on a stop request.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zv {

template <typename T>
class Channel {
public:
    explicit Channel(size_t capacity) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits while the queue is full. A capacity of 0 behaves as capacity 1 here.
    void send(T value) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return items_.size() < std::max<size_t>(capacity_, 1); });
        items_.push_back(std::move(value));
        notEmpty_.notify_one();
    }

    // Waits while the queue is full; false (the value is dropped) when the stop came first.
    bool send(T value, std::stop_token stop) {
        std::unique_lock lock(mu_);
        if (!notFull_.wait(lock, stop, [&] { return items_.size() < std::max<size_t>(capacity_, 1); }))
            return false;
        items_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    // Never waits; false when the queue is full (the value is dropped).
    bool try_send(T value) {
        std::lock_guard lock(mu_);
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(value));
        notEmpty_.notify_one();
        return true;
    }

    T receive() {
        std::unique_lock lock(mu_);
        notEmpty_.wait(lock, [&] { return !items_.empty(); });
        return popLocked();
    }

    // Empty when the stop was requested first.
    std::optional<T> receive(std::stop_token stop) {
        std::unique_lock lock(mu_);
        if (!notEmpty_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
        return popLocked();
    }

    // Never waits; empty when the queue is.
    std::optional<T> try_receive() {
        std::lock_guard lock(mu_);
        if (items_.empty()) return std::nullopt;
        return popLocked();
    }

    size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    size_t capacity() const { return capacity_; }

private:
    T popLocked() {
        T v = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return v;
    }

    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable_any notEmpty_;
    std::condition_variable_any notFull_;
    std::deque<T> items_;
};

}  // namespace zv
