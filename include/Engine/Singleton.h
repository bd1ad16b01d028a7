#pragma once

// One process-wide instance of T, created on first use.
// Deleting the instance (directly or through DeleteInstance) clears the pointer.
template <class T>
class singleton
{
public:
    static T* GetInstance()
    {
        if (!s_pInstance)
            s_pInstance = new T();
        return s_pInstance;
    }

    // The current instance, or null; never creates one.
    static T* GetInstanceIfExists() { return s_pInstance; }

    // Installs the given instance (may be null) and deletes the old one.
    static void ReplaceInstance(T* instance)
    {
        T* old = s_pInstance;
        s_pInstance = instance;
        if (old && old != instance)
            delete old;
    }

    static void DeleteInstance() { ReplaceInstance(nullptr); }

protected:
    singleton() = default;
    ~singleton()
    {
        if (s_pInstance && static_cast<singleton*>(s_pInstance) == this)
            s_pInstance = nullptr;
    }

private:
    singleton(const singleton&) = delete;
    singleton& operator=(const singleton&) = delete;

    static inline T* s_pInstance = nullptr;
};
