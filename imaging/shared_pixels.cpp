/*
 * Allocates page-aligned pixel blocks, as mapped memory files where Linux provides them and as
 * heap memory otherwise, and finds the mapped block that a pointer lies in. The constructor
 * registers a mapped block under its start address, `free` removes it, and `find_shared_pixels`
 * searches the same map, each under the registry's lock. Heap blocks are not registered, so a
 * lookup does not find them.
 */
#include "imaging/shared_pixels.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace varnolde {

namespace {

    struct Block {
        std::size_t size;
        int fd;
        std::uint64_t serial;
    };

    // Every live shareable block by its start, so that the UI thread can find the block of an
    // image's pixels. Blocks are added and removed by whichever thread makes or frees them.
    struct Registry {
        std::mutex lock;
        std::map<const std::uint8_t*, Block> blocks; // guarded by lock
        std::uint64_t last_serial = 0; // guarded by lock
    };

    Registry& registry()
    {
        static Registry* const blocks = new Registry; // outlives images freed during exit
        return *blocks;
    }

    constexpr std::size_t page = 4096;

    // Plain memory, for where no memory file can be made: the preview then copies what it shows.
    std::uint8_t* plain_block(std::size_t bytes)
    {
        // aligned_alloc is given a multiple of the alignment: 5000 bytes become 8192.
        auto* block = static_cast<std::uint8_t*>(
            std::aligned_alloc(page, (bytes + page - 1) / page * page));
        if (!block)
            throw std::bad_alloc();
        return block;
    }

}

SharedPixels::SharedPixels(std::size_t bytes)
    : size_(bytes)
{
    if (bytes == 0)
        throw std::bad_alloc();
#ifdef __linux__
    fd_ = memfd_create("varnolde-pixels", MFD_CLOEXEC);
    // A new memory file is empty, and touching mapped pages beyond its end raises SIGBUS, so it is
    // sized first.
    if (fd_ >= 0 && ftruncate(fd_, static_cast<off_t>(bytes)) == 0) {
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapped != MAP_FAILED)
            data_ = static_cast<std::uint8_t*>(mapped);
    }
    if (data_) {
        Registry& blocks = registry();
        std::scoped_lock guard(blocks.lock);
        // Addresses and descriptors are reused after a block is freed; the serial, counted up from
        // 1, is not.
        blocks.blocks.emplace(data_, Block { size_, fd_, ++blocks.last_serial });
        return;
    }
    if (fd_ >= 0)
        close(fd_);
    // A descriptor of -1 makes `free` take the heap path.
    fd_ = -1;
#endif
    data_ = plain_block(bytes);
}

SharedPixels::~SharedPixels() { free(); }

SharedPixels::SharedPixels(SharedPixels&& other) noexcept
    : data_(std::exchange(other.data_, nullptr))
    , size_(std::exchange(other.size_, 0))
    , fd_(std::exchange(other.fd_, -1))
{
}

SharedPixels& SharedPixels::operator=(SharedPixels&& other) noexcept
{
    if (this != &other) {
        free();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void SharedPixels::free()
{
    if (!data_)
        return;
#ifdef __linux__
    if (fd_ >= 0) {
        {
            Registry& blocks = registry();
            std::scoped_lock guard(blocks.lock);
            // Removed before the unmapping: another thread could be given the same address at
            // once, and its emplace would do nothing while the old key remained.
            blocks.blocks.erase(data_);
        }
        munmap(data_, size_);
        close(fd_);
    } else
#endif
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

std::optional<SharedPixelsInfo> find_shared_pixels(const void* pixels)
{
    const auto* const at = static_cast<const std::uint8_t*>(pixels);
    Registry& blocks = registry();
    std::scoped_lock guard(blocks.lock);
    // The block before the first one starting after `at` is the only candidate: with one of 0x5000
    // bytes at 0x10000, 0x12000 gives offset 0x2000, while 0x16000 lies past its end.
    auto block = blocks.blocks.upper_bound(at);
    if (block == blocks.blocks.begin())
        return std::nullopt;
    --block;
    const auto offset = static_cast<std::size_t>(
        reinterpret_cast<std::uintptr_t>(at) - reinterpret_cast<std::uintptr_t>(block->first));
    if (offset >= block->second.size)
        return std::nullopt;
    return SharedPixelsInfo { block->second.fd, block->second.serial, offset, block->second.size };
}

}
