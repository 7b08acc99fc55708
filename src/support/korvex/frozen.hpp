// Positions arrays whose contents cannot change while they live, and what
// searches derive from them.
//
// A filter store answers equal calls between two writes with the very same
// array, so a search that derives a mask or a checked plan from such an array
// can keep it for the next call with the same array. That is sound only for an
// array nobody can write: a read-only array that owns its memory can be made
// writable again by whoever holds it, and a caller's array can change between
// two calls. An array viewing a `bytes` object cannot (NumPy refuses to set its
// write flag), so only such arrays key the memo below.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace korvex {
namespace nb = nanobind;

// True when `obj` is a one-dimensional, C-contiguous NumPy array of native int64
// whose write flag is clear and whose memory belongs to a `bytes` object,
// directly or through views of it.
bool is_frozen_positions(nb::handle obj);

// A frozen array (as above) holding the values of `arr`, a one-dimensional
// int64 array, in the same order.
nb::object frozen_copy(nb::handle arr);

// Values derived from frozen arrays, found again by the array's identity while
// that array lives (a weak reference tells it from a later array at the same
// address) and by a tag for whatever else the value depends on (a row count).
// Holds a few entries and drops the least recently used first. Every call needs
// the interpreter lock. A value is shared, so a search that runs without the
// lock keeps it alive by holding its pointer; a value that holds Python objects
// must be let go of with the lock held.
class FrozenMemoBase {
public:
    explicit FrozenMemoBase(size_t capacity) : capacity_(capacity) {}
    FrozenMemoBase(const FrozenMemoBase &) = delete;
    FrozenMemoBase &operator=(const FrozenMemoBase &) = delete;
    ~FrozenMemoBase();

protected:
    std::shared_ptr<const void> find_any(nb::handle arr, int64_t tag);
    void keep_any(nb::handle arr, int64_t tag, std::shared_ptr<const void> value);

private:
    struct Entry {
        PyObject *key = nullptr;   // the array's address, compared only
        PyObject *weak = nullptr;  // owned weak reference to it
        int64_t tag = 0;
        uint64_t used = 0;
        std::shared_ptr<const void> value;
    };
    void drop_dead();
    std::vector<Entry> entries_;
    size_t capacity_;
    uint64_t clock_ = 0;
};

template <class T> class FrozenMemo : public FrozenMemoBase {
public:
    explicit FrozenMemo(size_t capacity = 4) : FrozenMemoBase(capacity) {}
    std::shared_ptr<const T> find(nb::handle arr, int64_t tag) {
        return std::static_pointer_cast<const T>(find_any(arr, tag));
    }
    // Keeps `value` for `arr` (which must be frozen) and `tag`.
    void keep(nb::handle arr, int64_t tag, std::shared_ptr<const T> value) {
        keep_any(arr, tag, std::static_pointer_cast<const void>(std::move(value)));
    }
};

// The value `make(frozen)` derives from `arr` for `tag`, kept in `memo` when
// `arr` is frozen and found there again while it lives.
template <class T, class Make>
std::shared_ptr<const T> derived(FrozenMemo<T> &memo, nb::handle arr, int64_t tag, Make &&make) {
    const bool frozen = is_frozen_positions(arr);
    if (frozen) {
        if (std::shared_ptr<const T> hit = memo.find(arr, tag))
            return hit;
    }
    std::shared_ptr<const T> made = make(frozen);
    if (frozen)
        memo.keep(arr, tag, made);
    return made;
}

// One byte per position, 1 where a search may return it. `all` (worked out for
// kept masks only) when every position may be: such a mask restricts nothing,
// and a search runs as it does without one.
struct PositionMask {
    std::vector<uint8_t> bytes;
    bool any = false;
    bool all = false;
    const uint8_t *restriction() const { return all ? nullptr : bytes.data(); }
};

// Whether every byte of `bytes` is set.
bool every_byte_set(const std::vector<uint8_t> &bytes);

}  // namespace korvex
