#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "catalog/channel.h"

namespace orvalis {

// Memory straight from the system, returned to it when freed: blocks of
// channels freed while they are joined into one vector must lower the
// process's size, not stay behind in a malloc arena.
template <typename T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U> &)
    {}

    T *allocate(size_t count)
    {
#if defined(__linux__)
        void *pages = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            throw std::bad_alloc();
        return static_cast<T *>(pages);
#else
        return std::allocator<T>().allocate(count);
#endif
    }
    void deallocate(T *pointer, size_t count)
    {
#if defined(__linux__)
        munmap(pointer, count * sizeof(T));
#else
        std::allocator<T>().deallocate(pointer, count);
#endif
    }
    template <typename U>
    bool operator==(const PageAllocator<U> &) const
    {
        return true;
    }
};

// Channels in blocks of fixed size, for readers that learn how many channels
// they make only by making them.  Joining the blocks into one vector frees
// each as soon as it has been moved instead of holding a second copy of
// every channel at the end.
class ChannelBlocks
{
  public:
    void push_back(Channel &&channel)
    {
        if (_blocks.empty() || _blocks.back().size() == BLOCK)
            _blocks.emplace_back().reserve(BLOCK);
        _blocks.back().push_back(std::move(channel));
        ++_size;
    }
    size_t size() const { return _size; }

    template <typename Take>
    void drain(Take &&take)
    {
        for (auto &block : _blocks) {
            for (Channel &channel : block)
                take(channel);
            Block().swap(block);
        }
        _blocks.clear();
        _size = 0;
    }

  private:
    static constexpr size_t BLOCK = 1024;
    using Block = std::vector<Channel, PageAllocator<Channel>>;
    std::vector<Block> _blocks;
    size_t _size = 0;
};

} // namespace orvalis
