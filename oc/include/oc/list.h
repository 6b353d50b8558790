// Intrusive doubly linked lists: elements carry their own link and are not owned by the list.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

struct ocListLink {
    ocListLink() = default;
    // A copied element is in no list.
    ocListLink(const ocListLink&) {}
    ocListLink& operator=(const ocListLink&) { return *this; }

    // A link in no list points at itself.
    bool IsLinked() const { return next != this; }
    void Unlink() {
        next->prev = prev;
        prev->next = next;
        next = prev = this;
    }

    ocListLink* next = this;
    ocListLink* prev = this;
};

template <class T, ocListLink T::*Link>
class ocList {
    static_assert(sizeof(Link) == sizeof(ptrdiff_t), "data member pointers are offsets on this platform");

public:
    ocList() = default;
    ocList(const ocList&) = delete;
    ocList& operator=(const ocList&) = delete;
    ocList(ocList&& other) { TakeFrom(other); }
    ocList& operator=(ocList&& other) {
        if (this != &other) {
            Clear();
            TakeFrom(other);
        }
        return *this;
    }
    ~ocList() { Clear(); }

    bool Empty() const { return m_head.next == &m_head; }
    T* Front() const { return Empty() ? nullptr : FromLink(m_head.next); }
    T* Back() const { return Empty() ? nullptr : FromLink(m_head.prev); }
    // The element after (before) e, or null at the end.
    T* Next(T* e) const { return (e->*Link).next == &m_head ? nullptr : FromLink((e->*Link).next); }
    T* Prev(T* e) const { return (e->*Link).prev == &m_head ? nullptr : FromLink((e->*Link).prev); }

    // An element that is in a list already is taken out of it first.
    void PushFront(T* e) { LinkAfter(&m_head, &(e->*Link)); }
    void PushBack(T* e) { LinkAfter(m_head.prev, &(e->*Link)); }
    void InsertBefore(T* position, T* e) { LinkAfter((position->*Link).prev, &(e->*Link)); }
    void InsertAfter(T* position, T* e) { LinkAfter(&(position->*Link), &(e->*Link)); }
    static void Remove(T* e) { (e->*Link).Unlink(); }
    T* PopFront() {
        T* e = Front();
        if (e) Remove(e);
        return e;
    }
    T* PopBack() {
        T* e = Back();
        if (e) Remove(e);
        return e;
    }

    // Unlinks every element; each is left pointing at itself.
    void Clear() {
        ocListLink* l = m_head.next;
        while (l != &m_head) {
            ocListLink* next = l->next;
            l->next = l->prev = l;
            l = next;
        }
        m_head.next = m_head.prev = &m_head;
    }

    class Iterator {
    public:
        Iterator(ocListLink* l) : m_link(l), m_next(l->next) {}
        T& operator*() const { return *FromLink(m_link); }
        T* operator->() const { return FromLink(m_link); }
        // The next link is read ahead, so the current element may be removed while iterating.
        Iterator& operator++() {
            m_link = m_next;
            m_next = m_link->next;
            return *this;
        }
        bool operator==(const Iterator& o) const { return m_link == o.m_link; }

    private:
        ocListLink* m_link;
        ocListLink* m_next;
    };
    Iterator begin() const { return Iterator(m_head.next); }
    Iterator end() const { return Iterator(const_cast<ocListLink*>(&m_head)); }

private:
    static T* FromLink(ocListLink* l) {
        return reinterpret_cast<T*>(reinterpret_cast<char*>(l) - std::bit_cast<ptrdiff_t>(Link));
    }

    static void LinkAfter(ocListLink* at, ocListLink* l) {
        if (at == l) return;
        if (l->IsLinked()) l->Unlink();
        l->prev = at;
        l->next = at->next;
        at->next->prev = l;
        at->next = l;
    }

    void TakeFrom(ocList& other) {
        if (other.Empty()) return;
        m_head.next = other.m_head.next;
        m_head.prev = other.m_head.prev;
        m_head.next->prev = &m_head;
        m_head.prev->next = &m_head;
        other.m_head.next = other.m_head.prev = &other.m_head;
    }

    ocListLink m_head;
};
