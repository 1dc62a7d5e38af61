/*
 * Checks memory blocks that can be shared with another process through a descriptor, and the
 * lookup that leads from any address to its block. The tests cover the bounds and serials of the
 * lookup, a second mapping of a display image, and the case where no descriptor can be had. In
 * that last case the block still holds data, but the lookup does not find it.
 */
#include "imaging/shared_pixels.h"
#include "preview/frame_pass.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

namespace varnolde {
namespace {

    TEST(SharedPixels, FindsTheBlockOfAnyByteInsideItAndNothingOutside)
    {
        SharedPixels first(10000);
        SharedPixels second(4096);
        std::vector<std::uint8_t> heap(100);
        // Dereferences the result unchecked, so it may only be given an address inside a live
        // block.
        const auto serial_of = [](const void* at) { return find_shared_pixels(at)->serial; };
        struct Case {
            const char* name;
            const void* at;
            const SharedPixels* block; // null: no block
            std::size_t offset;
        };
        const Case cases[] = {
            { "first byte", first.data(), &first, 0 },
            { "a middle byte", first.data() + 5000, &first, 5000 },
            { "last byte", first.data() + 9999, &first, 9999 },
            { "one past the end", first.data() + 10000, nullptr, 0 },
            { "the second block", second.data() + 7, &second, 7 },
            { "heap memory", heap.data(), nullptr, 0 },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto found = find_shared_pixels(c.at);
            ASSERT_EQ(found.has_value(), c.block != nullptr);
            if (!found)
                continue;
            EXPECT_EQ(found->offset, c.offset);
            EXPECT_EQ(found->size, c.block->size());
            EXPECT_EQ(found->serial, serial_of(c.block->data()));
        }
        EXPECT_NE(serial_of(first.data()), serial_of(second.data()));

        // A block's serial is never reused, even for memory at the same address.
        const std::uint64_t old_serial = serial_of(second.data());
        const void* old_start = second.data();
        // Assigning an empty block frees the old memory, so its serial and address have to be
        // saved before this.
        second = SharedPixels();
        EXPECT_FALSE(find_shared_pixels(old_start).has_value()) << "a freed block is forgotten";
        SharedPixels third(4096);
        EXPECT_NE(serial_of(third.data()), old_serial);
    }

    TEST(SharedPixels, AnotherMappingOfTheDescriptorSeesWhatWasWritten)
    {
        DisplayImagePool pool;
        QImage image = pool.acquire(QSize(64, 48));
        image.fill(QColor(10, 20, 30));
        image.setPixel(63, 47, qRgb(200, 100, 50));
        const auto block = find_shared_pixels(image.constBits());
        ASSERT_TRUE(block.has_value()) << "display images live in shareable memory";
        // Maps from 0 because mmap takes only page-aligned offsets; the image's own offset within
        // the block is added afterwards.
        void* other = mmap(nullptr, block->size, PROT_READ, MAP_SHARED, block->fd, 0);
        ASSERT_NE(other, MAP_FAILED);
        const auto* bytes = static_cast<const std::uint8_t*>(other) + block->offset;
        // The start of the bottom right pixel, at row 47 and column 63 with 4 bytes each.
        // bytesPerLine() is used because a row may be longer than 64 * 4 = 256 bytes.
        const std::size_t last = static_cast<std::size_t>(image.bytesPerLine()) * 47 + 63 * 4;
        EXPECT_EQ(std::memcmp(bytes, image.constBits(), 64 * 4), 0);
        EXPECT_EQ(bytes[last], 50); // blue, green, red in memory order
        EXPECT_EQ(bytes[last + 1], 100);
        EXPECT_EQ(bytes[last + 2], 200);
        munmap(other, block->size);
    }

    TEST(SharedPixels, WithoutDescriptorsLeftTheBlockIsPlainMemoryThatStillWorks)
    {
        rlimit limit {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        std::vector<int> taken;
        {
            // Every descriptor the process may have is in use: no memory file can be made.
            rlimit low = limit;
            // Only the soft limit drops; the hard one stays, so the old value can be restored
            // without privileges.
            low.rlim_cur = 256;
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
            for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                taken.push_back(fd);
        }
        std::optional<SharedPixels> block;
        EXPECT_NO_THROW(block.emplace(100000));
        // The descriptors and the limit are given back before the next ASSERT, which would leave
        // the function on failure and starve the tests that follow.
        for (const int fd : taken)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &limit);
        ASSERT_TRUE(block.has_value());
        EXPECT_FALSE(find_shared_pixels(block->data()).has_value());
        std::memset(block->data(), 0xab, block->size());
        EXPECT_EQ(block->data()[99999], 0xab);
    }

}
}
