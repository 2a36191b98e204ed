#pragma once

#include <memory>
#include <utility>

#include <glib-object.h>

namespace orvalis {

// Owning pointer to a GObject.  Two ways in: `adopt` takes over a reference
// the caller was given (transfer full; a floating reference is sunk), `retain`
// adds one to an object that was only lent (transfer none).  No implicit
// conversion to the raw pointer: call get().
template <typename T>
class GObjectPtr
{
  public:
    GObjectPtr() = default;
    GObjectPtr(const GObjectPtr &other) : _object(other._object)
    {
        if (_object)
            g_object_ref(_object);
    }
    GObjectPtr(GObjectPtr &&other) noexcept : _object(std::exchange(other._object, nullptr)) {}
    GObjectPtr &operator=(GObjectPtr other) noexcept
    {
        std::swap(_object, other._object);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    static GObjectPtr adopt(T *object)
    {
        GObjectPtr ptr;
        if (object && g_object_is_floating(object))
            g_object_ref_sink(object);
        ptr._object = object;
        return ptr;
    }
    static GObjectPtr retain(T *object)
    {
        GObjectPtr ptr;
        ptr._object = object ? static_cast<T *>(g_object_ref(object)) : nullptr;
        return ptr;
    }

    T *get() const { return _object; }
    T *operator->() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }
    void reset()
    {
        if (_object)
            g_object_unref(std::exchange(_object, nullptr));
    }
    // Hands the reference to a call that takes it (transfer full).
    T *release() { return std::exchange(_object, nullptr); }

  private:
    T *_object = nullptr;
};

template <typename T>
GObjectPtr<T> adopt(T *object)
{
    return GObjectPtr<T>::adopt(object);
}

template <typename T>
GObjectPtr<T> retain(T *object)
{
    return GObjectPtr<T>::retain(object);
}

struct GFreeDeleter {
    void operator()(void *p) const { g_free(p); }
};
struct GErrorDeleter {
    void operator()(GError *e) const { g_error_free(e); }
};

// A g_malloc'ed string or buffer.
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

} // namespace orvalis
