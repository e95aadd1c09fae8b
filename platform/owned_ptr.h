// Sole owner of a shared object of the run: a std::unique_ptr that also converts to the plain
// pointer, as the plain pointers it replaces did, so code that hands the object on or compares
// it keeps working. Callers keep writing "->".
#pragma once
#include <memory>

namespace platform {

template <class T>
class TOwned_Ptr : public std::unique_ptr<T> {
public:
    using std::unique_ptr<T>::unique_ptr;
    using std::unique_ptr<T>::operator=;
    operator T *() const { return this->get(); }
};

} // namespace platform
