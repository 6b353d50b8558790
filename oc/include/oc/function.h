// Callables with inline storage of N pointer-sized words; larger ones go to the default allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "oc/allocator.h"

// Type-erases a callable behind a small virtual holder and keeps that holder either in the
// function's own words or in a block from the default allocator. The first word alone tells the
// three states apart: empty, inline or heap. Calls, copies, moves and destruction read that word,
// find the holder and go through its virtual methods, so they need no knowledge of the stored
// type.
struct ocFunctionTraits {
    size_t size;
    size_t align;
    bool copyable;
};

template <class R, class... Args>
class _ocFunctionObject {
public:
    virtual ~_ocFunctionObject() = default;
    virtual R Call(Args... args) = 0;
    virtual ocFunctionTraits Traits() const = 0;
    // Construct a copy of this holder in raw storage of at least Traits().size bytes.
    virtual _ocFunctionObject* MoveConstruct(void* destination) = 0;
    virtual _ocFunctionObject* CopyConstruct(void* destination) const = 0;
    virtual void* GetObject() = 0;
    virtual const std::type_info& GetTargetType() const = 0;
};

template <class F, class R, class... Args>
class _ocCopyableFunctionObjectImpl final : public _ocFunctionObject<R, Args...> {
public:
    explicit _ocCopyableFunctionObjectImpl(F f) : m_f(std::move(f)) {}
    R Call(Args... args) override { return static_cast<R>(m_f(std::forward<Args>(args)...)); }
    ocFunctionTraits Traits() const override {
        return {sizeof(*this), alignof(_ocCopyableFunctionObjectImpl), true};
    }
    // Leaves this holder alive with a moved-from callable; the caller still has to destroy it.
    _ocFunctionObject<R, Args...>* MoveConstruct(void* destination) override {
        return ::new (destination) _ocCopyableFunctionObjectImpl(std::move(m_f));
    }
    _ocFunctionObject<R, Args...>* CopyConstruct(void* destination) const override {
        return ::new (destination) _ocCopyableFunctionObjectImpl(m_f);
    }
    void* GetObject() override { return &m_f; }
    const std::type_info& GetTargetType() const override { return typeid(F); }

private:
    F m_f;
};

template <class Signature, size_t N = 4>
class ocFunction;

template <class R, class... Args, size_t N>
class ocFunction<R(Args...), N> {
    static_assert(N >= 1);
    using Holder = _ocFunctionObject<R, Args...>;
    // Both constants are 1 without clashing. A heap block is aligned, so its low bit is free for
    // the tag: a block at 0x5000 is stored as 0x5001, and a non-null block never gives exactly 1.
    // An inline holder starts with its vtable pointer, whose low bit is 0.
    static constexpr uintptr_t kEmpty = 1;
    static constexpr uintptr_t kHeapBit = 1;

    // The holder's vtable pointer counts too: with N 4 and 8-byte pointers, 24 of the 32 bytes
    // remain, so a lambda capturing three pointers fits and one capturing four goes to the heap.
    // The nothrow move is required because MoveFrom is noexcept and moves inline callables.
    template <class F>
    static constexpr bool FitsInline =
        sizeof(_ocCopyableFunctionObjectImpl<F, R, Args...>) <= N * sizeof(void*) &&
        alignof(_ocCopyableFunctionObjectImpl<F, R, Args...>) <= alignof(void*) &&
        std::is_nothrow_move_constructible_v<F>;

public:
    ocFunction() { m_words[0] = kEmpty; }
    ocFunction(std::nullptr_t) : ocFunction() {}

    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ocFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>) ocFunction(F&& f) {
        using D = std::decay_t<F>;
        // CopyConstruct is virtual and so is compiled for every stored type, even if the function
        // is never copied.
        static_assert(std::is_copy_constructible_v<D>, "ocFunction stores copyable callables");
        using Impl = _ocCopyableFunctionObjectImpl<D, R, Args...>;
        if constexpr (FitsInline<D>) {
            ::new (static_cast<void*>(m_words)) Impl(std::forward<F>(f));
        } else {
            void* block = ocGetDefaultAllocator().Alloc(sizeof(Impl), alignof(Impl));
            if (block == nullptr) _ocOutOfMemory(sizeof(Impl));
            ::new (block) Impl(std::forward<F>(f));
            m_words[0] = reinterpret_cast<uintptr_t>(block) | kHeapBit;
        }
    }

    ocFunction(const ocFunction& other) { CopyFrom(other); }
    ocFunction(ocFunction&& other) noexcept { MoveFrom(other); }
    ocFunction& operator=(const ocFunction& other) {
        if (this != &other) {
            // Copies first, so an exception from the callable's copy leaves this function as it
            // was.
            ocFunction copy(other);
            Reset();
            MoveFrom(copy);
        }
        return *this;
    }
    ocFunction& operator=(ocFunction&& other) noexcept {
        if (this != &other) {
            // MoveFrom overwrites the words without destroying anything, so the old callable has
            // to go first.
            Reset();
            MoveFrom(other);
        }
        return *this;
    }
    ~ocFunction() { Reset(); }

    // The function must not be empty: the empty mark carries the heap bit, and GetHolder would
    // turn it into a null pointer.
    R operator()(Args... args) const { return GetHolder()->Call(std::forward<Args>(args)...); }

    bool Empty() const { return m_words[0] == kEmpty; }
    explicit operator bool() const { return !Empty(); }
    bool IsInline() const { return !Empty() && (m_words[0] & kHeapBit) == 0; }
    const std::type_info& GetTargetType() const {
        return Empty() ? typeid(void) : GetHolder()->GetTargetType();
    }
    // Matches the exact decayed type that was stored, with no conversions; null for an empty
    // function or another type.
    template <class F>
    F* Target() {
        if (Empty() || GetHolder()->GetTargetType() != typeid(F)) return nullptr;
        return static_cast<F*>(GetHolder()->GetObject());
    }

    // Destroys the callable; a second call finds the function empty and does nothing.
    void Reset() {
        if (Empty()) return;
        Holder* h = GetHolder();
        // Read before the destructor runs, since an inline holder occupies these same words.
        const bool heap = (m_words[0] & kHeapBit) != 0;
        h->~Holder();
        if (heap) ocGetDefaultAllocator().Free(h);
        m_words[0] = kEmpty;
    }

private:
    // The inline words as opaque storage: g++ otherwise follows a speculative devirtualisation
    // of a heap-sized holder into them and warns about bounds on a path that never runs.
    void* InlineStorage() const {
        void* p = const_cast<uintptr_t*>(m_words);
        asm("" : "+r"(p));
        return p;
    }

    Holder* GetHolder() const {
        if (m_words[0] & kHeapBit) return reinterpret_cast<Holder*>(m_words[0] & ~kHeapBit);
        return std::launder(static_cast<Holder*>(InlineStorage()));
    }

    void CopyFrom(const ocFunction& other) {
        if (other.Empty()) {
            m_words[0] = kEmpty;
        } else if (other.IsInline()) {
            // Constructing the holder also sets the first word, through its vtable pointer, so no
            // mark is written here.
            other.GetHolder()->CopyConstruct(InlineStorage());
        } else {
            const Holder* h = other.GetHolder();
            const ocFunctionTraits t = h->Traits();
            void* block = ocGetDefaultAllocator().Alloc(t.size, t.align);
            if (block == nullptr) _ocOutOfMemory(t.size);
            h->CopyConstruct(block);
            m_words[0] = reinterpret_cast<uintptr_t>(block) | kHeapBit;
        }
    }

    // Leaves the other empty.
    void MoveFrom(ocFunction& other) noexcept {
        if (other.IsInline()) {
            Holder* h = other.GetHolder();
            h->MoveConstruct(InlineStorage());
            h->~Holder();
        } else {
            m_words[0] = other.m_words[0];  // empty, or the heap block changes owner
        }
        // For an inline source the holder is already destroyed, and for a heap source the block
        // now belongs here; without the mark the other's Reset would destroy it again.
        other.m_words[0] = kEmpty;
    }

    alignas(void*) uintptr_t m_words[N];
};
