// Positions arrays whose contents cannot change while they live, and what
// searches derive from them.
//
// A filter store answers equal calls between two writes with the very same
// array, so a search that derives a mask or a checked plan from such an array
// can keep it for the next call with the same array, and read it in place
// without the interpreter lock. That is sound only for an array nobody can
// write. A read-only array that owns its memory can be made writable again by
// whoever holds it; one viewing a `bytes` object can be too, since NumPy's
// unpickling (`ndarray.__setstate__`) makes a writable array over any large
// `bytes` it is handed, the memory behind another array included. So frozen
// memory is held by an object of one private type (created once per process)
// that exports it read-only and is never a `bytes`: no array over it can be
// made writable, and unpickling cannot reach it.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace korvex {
namespace nb = nanobind;

// Where a frozen array's values lie.
struct FrozenSpan {
    const int64_t *data = nullptr;
    int64_t size = 0;
};

// True when `obj` is a one-dimensional, C-contiguous NumPy array (exactly that
// type) of native int64 whose memory belongs to a frozen block, directly or
// through views of it. Fills `span` (when given) for such an array, and `owner`
// (when given) with the block: whoever reads the values without the interpreter
// lock holds it, since another thread may point the array at other memory
// (`__setstate__`) and let the block go meanwhile.
bool is_frozen_positions(nb::handle obj, FrozenSpan *span = nullptr, nb::object *owner = nullptr);

// A frozen array holding the values of `arr`, a one-dimensional int64 array,
// in the same order.
nb::object frozen_copy(nb::handle arr);

// True while `obj` is still exactly the array frozen_copy returned: over its
// own block, int64, one dimension of the block's length, its stride, flags and
// data pointer as made. Whoever holds such an array can change all of these
// (`dtype`, `shape`, `strides`, `setflags`, `__setstate__`) without writing its
// memory, so an array kept to be handed out again is checked before each use.
bool is_intact_frozen(nb::handle obj);

// A new array over the block of `obj`, an intact frozen array, that no caller
// holds (None for any other object). A shared answer is searched through such
// an array: another thread may change the shared object's dtype or shape at
// any moment Python code runs during the search. What searches keep for a
// frozen array is found again through its block, so this costs no kept value.
nb::object private_frozen(nb::handle obj);

// Values derived from frozen arrays, found again by the array's block while
// that block lives (a weak reference tells it from a later block at the same
// address), by where its values lie, and by a tag for whatever else the value
// depends on (a row count). Holds a few entries and drops the least recently
// used first. Every call needs the interpreter lock. A value is shared, so a
// search that runs without the lock keeps it alive by holding its pointer; a
// value that holds Python objects must be let go of with the lock held.
class FrozenMemoBase {
public:
    explicit FrozenMemoBase(size_t capacity) : capacity_(capacity) {}
    FrozenMemoBase(const FrozenMemoBase &) = delete;
    FrozenMemoBase &operator=(const FrozenMemoBase &) = delete;
    ~FrozenMemoBase();

protected:
    std::shared_ptr<const void> find_any(nb::handle arr, const FrozenSpan &span, int64_t tag);
    void keep_any(nb::handle arr, const FrozenSpan &span, int64_t tag, std::shared_ptr<const void> value);

private:
    struct Entry {
        PyObject *key = nullptr;   // the block's (or array's) address, compared only
        PyObject *weak = nullptr;  // owned weak reference to it
        FrozenSpan span;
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
    // `span` is what is_frozen_positions filled for `arr`.
    std::shared_ptr<const T> find(nb::handle arr, const FrozenSpan &span, int64_t tag) {
        return std::static_pointer_cast<const T>(find_any(arr, span, tag));
    }
    // Keeps `value` for `arr` (which must be frozen, its values at `span`) and `tag`.
    void keep(nb::handle arr, const FrozenSpan &span, int64_t tag, std::shared_ptr<const T> value) {
        keep_any(arr, span, tag, std::static_pointer_cast<const void>(std::move(value)));
    }
};

// The value `make(frozen)` derives from `arr` for `tag`, kept in `memo` when
// `arr` is frozen and found there again while it lives and `usable` says it
// still is (a kept value that holds arrays others can reach checks them).
template <class T, class Make, class Usable>
std::shared_ptr<const T> derived(FrozenMemo<T> &memo, nb::handle arr, int64_t tag, Make &&make, Usable &&usable) {
    FrozenSpan span;
    const bool frozen = is_frozen_positions(arr, &span);
    if (frozen) {
        std::shared_ptr<const T> hit = memo.find(arr, span, tag);
        if (hit && usable(*hit))
            return hit;
    }
    std::shared_ptr<const T> made = make(frozen);
    if (frozen)
        memo.keep(arr, span, tag, made);
    return made;
}

template <class T, class Make>
std::shared_ptr<const T> derived(FrozenMemo<T> &memo, nb::handle arr, int64_t tag, Make &&make) {
    return derived(memo, arr, tag, std::forward<Make>(make), [](const T &) { return true; });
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
