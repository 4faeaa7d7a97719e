// The module's five class statements.
#ifndef OSTREL_MODULE_CLASSES_H
#define OSTREL_MODULE_CLASSES_H

#include "module/handle.h"

namespace ostrel {

// The `__class__` cells of the three classes whose methods reach their base
// through super(); made empty when the module body starts.
class class_cells {
public:
    static constexpr int count = 3;
    int make();
    PyObject *get(int index) const { return cells_[index].get(); }

private:
    ref cells_[count];
};

// Runs the class table in the namespace `globals`, binding each class (or
// what its decorator returned) before the next statement begins. -1 with
// an exception at the first failure.
int run_class_statements(PyObject *globals, const class_cells &cells);

}  // namespace ostrel

#endif
