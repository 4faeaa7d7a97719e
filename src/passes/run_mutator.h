// Running a fresh mutator, as both transform methods do.
#ifndef OSTREL_PASSES_RUN_MUTATOR_H
#define OSTREL_PASSES_RUN_MUTATOR_H

#include "module/handle.h"
#include "module/names.h"

namespace ostrel {

// <module global mutator_class>().visit(expr): the class read as a global
// now, the instance released once visit returns.
ref visit_with_new(name_id mutator_class, PyObject *expr);

}  // namespace ostrel

#endif
