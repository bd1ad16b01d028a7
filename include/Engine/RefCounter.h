#pragma once

#include <cstdint>
#include <utility>

// Intrusive reference count: owners increment it when they take a reference,
// decrement it when they drop one and delete the object when it reaches 0.
// Not thread-safe.
class RefCounter
{
public:
    RefCounter() : m_nRefCount(0) {}
    // Pure: a RefCounter is only the base of a counted object. Otherwise GCC, guessing in Release that
    // the object may be a plain RefCounter, warns of freeing a CManagedTexture's base at offset 8.
    virtual ~RefCounter() = 0;

    int32_t AddRef() { return ++m_nRefCount; }
    // Deletes the object when the count returns to 0; returns the new count.
    int32_t Release()
    {
        const int32_t count = --m_nRefCount;
        if (count == 0)
            delete this;
        return count;
    }
    int32_t GetRefCount() const { return m_nRefCount; }

    int32_t m_nRefCount;
};

inline RefCounter::~RefCounter() = default;

// Holder of one counted reference by the convention above.
template <class T>
class CRefPtr
{
public:
    CRefPtr() : m_p(nullptr) {}
    explicit CRefPtr(T* p) : m_p(p)
    {
        if (m_p)
            m_p->AddRef();
    }
    CRefPtr(const CRefPtr& other) : CRefPtr(other.m_p) {}
    CRefPtr& operator=(const CRefPtr& other)
    {
        CRefPtr copy(other);
        std::swap(m_p, copy.m_p);
        return *this;
    }
    ~CRefPtr()
    {
        if (m_p)
            m_p->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }

private:
    T* m_p;
};
