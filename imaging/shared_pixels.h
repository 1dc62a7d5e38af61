#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace varnolde {

// A block of pixel memory that the display server can map too. On Linux it is a memory file whose
// descriptor the X server is handed, so a shown frame is read from the very pages the frame loop
// filled; elsewhere, or where no memory file can be made, it is plain memory. The block starts on
// a page boundary. Move-only.
class SharedPixels {
public:
    SharedPixels() = default;
    explicit SharedPixels(std::size_t bytes); // throws std::bad_alloc
    ~SharedPixels();
    SharedPixels(SharedPixels&& other) noexcept;
    SharedPixels& operator=(SharedPixels&& other) noexcept;
    SharedPixels(const SharedPixels&) = delete;
    SharedPixels& operator=(const SharedPixels&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void free();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    int fd_ = -1;
};

// What another process needs to map the block that holds some pixels: the block's descriptor (valid
// while the block lives), a serial that no other block of this process ever has, and where the
// pixels lie in it.
struct SharedPixelsInfo {
    int fd;
    std::uint64_t serial;
    std::size_t offset;
    std::size_t size;
};

// The shareable block that `pixels` lie in, while that block is alive; nullopt for any other
// memory. Any thread.
std::optional<SharedPixelsInfo> find_shared_pixels(const void* pixels);

}
