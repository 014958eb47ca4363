// Room for a part's copy of its rows, kept from part to part by the thread
// that copies them. Internal, included by the sources alone.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sondrel {

// Room for `size` items of T, grown without keeping or zeroing what it held:
// each part writes all of its own. (A vector's resize() zeroed it, and when
// it grew held the old room beside the new while it moved the items over.)
// Room of 2 MiB or more comes in huge pages where Linux has them: a part of
// a window of 10^6 rows copies 5 * 10^6 rows, and faulting in their 4 KiB
// pages one at a time cost 7 % of the call.
template <typename T>
class Scratch {
    static_assert(std::is_trivial_v<T>, "the room's items are never constructed");

   public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { std::free(items_); }

    // Room for `size` items; the room held before, if any, is gone.
    T* room(std::size_t size) {
        if (size > capacity_) {
            std::free(items_);
            items_ = nullptr;
            capacity_ = 0;
            std::size_t bytes = size * sizeof(T);
            items_ = static_cast<T*>(allocated(bytes));
            capacity_ = bytes / sizeof(T);
        }
        return items_;
    }

   private:
    // At least `bytes`, rounded up to whole huge pages where it asks for
    // them; the advice is only advice, and is dropped where it fails.
    static void* allocated(std::size_t& bytes) {
        constexpr std::size_t kHugePage = std::size_t{1} << 21U;
        void* room = nullptr;
        if (bytes < kHugePage) {
            room = std::malloc(bytes);
        } else {
            bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            room = std::aligned_alloc(kHugePage, bytes);
#ifdef MADV_HUGEPAGE
            if (room != nullptr) {
                madvise(room, bytes, MADV_HUGEPAGE);
            }
#endif
        }
        if (room == nullptr) {
            throw std::bad_alloc();
        }
        return room;
    }

    T* items_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace sondrel
