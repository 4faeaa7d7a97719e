/*
 * Builds the table of interned strings that name() indexes, expanding one name list into texts in
 * name_id order.
 */
#include "module/names.h"

namespace ostrel {

PyObject *interned_names[static_cast<int>(name_id::count_)];

static const char *const name_texts[] = {
#define OSTREL_NAME_TEXT(ident, text) text,
    OSTREL_NAMES(OSTREL_NAME_TEXT)
#undef OSTREL_NAME_TEXT
};

int intern_names() {
    static bool done = false;
    if (done)
        return 0;
    for (int i = 0; i < static_cast<int>(name_id::count_); ++i) {
        // Slots filled before an earlier failure are kept, so a retry resumes without interning
        // them twice.
        if (interned_names[i])
            continue;
        interned_names[i] = PyUnicode_InternFromString(name_texts[i]);
        if (!interned_names[i])
            return -1;
    }
    done = true;
    return 0;
}

}  // namespace ostrel
