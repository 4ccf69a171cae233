#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include <QByteArray>

namespace orv {

// Overwrites bytes with zeros through writes the compiler may not drop.
void cleanseMemory(void* data, std::size_t size) noexcept;

// Overwrites every byte of a non-empty array with zeros; for temporaries holding keys or plaintext.
void wipeByteArray(QByteArray& bytes) noexcept;

// An owning byte buffer for secrets: the bytes in use are wiped before the storage is released or
// replaced. The allocator is a parameter so tests can watch what is released.
template <typename Allocator = std::allocator<char>>
class BasicSecureBytes {
public:
    BasicSecureBytes() = default;
    explicit BasicSecureBytes(const Allocator& allocator) : allocator_(allocator) {}
    explicit BasicSecureBytes(const QByteArray& bytes, const Allocator& allocator = Allocator())
        : allocator_(allocator) {
        assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    BasicSecureBytes(const char* data, std::size_t size, const Allocator& allocator = Allocator())
        : allocator_(allocator) {
        assign(data, size);
    }
    BasicSecureBytes(const BasicSecureBytes& other) : allocator_(other.allocator_) {
        assign(other.data(), other.size());
    }
    BasicSecureBytes(BasicSecureBytes&& other) noexcept
        : allocator_(other.allocator_),
          begin_(std::exchange(other.begin_, nullptr)),
          end_(std::exchange(other.end_, nullptr)),
          capacity_(std::exchange(other.capacity_, nullptr)) {}
    BasicSecureBytes& operator=(const BasicSecureBytes& other) {
        if (this != &other) {
            BasicSecureBytes copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    BasicSecureBytes& operator=(BasicSecureBytes&& other) noexcept {
        if (this == &other) return *this;
        release();
        begin_ = std::exchange(other.begin_, nullptr);
        end_ = std::exchange(other.end_, nullptr);
        capacity_ = std::exchange(other.capacity_, nullptr);
        return *this;
    }
    ~BasicSecureBytes() { release(); }

    const char* data() const { return begin_; }
    char* data() { return begin_; }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(begin_); }
    std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
    bool empty() const { return begin_ == end_; }

    void append(const char* data, std::size_t size) {
        if (size == 0) return;
        const std::size_t used = this->size();
        if (used + size > static_cast<std::size_t>(capacity_ - begin_)) {
            BasicSecureBytes grown(allocator_);
            grown.reserveExact(std::max(used + size, used * 2));
            if (used != 0) std::copy(begin_, end_, grown.begin_);
            grown.end_ = grown.begin_ + used;
            *this = std::move(grown);
        }
        std::copy(data, data + size, end_);
        end_ += size;
    }
    void append(const QByteArray& bytes) {
        append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    // Wipes and releases the bytes; the buffer is empty afterwards.
    void clear() noexcept { release(); }

    // A copy as a QByteArray: the caller owns wiping it (wipeByteArray).
    QByteArray toByteArray() const { return QByteArray(begin_, static_cast<qsizetype>(size())); }

    friend bool operator==(const BasicSecureBytes& a, const BasicSecureBytes& b) {
        return a.size() == b.size() && std::equal(a.begin_, a.end_, b.begin_);
    }

private:
    void assign(const char* data, std::size_t size) {
        if (size == 0) return;
        reserveExact(size);
        std::copy(data, data + size, begin_);
        end_ = begin_ + size;
    }
    void reserveExact(std::size_t capacity) {
        begin_ = std::allocator_traits<Allocator>::allocate(allocator_, capacity);
        end_ = begin_;
        capacity_ = begin_ + capacity;
    }
    void release() noexcept {
        if (begin_ == nullptr) return;
        cleanseMemory(begin_, size());
        end_ = begin_;
        std::allocator_traits<Allocator>::deallocate(allocator_, begin_,
                                                     static_cast<std::size_t>(capacity_ - begin_));
        begin_ = end_ = capacity_ = nullptr;
    }

    [[no_unique_address]] Allocator allocator_{};
    char* begin_ = nullptr;
    char* end_ = nullptr;
    char* capacity_ = nullptr;
};

using SecureBytes = BasicSecureBytes<>;

}  // namespace orv
