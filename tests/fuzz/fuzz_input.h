// Reads a fuzz input as a stream of little fixed-size values. Past the end it
// yields zeros, so every input decodes to some program of operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace ormelin::fuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }

    template <typename T>
    T take() {
        static_assert(std::is_trivially_copyable_v<T>, "only plain values are read");
        T value{};
        const std::size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
        if (n != 0) std::memcpy(&value, data_, n);
        data_ += n;
        size_ -= n;
        return value;
    }

    // A value in [0, bound), bound > 0.
    std::uint32_t below(std::uint32_t bound) { return take<std::uint16_t>() % bound; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace ormelin::fuzz
