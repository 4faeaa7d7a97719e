// Reference ownership in the type.
//
// `ref` owns exactly one strong reference (or none) and releases it when it
// goes out of scope, so every early `return nullptr` on an error path is
// leak-free. A plain `PyObject *` in this code base is always borrowed.
#ifndef OSTREL_MODULE_HANDLE_H
#define OSTREL_MODULE_HANDLE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace ostrel {

class ref {
public:
    ref() noexcept = default;
    ref(const ref &) = delete;
    ref &operator=(const ref &) = delete;
    ref(ref &&other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    ref &operator=(ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~ref() { Py_XDECREF(ptr_); }

    // Takes over a new reference (as returned by most API calls); null stays null.
    static ref steal(PyObject *obj) noexcept { return ref(obj); }
    // Takes a new reference to a borrowed object.
    static ref borrow(PyObject *obj) noexcept {
        Py_XINCREF(obj);
        return ref(obj);
    }

    PyObject *get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Hands the reference to the caller (for returning a new reference).
    PyObject *release() noexcept {
        PyObject *obj = ptr_;
        ptr_ = nullptr;
        return obj;
    }
    void reset() noexcept {
        PyObject *old = ptr_;
        ptr_ = nullptr;
        Py_XDECREF(old);
    }

private:
    explicit ref(PyObject *obj) noexcept : ptr_(obj) {}
    PyObject *ptr_ = nullptr;
};

// The pending exception, set aside and restored unchanged.
class saved_error {
public:
    saved_error() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    saved_error(const saved_error &) = delete;
    saved_error &operator=(const saved_error &) = delete;
    ~saved_error() { PyErr_Restore(type_, value_, traceback_); }

private:
    PyObject *type_, *value_, *traceback_;
};

}  // namespace ostrel

#endif
